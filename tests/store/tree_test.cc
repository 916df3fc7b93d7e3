/*
 * Checks the splay tree keyed by unsigned 64-bit keys against a std::map model. A seeded random
 * run applies each operation to both and compares in-order contents and count after every step.
 * Focused tests cover empty trees, null values, walking while inserting, next_from starts,
 * draining, merging and the fatal paths. Fatal and out-of-memory cases run in a child so its exit
 * code and stderr can be checked. Helpers follow the links with SPLAY_LEFT/SPLAY_RIGHT, and each
 * test drains its tree at the end.
 */
#include "store/tree.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/address_space.h"
#include "common/child.h"
#include "common/child_check.h"

namespace {

using testutil::run_in_child;

constexpr uint64_t TOP = UINT64_MAX;
// 2^63, the first key with the top bit set; keys on either side of it check that ordering is
// unsigned.
constexpr uint64_t HALF = uint64_t{1} << 63;

using Model = std::map<uint64_t, void *>;

void *val(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// The entries in the order of the links, read without splaying.
void in_order(const tree_node *n, std::vector<std::pair<uint64_t, void *>> &out) {
    if (n == nullptr) {
        return;
    }
    in_order(SPLAY_LEFT(n, entry), out);
    out.emplace_back(n->key, n->value);
    in_order(SPLAY_RIGHT(n, entry), out);
}

// Pre-order keys with a marker for every null link: equal strings mean
// equal shapes.
void shape_of(const tree_node *n, std::string &out) {
    if (n == nullptr) {
        // Null links are written too, so the same keys arranged differently give different
        // strings.
        out += ". ";
        return;
    }
    out += std::to_string(n->key) + " ";
    shape_of(SPLAY_LEFT(n, entry), out);
    shape_of(SPLAY_RIGHT(n, entry), out);
}

std::string shape(const tree &t) {
    std::string s;
    shape_of(SPLAY_ROOT(&t.root), s);
    return s;
}

// The links are a search tree holding exactly the model's entries, and the
// count agrees.
void expect_matches(const tree &t, const Model &m) {
    std::vector<std::pair<uint64_t, void *>> got;
    // The links are read directly rather than through tree_next, so a fault in iteration cannot
    // hide a fault in the links.
    in_order(SPLAY_ROOT(&t.root), got);
    std::vector<std::pair<uint64_t, void *>> want(m.begin(), m.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(t.count, m.size());
}

std::vector<std::pair<uint64_t, void *>> walk(tree *t) {
    std::vector<std::pair<uint64_t, void *>> out;
    void *iter = nullptr;
    uint64_t k;
    void *v;
    // A null handle starts at the smallest key, and tree_next returns 0 after the last.
    while (tree_next(t, &iter, &k, &v)) {
        out.emplace_back(k, v);
    }
    return out;
}

void drain(tree *t) {
    // Null outputs discard key and value; the loop frees every node.
    while (tree_take_root(t, nullptr, nullptr)) {
    }
}

// One row per operation: each applies itself to the tree and the model and
// checks the tree's answer against the model's. The fatal variants are only
// called where their precondition holds; their failures are tested below.
struct Op {
    const char *name;
    std::function<void(tree *, Model &, uint64_t, void *)> run;
};

const std::vector<Op> OPS = {
    {"contains",
     [](tree *t, Model &m, uint64_t k, void *) { EXPECT_EQ(tree_contains(t, k), m.count(k)); }},
    {"lookup", [](tree *t, Model &m, uint64_t k,
                  void *) { EXPECT_EQ(tree_lookup(t, k), m.count(k) ? m[k] : nullptr); }},
    {"xget",
     [](tree *t, Model &m, uint64_t k, void *) {
         // xget is fatal on a missing key, so it runs only where the model holds k.
         if (m.count(k)) {
             EXPECT_EQ(tree_xget(t, k), m[k]);
         }
     }},
    {"set",
     [](tree *t, Model &m, uint64_t k, void *v) {
         // set returns the previous value, or null for a new key; a stored null looks the same as
         // absence here.
         void *old = m.count(k) ? m[k] : nullptr;
         EXPECT_EQ(tree_set(t, k, v), old);
         m[k] = v;
     }},
    {"xset",
     [](tree *t, Model &m, uint64_t k, void *v) {
         if (!m.count(k)) {
             tree_xset(t, k, v);
             m[k] = v;
         }
     }},
    {"xset_node",
     [](tree *t, Model &m, uint64_t k, void *v) {
         if (!m.count(k)) {
             // The node is allocated first and handed to the tree, which links it without
             // allocating.
             tree_node *n = tree_node_new();
             ASSERT_NE(n, nullptr);
             tree_xset_node(t, n, k, v);
             EXPECT_EQ(tree_lookup(t, k), v);
             m[k] = v;
         }
     }},
    {"remove",
     [](tree *t, Model &m, uint64_t k, void *) {
         void *old = m.count(k) ? m[k] : nullptr;
         EXPECT_EQ(tree_remove(t, k), old);
         m.erase(k);
     }},
    {"xpop",
     [](tree *t, Model &m, uint64_t k, void *) {
         if (m.count(k)) {
             EXPECT_EQ(tree_xpop(t, k), m[k]);
             m.erase(k);
         }
     }},
    {"take_root",
     [](tree *t, Model &m, uint64_t, void *) {
         uint64_t k = 0;
         void *v = nullptr;
         int r = tree_take_root(t, &k, &v);
         // Returns 1 whenever the tree holds anything. Which key is on top depends on earlier
         // splays, so the key is checked only for membership.
         EXPECT_EQ(r, !m.empty());
         if (r) {
             ASSERT_TRUE(m.count(k));
             EXPECT_EQ(v, m[k]);
             m.erase(k);
         }
     }},
    {"peek_root",
     [](tree *t, Model &m, uint64_t, void *) {
         // The shape is captured before and compared after, so peek must not restructure the tree.
         std::string before = shape(*t);
         uint64_t k = 0;
         void *v = nullptr;
         int r = tree_peek_root(t, &k, &v);
         EXPECT_EQ(r, !m.empty());
         if (r) {
             ASSERT_TRUE(m.count(k));
             EXPECT_EQ(v, m[k]);
         }
         EXPECT_EQ(shape(*t), before);
     }},
    {"next",
     [](tree *t, Model &m, uint64_t, void *) {
         std::vector<std::pair<uint64_t, void *>> want(m.begin(), m.end());
         EXPECT_EQ(walk(t), want);
     }},
    {"next_from",
     [](tree *t, Model &m, uint64_t k, void *) {
         void *iter = nullptr;
         uint64_t got_k = 0;
         void *got_v = nullptr;
         auto it = m.lower_bound(k);
         // On a fresh handle the walk starts at lower_bound(k), the smallest key not below k.
         EXPECT_EQ(tree_next_from(t, &iter, k, &got_k, &got_v), it != m.end());
         if (it != m.end()) {
             EXPECT_EQ(got_k, it->first);
             EXPECT_EQ(got_v, it->second);
         }
     }},
};

TEST(Tree, EveryOperationAgreesWithMapModel) {
    // Fixed seed, so a failing run repeats exactly.
    std::mt19937_64 rng(20240601);
    // A small pool makes hits and misses both common; the extremes are in
    // it so that unsigned ordering is exercised on every run.
    std::vector<uint64_t> pool = {0, 1, HALF - 1, HALF, HALF + 1, TOP - 1, TOP};
    while (pool.size() < 64) {
        pool.push_back(rng());
    }
    tree t{};
    Model m;
    for (int step = 0; step < 20000; step++) {
        const Op &op = OPS[rng() % OPS.size()];
        uint64_t k = pool[rng() % pool.size()];
        // One value in eight is null; the rest are odd and so never null.
        void *v = (rng() % 8 == 0) ? nullptr : val(rng() | 1);
        SCOPED_TRACE(std::string(op.name) + " step " + std::to_string(step));
        op.run(&t, m, k, v);
        expect_matches(t, m);
        // Stops at the first failure, so the trace names the step where tree and model first
        // diverged.
        if (HasFailure()) {
            break;
        }
    }
    drain(&t);
}

TEST(Tree, EmptyTreeReportsAbsenceQuietly) {
    tree t{};
    uint64_t k = 7;
    void *v = val(7);
    void *iter = nullptr;
    EXPECT_EQ(tree_contains(&t, 0), 0);
    EXPECT_EQ(tree_lookup(&t, 0), nullptr);
    EXPECT_EQ(tree_remove(&t, TOP), nullptr);
    EXPECT_EQ(tree_take_root(&t, &k, &v), 0);
    EXPECT_EQ(tree_peek_root(&t, &k, &v), 0);
    EXPECT_EQ(tree_next(&t, &iter, &k, &v), 0);
    EXPECT_EQ(tree_next_from(&t, &iter, 5, &k, &v), 0);
    // With nothing found, the handle and both outputs are left untouched.
    EXPECT_EQ(iter, nullptr);
    EXPECT_EQ(k, 7u);
    EXPECT_EQ(v, val(7));
    EXPECT_EQ(SPLAY_ROOT(&t.root), nullptr);
    EXPECT_EQ(t.count, 0u);
}

TEST(Tree, NullValueIsPresentForContainsButNotLookup) {
    tree t{};
    EXPECT_EQ(tree_set(&t, 42, nullptr), nullptr);
    EXPECT_EQ(tree_contains(&t, 42), 1);
    EXPECT_EQ(tree_lookup(&t, 42), nullptr);
    EXPECT_EQ(tree_contains(&t, 43), 0);
    EXPECT_EQ(tree_lookup(&t, 43), nullptr);
    EXPECT_EQ(t.count, 1u);
    drain(&t);
}

TEST(Tree, SetReplacesWithoutCounting) {
    tree t{};
    EXPECT_EQ(tree_set(&t, TOP, val(1)), nullptr);
    // Replacing returns the old value and leaves the count at 1.
    EXPECT_EQ(tree_set(&t, TOP, val(2)), val(1));
    EXPECT_EQ(t.count, 1u);
    EXPECT_EQ(tree_xget(&t, TOP), val(2));
    drain(&t);
}

TEST(Tree, WalkIsUnsignedOrderAndSeesEntriesInsertedAhead) {
    tree t{};
    for (uint64_t k : {HALF, TOP, uint64_t{0}, HALF - 1, uint64_t{10}, uint64_t{30}}) {
        tree_xset(&t, k, val(k + 1));
    }
    void *iter = nullptr;
    uint64_t k;
    void *v;
    std::vector<uint64_t> seen;
    while (tree_next(&t, &iter, &k, &v)) {
        EXPECT_EQ(v, val(k + 1));
        seen.push_back(k);
        // An entry that lands between the current key and the next one is
        // returned by the next step; one behind the walk is not.
        if (k == 10) {
            // 20 falls between the current key 10 and the next key 30, so the walk returns it
            // next. 5 is behind the walk and is never returned, though it is in the tree.
            tree_xset(&t, 20, val(21));
            tree_xset(&t, 5, val(6));
        }
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 10, 20, 30, HALF - 1, HALF, TOP}));
    EXPECT_EQ(tree_next(&t, &iter, &k, &v), 0);
    // After the walk ends, the handle still points at the last node, TOP.
    EXPECT_EQ(static_cast<tree_node *>(iter)->key, TOP) << "the handle keeps its last value";
    drain(&t);
}

TEST(Tree, NextFromStartsAtSmallestKeyNotBelowStart) {
    tree t{};
    for (uint64_t k : {uint64_t{10}, uint64_t{20}, HALF, TOP - 1}) {
        tree_xset(&t, k, val(k + 1));
    }
    struct Case {
        uint64_t start;
        std::vector<uint64_t> want;
    };
    const Case cases[] = {
        {0, {10, 20, HALF, TOP - 1}},   // 0 means from the smallest key
        {10, {10, 20, HALF, TOP - 1}},  // on a key
        {11, {20, HALF, TOP - 1}},      // between keys
        {HALF - 1, {HALF, TOP - 1}},    // below 2^63 in unsigned order
        {TOP, {}},                      // above every key
    };
    Model model = {{10, val(11)}, {20, val(21)}, {HALF, val(HALF + 1)}, {TOP - 1, val(TOP)}};
    for (const Case &c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start));
        void *iter = nullptr;
        uint64_t k;
        void *v;
        std::vector<uint64_t> seen;
        if (tree_next_from(&t, &iter, c.start, &k, &v)) {
            seen.push_back(k);
            // Later steps ignore the start key.
            while (tree_next_from(&t, &iter, 0, &k, &v)) {
                seen.push_back(k);
            }
        }
        EXPECT_EQ(seen, c.want);
        expect_matches(t, model);
    }
    drain(&t);
}

TEST(Tree, TakeRootDrainsEveryEntryOnce) {
    tree t{};
    Model m;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 500; i++) {
        uint64_t k = rng();
        m[k] = val(k | 1);
        tree_set(&t, k, val(k | 1));
    }
    // A null-valued entry at key 0 must be taken like any other.
    tree_set(&t, 0, nullptr);
    m[0] = nullptr;
    Model taken;
    uint64_t k;
    void *v;
    while (tree_take_root(&t, &k, &v)) {
        // emplace fails on a key already taken, which flags a duplicate.
        EXPECT_TRUE(taken.emplace(k, v).second) << "taken twice: " << k;
    }
    EXPECT_EQ(taken, m);
    EXPECT_EQ(SPLAY_ROOT(&t.root), nullptr);
    EXPECT_EQ(t.count, 0u);
}

TEST(Tree, MergeMovesEveryEntryAndEmptiesSource) {
    tree dst{}, src{};
    Model m;
    for (uint64_t k = 0; k < 100; k++) {
        // Every third key goes to src. Multiplying by 0x0101010101010101 spreads keys across the
        // range without wrapping for k < 100.
        tree *into = (k % 3 == 0) ? &src : &dst;
        tree_xset(into, k * 0x0101010101010101u, val(k + 1));
        m[k * 0x0101010101010101u] = val(k + 1);
    }
    tree_xset(&src, TOP, nullptr);
    m[TOP] = nullptr;
    tree_merge(&dst, &src);
    expect_matches(dst, m);
    EXPECT_EQ(SPLAY_ROOT(&src.root), nullptr);
    EXPECT_EQ(src.count, 0u);

    tree empty{};
    // Merging an empty source changes nothing.
    tree_merge(&dst, &empty);
    expect_matches(dst, m);
    drain(&dst);
}

// Builds the expected text in the tree's format: %p for the tree and the key as 16 zero-padded hex
// digits.
std::string fmt(const char *format, const void *t, uint64_t key) {
    char buf[128];
    snprintf(buf, sizeof buf, format, t, static_cast<unsigned long>(key));
    return buf;
}

TEST(Tree, FatalPreconditionsPrintTreeAndKeyInSixteenHexDigits) {
    // Static so the capture-less lambdas can name it. Each child changes only its own copy, which
    // leaves the parent's two entries in place.
    static tree t{};
    tree_xset(&t, 1, val(1));
    tree_xset(&t, TOP, val(2));
    struct Case {
        const char *name;
        std::function<void()> call;
        std::string want;
    };
    const Case cases[] = {
        {"xset present", [] { tree_xset(&t, 1, nullptr); },
         fmt("tree_test: tree_xset(%p, 0x%016lx)\n", &t, 1)},
        {"xset present max", [] { tree_xset(&t, TOP, nullptr); },
         "tree_test: tree_xset(" + fmt("%p", &t, 0) + ", 0xffffffffffffffff)\n"},
        {"xset_node present",
         [] {
             // Kept where the leak checker finds it at the fatal exit,
             // whatever registers the compiler gave it.
             static tree_node *node = tree_node_new();
             // A present key through xset_node fails with the same line as xset, naming tree_xset;
             // xget's line names tree_get.
             tree_xset_node(&t, node, 1, nullptr);
         },
         fmt("tree_test: tree_xset(%p, 0x%016lx)\n", &t, 1)},
        {"xget absent", [] { tree_xget(&t, 2); },
         "tree_test: tree_get(" + fmt("%p", &t, 0) + ", 0x0000000000000002)\n"},
        {"xpop absent", [] { tree_xpop(&t, HALF); },
         "tree_test: tree_xpop(" + fmt("%p", &t, 0) + ", 0x8000000000000000)\n"},
    };
    for (const Case &c : cases) {
        // Each case runs in its own child, which must exit with status 1 after one line naming the
        // program, the function, the tree and the key.
        auto r = run_in_child([&] {
            c.call();
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 1) << c.name;
        EXPECT_EQ(r.err, c.want) << c.name;
    }
    // None of the failed calls in the children changed the parent's tree.
    EXPECT_EQ(t.count, 2u);
    drain(&t);
}

TEST(Tree, EmptyTreeXgetAndXpopAreFatal) {
    tree t{};
    // The return value is never reached: both calls end the child on an empty tree.
    EXPECT_EQ(run_in_child([&] { return tree_xget(&t, 0) != nullptr; }).exit_code(), 1);
    EXPECT_EQ(run_in_child([&] { return tree_xpop(&t, 0) != nullptr; }).exit_code(), 1);
}

TEST(Tree, MergeOfSharedKeyIsFatal) {
    auto r = run_in_child([] {
        tree dst{}, src{};
        tree_xset(&dst, 5, nullptr);
        // 4 is new to dst, but 5 is in both, so the merge is fatal.
        tree_xset(&src, 4, nullptr);
        tree_xset(&src, 5, nullptr);
        tree_merge(&dst, &src);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "tree_test: tree_merge: duplicate\n");
}

// Inserts until the address-space limit makes a node allocation fail.
TEST(Tree, AllocationFailureIsFatalWithErrnoText) {
    if (testutil::SANITIZED) {
        // Skipped under the sanitizers, which do not run under an address-space limit.
        GTEST_SKIP() << testutil::SANITIZER_LIMIT_SKIP;
    }
    const std::pair<const char *, void (*)(tree *, uint64_t)> cases[] = {
        {"tree_set", [](tree *t, uint64_t k) { tree_set(t, k, nullptr); }},
        {"tree_xset", [](tree *t, uint64_t k) { tree_xset(t, k, nullptr); }},
    };
    for (const auto &c : cases) {
        auto insert = c.second;
        auto r = run_in_child([insert]() -> int {
            // The loop runs out of address space long before it runs out
            // of keys.
            CHILD_CHECK(testutil::limit_address_space(16u << 20));
            tree t{};
            for (uint64_t k = 0;; k++) {
                insert(&t, k);
            }
        });
        EXPECT_EQ(r.exit_code(), 1) << c.first;
        EXPECT_EQ(r.err,
                  std::string("tree_test: ") + c.first + ": malloc: Cannot allocate memory\n");
    }
}

// A node obtained ahead is the way to an insertion that cannot end the
// process: out of memory, obtaining it fails quietly and the tree keeps
// every entry it had.
TEST(Tree, ANodeObtainedAheadFailsQuietlyAndLinksWithoutAllocating) {
    if (testutil::SANITIZED) {
        GTEST_SKIP() << testutil::SANITIZER_LIMIT_SKIP;
    }
    auto r = run_in_child([] {
        CHILD_CHECK(testutil::limit_address_space(16u << 20));
        tree t{};
        uint64_t k = 0;
        for (;; k++) {
            tree_node *n = tree_node_new();
            // tree_node_new returns null with errno ENOMEM instead of exiting, and the loop stops
            // there.
            if (n == nullptr) {
                break;
            }
            tree_xset_node(&t, n, k, val(k + 1));
        }
        CHILD_CHECK_EQ(errno, ENOMEM);
        // Every successfully allocated node is in the tree, so the count equals k.
        CHILD_CHECK_EQ(t.count, k);
        CHILD_CHECK_GT(k, 0u);
        for (uint64_t i = 0; i < k; i++) {
            CHILD_CHECK_EQ(tree_lookup(&t, i), val(i + 1));
        }
        // What one removal frees, the next insertion can have.
        CHILD_CHECK_EQ(tree_remove(&t, 0), val(1));
        tree_node *again = tree_node_new();
        CHILD_CHECK_NE(again, nullptr);
        tree_xset_node(&t, again, 0, val(7));
        CHILD_CHECK_EQ(t.count, k);
        CHILD_CHECK_EQ(tree_lookup(&t, 0), val(7));
        return 0;
    });
    EXPECT_TRUE(testutil::child_passed(r));
    // The quiet failure printed nothing.
    EXPECT_EQ(r.err, "");
}

}  // namespace
