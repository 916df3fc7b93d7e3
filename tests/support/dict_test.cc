/*
 * Tests the splay-tree string dictionary against a std::map model. A random walk of 20000 steps
 * applies every lookup, insert, remove, root and iteration call to both. After each step it reads
 * the tree in order, without splaying, and compares the entries and the count. Further tests pin
 * down the empty dict, key copying, byte order, where dict_next_from starts, merging, and the
 * exact fatal messages. The fatal cases run in a child process so that their exit can be observed.
 * Each test empties its dict at the end through dict_take_root.
 */
#include "support/dict.h"

#include <cstdio>
#include <cstring>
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
using Model = std::map<std::string, void *>;
using Entries = std::vector<std::pair<std::string, void *>>;

// Gives a distinct pointer for an integer; it is only compared, never dereferenced.
void *val(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

// The entries in link order, read without splaying; also checks that each
// key points into its own node.
void in_order(const dict_node *n, Entries &out) {
    if (n == nullptr) {
        return;
    }
    // Left subtree, node, right subtree yields ascending key order, which is the order std::map
    // iterates in.
    in_order(SPLAY_LEFT(n, entry), out);
    // Compares pointers: the key must be the copy held inside the node, not the caller's buffer.
    EXPECT_EQ(n->key, n->key_chars);
    out.emplace_back(n->key, n->value);
    in_order(SPLAY_RIGHT(n, entry), out);
}

void expect_matches(const dict &d, const Model &m) {
    Entries got;
    // Reads the tree directly rather than through a dict call, so checking cannot reshape the tree
    // the next step sees.
    in_order(SPLAY_ROOT(&d.root), got);
    EXPECT_EQ(got, Entries(m.begin(), m.end()));
    // Catches a counter that drifts on a replace or on removing an absent key.
    EXPECT_EQ(d.count, m.size());
}

Entries walk_from(dict *d, const char *start) {
    Entries out;
    // The iterator starts null and is advanced by dict_next_from until it returns 0; a null start
    // walks from the smallest key.
    void *iter = nullptr;
    const char *k;
    void *v;
    while (dict_next_from(d, &iter, start, &k, &v)) {
        out.emplace_back(k, v);
    }
    return out;
}

void drain(dict *d) {
    // Takes the root until the call returns 0, passing null because the value is not wanted.
    while (dict_take_root(d, nullptr)) {
    }
}

// std::string orders by char_traits<char>, which compares bytes as
// unsigned, as strcmp does; the pool mixes high bytes, prefixes and "".
std::vector<std::string> key_pool() {
    return {"", "a", "ab", "abc", "b", "\x7f", "\x80", "\xff", "a\x80", "a\x7f", "queue", "Queue"};
}

TEST(Dict, EveryOperationAgreesWithMapModel) {
    // A fixed seed makes a failing step reproducible; the trace below names its op and step.
    std::mt19937 rng(99);
    auto pool = key_pool();
    dict d{};
    Model m;
    // Stops at the first failure so one broken step does not cascade into thousands of reports.
    for (int step = 0; step < 20000 && !HasFailure(); step++) {
        // A fresh buffer per call: the dict must not keep the caller's key.
        std::string key = pool[rng() % pool.size()];
        const char *k = key.c_str();
        // About one value in eight is null, to exercise entries that are present but look absent
        // to lookup; the others have the low bit set by `| 1`, so they are never null.
        void *v = (rng() % 8 == 0) ? nullptr : val(rng() | 1);
        bool present = m.count(key) != 0;
        // Guarded by present because m[key] would insert an absent key; null is what lookup, set
        // and remove report for absence.
        void *old = present ? m[key] : nullptr;
        // Ops 9 and 10 both fall to default, so walks from a key are drawn twice as often as the
        // other ops.
        int op = static_cast<int>(rng() % 11);
        SCOPED_TRACE("op " + std::to_string(op) + " step " + std::to_string(step));
        switch (op) {
            case 0:
                EXPECT_EQ(dict_contains(&d, k), present);
                break;
            case 1:
                EXPECT_EQ(dict_lookup(&d, k), old);
                break;
            case 2:
                // Only for present keys, since dict_xget on a missing key is fatal (see the
                // fatal-conditions test).
                if (present) {
                    EXPECT_EQ(dict_xget(&d, k), old);
                }
                break;
            case 3:
                EXPECT_EQ(dict_set(&d, k, v), old);
                m[key] = v;
                break;
            case 4:
                // Only for absent keys; dict_xset on an existing key is fatal.
                if (!present) {
                    dict_xset(&d, k, v);
                    m[key] = v;
                }
                break;
            case 5:
                EXPECT_EQ(dict_remove(&d, k), old);
                m.erase(key);
                break;
            case 6:
                if (present) {
                    EXPECT_EQ(dict_xpop(&d, k), old);
                    m.erase(key);
                }
                break;
            case 7: {
                const char *rk = nullptr;
                void *rv = nullptr;
                // Peek returns nonzero exactly when the dict is non-empty, and rk stays null
                // otherwise, so the branch below runs only when there is a root.
                ASSERT_EQ(dict_peek_root(&d, &rk, &rv), !m.empty());
                if (rk != nullptr) {
                    // Copied before taking, because rk points into the node that take_root
                    // removes.
                    std::string root_key = rk;
                    ASSERT_TRUE(m.count(root_key));
                    EXPECT_EQ(dict_take_root(&d, &rv), 1);
                    EXPECT_EQ(rv, m[root_key]);
                    m.erase(root_key);
                }
                break;
            }
            case 8:
                EXPECT_EQ(walk_from(&d, nullptr), Entries(m.begin(), m.end()));
                break;
            default:
                // lower_bound gives the smallest key not below the start, which is where
                // dict_next_from must begin.
                EXPECT_EQ(walk_from(&d, k), Entries(m.lower_bound(key), m.end()));
                break;
        }
        expect_matches(d, m);
    }
    drain(&d);
}

TEST(Dict, EmptyDictReportsAbsenceQuietly) {
    dict d{};
    // Outputs are preset to non-null values so the test can see that absence leaves them
    // untouched.
    const char *k = "x";
    void *v = val(1);
    void *iter = nullptr;
    EXPECT_EQ(dict_contains(&d, ""), 0);
    EXPECT_EQ(dict_lookup(&d, "a"), nullptr);
    EXPECT_EQ(dict_remove(&d, "a"), nullptr);
    EXPECT_EQ(dict_take_root(&d, &v), 0);
    EXPECT_EQ(dict_peek_root(&d, &k, &v), 0);
    EXPECT_EQ(dict_next(&d, &iter, &k, &v), 0);
    EXPECT_EQ(dict_next_from(&d, &iter, "a", &k, &v), 0);
    EXPECT_EQ(iter, nullptr);
    EXPECT_STREQ(k, "x");
    EXPECT_EQ(d.count, 0u);
}

TEST(Dict, KeyIsCopiedOnceAndCallerBufferIsFree) {
    dict d{};
    char buf[16];
    snprintf(buf, sizeof buf, "alpha");
    EXPECT_EQ(dict_set(&d, buf, val(1)), nullptr);
    const char *first_copy = nullptr;
    ASSERT_EQ(dict_peek_root(&d, &first_copy, nullptr), 1);
    EXPECT_NE(first_copy, buf);
    // Overwriting the caller's buffer must not change the stored key.
    snprintf(buf, sizeof buf, "omega");
    EXPECT_EQ(dict_lookup(&d, "alpha"), val(1));
    EXPECT_EQ(dict_contains(&d, "omega"), 0);

    // Replacing keeps the first copy and the count.
    snprintf(buf, sizeof buf, "alpha");
    // Setting an existing key returns the old value and keeps the node and its key copy.
    EXPECT_EQ(dict_set(&d, buf, nullptr), val(1));
    const char *k = nullptr;
    ASSERT_EQ(dict_peek_root(&d, &k, nullptr), 1);
    EXPECT_EQ(k, first_copy);
    EXPECT_EQ(d.count, 1u);
    // A null value is present for contains and absent for lookup.
    EXPECT_EQ(dict_contains(&d, "alpha"), 1);
    EXPECT_EQ(dict_lookup(&d, "alpha"), nullptr);
    drain(&d);
}

TEST(Dict, OrderIsUnsignedBytesWithEmptyKeyFirst) {
    dict d{};
    // Inserted in the reverse of the wanted order, so the walk's order cannot come from insertion
    // order.
    for (const char *k : {"a\xff", "a\x80", "a\x7f", "a", "", "\xc3\xa9"}) {
        dict_xset(&d, k, nullptr);
    }
    Entries want = {{"", nullptr},      {"a", nullptr},     {"a\x7f", nullptr},
                    {"a\x80", nullptr}, {"a\xff", nullptr}, {"\xc3\xa9", nullptr}};
    EXPECT_EQ(walk_from(&d, nullptr), want);
    drain(&d);
}

TEST(Dict, NextFromStartsAtSmallestKeyNotBelowStart) {
    dict d{};
    Model m = {{"b", val(1)}, {"d", val(2)}, {"f", val(3)}};
    for (auto &[k, v] : m) {
        dict_xset(&d, k.c_str(), v);
    }
    struct Case {
        const char *start;
        Entries want;
    };
    // Null and "" both start at "b"; "f\x01" sorts just above "f", so nothing is left.
    const Case cases[] = {
        {nullptr, {{"b", val(1)}, {"d", val(2)}, {"f", val(3)}}},
        {"", {{"b", val(1)}, {"d", val(2)}, {"f", val(3)}}},
        {"c", {{"d", val(2)}, {"f", val(3)}}},  // between keys
        {"d", {{"d", val(2)}, {"f", val(3)}}},  // on a key
        {"f\x01", {}},                          // above every key
        {"zzz", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start ? c.start : "(null)");
        EXPECT_EQ(walk_from(&d, c.start), c.want);
        // A walk may splay, but it must not change entries or count.
        expect_matches(d, m);
    }
    drain(&d);
}

TEST(Dict, MergeMovesNodesAndEmptiesSource) {
    dict dst{}, src{};
    Model m;
    for (int i = 0; i < 60; i++) {
        std::string k = "key" + std::to_string(i);
        // Odd i go to dst and even i to src, so the two key sets are disjoint and the merge meets
        // no duplicate.
        dict_xset(i % 2 ? &dst : &src, k.c_str(), val(i + 1));
        m[k] = val(i + 1);
    }
    const char *moved = nullptr;
    ASSERT_EQ(dict_peek_root(&src, &moved, nullptr), 1);
    dict_merge(&dst, &src);
    expect_matches(dst, m);
    EXPECT_EQ(SPLAY_ROOT(&src.root), nullptr);
    EXPECT_EQ(src.count, 0u);
    // The node itself moved, so its key copy did not change address.
    void *iter = nullptr;
    const char *k = nullptr;
    // Starting at the remembered key finds that key first, since it is the smallest key not below
    // itself.
    ASSERT_EQ(dict_next_from(&dst, &iter, moved, &k, nullptr), 1);
    EXPECT_EQ(k, moved);
    drain(&dst);
}

TEST(Dict, FatalConditionsNameTheDictAndKey) {
    // Static so the captureless lambdas below, stored as plain function pointers, can reach it.
    static dict d{};
    dict_xset(&d, "here", val(1));
    char addr[32];
    // The expected message names the dict by the same %p text.
    snprintf(addr, sizeof addr, "%p", static_cast<void *>(&d));
    struct Case {
        void (*call)();
        std::string want;
    };
    const Case cases[] = {
        {[] { dict_xset(&d, "here", nullptr); }, std::string("dict_xset(") + addr + ", here)"},
        {[] { dict_xget(&d, "gone"); }, std::string("dict_xget(") + addr + ", gone)"},
        {[] { dict_xpop(&d, ""); }, std::string("dict_xpop(") + addr + ", )"},
        {[] {
             dict src{};
             dict_xset(&src, "there", nullptr);
             dict_xset(&src, "here", nullptr);
             dict_merge(&d, &src);
         },
         "dict_merge: duplicate"},
    };
    for (const Case &c : cases) {
        // Each fatal call runs in a child so that its exit(1) does not end the test run.
        auto r = run_in_child([&] {
            c.call();
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 1) << c.want;
        // Standard error must hold exactly one line: the program name prefix, then the message.
        EXPECT_EQ(r.err, "dict_test: " + c.want + "\n");
    }
    // The parent's d must still hold only its one entry after all the fatal cases.
    EXPECT_EQ(d.count, 1u);
    drain(&d);
}

// A key larger than the address space left makes the node allocation fail.
TEST(Dict, AllocationFailureIsFatalWithErrnoText) {
    if (testutil::SANITIZED) {
        GTEST_SKIP() << testutil::SANITIZER_LIMIT_SKIP;
    }
    const std::pair<const char *, void (*)(dict *, const char *)> cases[] = {
        {"dict_set", [](dict *d, const char *k) { dict_set(d, k, nullptr); }},
        {"dict_xset", [](dict *d, const char *k) { dict_xset(d, k, nullptr); }},
    };
    for (const auto &c : cases) {
        auto insert = c.second;
        auto r = run_in_child([insert] {
            // The 32 MiB key is built before the 8 MiB limit is set, so only the dict's own
            // allocation for it can fail.
            std::string big(32u << 20, 'k');
            CHILD_CHECK(testutil::limit_address_space(8u << 20));
            dict d{};
            insert(&d, big.c_str());
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 1) << c.first;
        // The message names the inserting function, then "malloc: ", then the errno text for the
        // failure.
        EXPECT_EQ(r.err,
                  std::string("dict_test: ") + c.first + ": malloc: Cannot allocate memory\n");
    }
}

}  // namespace
