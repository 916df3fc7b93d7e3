// The store's handlers called directly, with their warnings captured.
#include "store/memq.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/child.h"
#include "common/log_capture.h"
#include "common/root.h"
#include "common/scripted_draw.h"
#include "common/temp_dir.h"
#include "frame/ids.h"
#include "log/log.h"

// A failed allocation is a handled path in the store; under the sanitizer
// it must come back as null, as it does from the system allocator.
extern "C" const char *__asan_default_options() {
    // Under AddressSanitizer a refused allocation would otherwise abort; with this option it
    // returns null, so the malloc-failure case reaches the store's warning path.
    return "allocator_may_return_null=1";
}

namespace {

namespace fs = std::filesystem;
using wire::Bytes;

// The store logs in this process.
std::string line(const std::string &message) {
    return testutil::log_line(getpid(), message);
}

using testutil::bytes_of;
using testutil::capture_log;

// Each test starts from an empty store and clears it at the end. TearDown also compares open
// descriptors with those seen in SetUp, so a handler that leaves one open fails the test.
class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        log_open(1);
        // TearDown's clear is what keeps this true from one test to the next.
        ASSERT_EQ(stored_messages.count, 0u);
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        fds_before_ = testutil::open_fds();
    }

    void TearDown() override {
        memq_store_clear();
        EXPECT_EQ(testutil::open_fds(), fds_before_) << "a descriptor leaked";
    }

    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; on
    // failure the id stays 0.
    uint32_t new_message() {
        uint32_t id = 0;
        EXPECT_EQ(memq_message_new(&id), 1);
        return id;
    }

    uint64_t new_envelope(uint32_t msgid, const Bytes &data) {
        uint64_t id = 0;
        EXPECT_EQ(memq_envelope_new(msgid, data, &id), 1);
        return id;
    }

    std::string write_file(const Bytes &content) {
        // Each call writes a new numbered file, so paths handed out earlier stay valid. Empty
        // content writes nothing and leaves an empty file.
        std::string path = dir_ + "/content." + std::to_string(files_++);
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            if (!content.empty()) {
                EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
            }
            fclose(f);
        }
        return path;
    }

    int store(uint32_t msgid, const Bytes &content) {
        return memq_message_store(msgid, write_file(content).c_str());
    }

    static memq_message *record(uint32_t msgid) {
        // Reads the store's tree directly, without a handler; null when the msgid is absent.
        return static_cast<memq_message *>(tree_lookup(&stored_messages, msgid));
    }

    static Bytes content_of(uint32_t msgid) {
        memq_message *m = record(msgid);
        // Content is not touched when the length is 0, since a message never stored has a null
        // content pointer.
        if (m == nullptr || m->length == 0) {
            return {};
        }
        return Bytes(m->content, m->content + m->length);
    }

    // The envelope's bytes as the loop would read them back.
    static Bytes read_envelope(uint64_t evpid) {
        // Sized at MEMQ_ENVELOPE_MAX so any accepted envelope fits. A failed read returns 0 or
        // less and gives empty bytes, which look the same as an empty envelope.
        Bytes buf(MEMQ_ENVELOPE_MAX);
        int n = memq_envelope_read(evpid, buf);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    testutil::TempDir temp_{"memq_test"};
    std::string dir_;
    int files_ = 0;
    std::vector<int> fds_before_;
};

// A drawn id the store already holds is drawn again, for messages and for
// a message's envelopes alike.
TEST_F(Store, AnIdThatIsTakenIsDrawnAgain) {
    // Draws come from the script in order. The first message takes 40; the second draws 40
    // (taken), then 0 (no id), then 41. For envelopes only the low half is drawn per message: a
    // takes 9, b draws 9 again and takes 10, and the second message's envelope may take 9.
    ids_set_uniform(testutil::scripted_draw);
    testutil::scripted_draws = {40, 40, 0, 41};
    uint32_t first = new_message();
    uint32_t second = new_message();
    EXPECT_EQ(first, 40u);
    EXPECT_EQ(second, 41u) << "40 is taken and 0 is no id";
    testutil::scripted_draws = {9, 9, 10, 9};
    uint64_t a = new_envelope(first, bytes_of("a"));
    uint64_t b = new_envelope(first, bytes_of("b"));
    uint64_t other = new_envelope(second, bytes_of("c"));
    EXPECT_EQ(a, (uint64_t{40} << 32) | 9);
    EXPECT_EQ(b, (uint64_t{40} << 32) | 10) << "9 is taken in this message";
    EXPECT_EQ(other, (uint64_t{41} << 32) | 9) << "another message's 9 is not";
    // Every scripted draw was used, so no handler drew more often than the trace above.
    EXPECT_TRUE(testutil::scripted_draws.empty());
    // Restores the default draw for later tests.
    ids_set_uniform(nullptr);
}

// Every failure that does not need memory to run out or a changed root:
// exact warning, result, and whether the error text follows. errno is set
// to a stale value first, as an earlier failed call would leave it, so that
// a lookup that finds nothing is seen to tell only that.
TEST_F(Store, FailureRowsLogTheirWarningAndResult) {
    uint32_t msgid = new_message();
    uint64_t evpid = new_envelope(msgid, bytes_of("abc"));
    // Flipping the low bit gives an id other than msgid; with one message stored, it is absent.
    uint32_t absent = msgid ^ 1;
    // The upper half names the absent message, so these lookups fail at the message.
    uint64_t absent_msg_evpid = (static_cast<uint64_t>(absent) << 32) | 1;
    // Same message, other low half, so these lookups fail at the envelope.
    uint64_t absent_evpid = evpid ^ 1;
    const std::string missing_file = dir_ + "/no-such-file";
    Bytes big(MEMQ_ENVELOPE_MAX + 1, 'x');
    Bytes buf(8192);
    // Two bytes, one short of the three-byte envelope "abc".
    Bytes small(2);
    uint64_t place = 0;

    struct Row {
        const char *what;
        std::function<int()> call;
        int result;
        std::string warning;
    };
    const std::vector<Row> rows = {
        {"store, absent msgid", [&] { return memq_message_store(absent, missing_file.c_str()); }, 0,
         "warn: msgid not found"},
        {"store, file cannot be opened",
         [&] { return memq_message_store(msgid, missing_file.c_str()); }, 0,
         "warn: fopen: \"" + missing_file + "\": " + strerror(ENOENT)},
        {"remove, absent", [&] { return memq_message_remove(absent); }, 0, "warn: not found"},
        {"mark, absent", [&] { return memq_message_mark(absent); }, 0, "warn: not found"},
        {"open, absent", [&] { return memq_message_open(absent); }, -1, "warn: not found"},
        {"envelope new, message absent",
         [&] { return memq_envelope_new(absent, bytes_of("x"), &place); }, 0,
         "warn: message not found"},
        {"envelope new, too large", [&] { return memq_envelope_new(msgid, big, &place); }, 0,
         "warn: envelope too large"},
        {"envelope new, too large for an absent message",
         [&] { return memq_envelope_new(absent, big, &place); }, 0, "warn: envelope too large"},
        {"envelope remove, message absent", [&] { return memq_envelope_remove(absent_msg_evpid); },
         0, "warn: message not found"},
        {"envelope remove, envelope absent", [&] { return memq_envelope_remove(absent_evpid); }, 0,
         "warn: not found"},
        {"envelope replace, message absent",
         [&] { return memq_envelope_replace(absent_msg_evpid, bytes_of("y")); }, 0,
         "warn: message not found"},
        {"envelope replace, envelope absent",
         [&] { return memq_envelope_replace(absent_evpid, bytes_of("y")); }, 0, "warn: not found"},
        {"envelope replace, too large", [&] { return memq_envelope_replace(evpid, big); }, 0,
         "warn: envelope too large"},
        {"envelope read, message absent", [&] { return memq_envelope_read(absent_msg_evpid, buf); },
         0, "warn: message not found"},
        {"envelope read, envelope absent", [&] { return memq_envelope_read(absent_evpid, buf); }, 0,
         "warn: not found"},
        {"envelope read, buffer too small", [&] { return memq_envelope_read(evpid, small); }, 0,
         "warn: buffer too small"},
    };
    for (const Row &row : rows) {
        // Starts at 99, so a row whose call never ran cannot pass by matching a default.
        int result = 99;
        std::string err = capture_log([&] {
            // Set inside the capture just before each call, so a warning that appended
            // strerror(errno) after a plain lookup miss would not match.
            errno = EDOM;
            result = row.call();
        });
        EXPECT_EQ(result, row.result) << row.what;
        EXPECT_EQ(err, line(row.warning)) << row.what;
    }

    // None of the failures touched what was there.
    EXPECT_EQ(stored_messages.count, 1u);
    EXPECT_FALSE(tree_contains(&stored_messages, absent));
    EXPECT_EQ(record(msgid)->envelopes.count, 1u);
    EXPECT_EQ(read_envelope(evpid), bytes_of("abc"));
    // Both store rows failed, one for an absent message and one for an unopenable file, so the
    // message still has no content.
    EXPECT_EQ(record(msgid)->length, 0u);
}

// A store that fails after the file was opened leaves the earlier content
// whole. Each case makes the file that provokes its failure, or an empty
// path when this system cannot.
struct FailedStore {
    const char *name;
    std::function<std::string(const std::string &dir)> make_file;
    std::string warning;

    friend void PrintTo(const FailedStore &c, std::ostream *os) { *os << c.name; }
};

class StoreFailure : public Store, public ::testing::WithParamInterface<FailedStore> {};

TEST_P(StoreFailure, KeepsTheEarlierContent) {
    std::string path = GetParam().make_file(dir_);
    // make_file returns an empty path when the system cannot provide such a file, and the case is
    // skipped.
    if (path.empty()) {
        GTEST_SKIP() << "this system cannot provide the file";
    }
    // Only the sparse file lives outside the test directory, under /dev/shm. This guard unlinks it
    // on every exit and leaves the directory and sysfs paths alone.
    struct remove_scratch {
        std::string path;
        ~remove_scratch() {
            if (path.rfind("/dev/shm/", 0) == 0) {
                unlink(path.c_str());
            }
        }
    } scratch{path};
    const Bytes earlier = wire::pattern(5000, 1);
    uint32_t msgid = new_message();
    // A good first store of 5000 bytes, so the failing second store can be seen to keep it.
    ASSERT_EQ(store(msgid, earlier), 1);
    int result = 99;
    std::string err = capture_log([&] { result = memq_message_store(msgid, path.c_str()); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, line(GetParam().warning));
    EXPECT_EQ(record(msgid)->length, earlier.size());
    EXPECT_EQ(content_of(msgid), earlier);
}

// A sparse file far larger than any memory; it needs a file system that
// takes such sizes, as tmpfs does.
std::string huge_sparse_file(const std::string &) {
    // The pid in the name keeps concurrent runs from sharing the file.
    std::string path = "/dev/shm/memq_test.sparse." + std::to_string(getpid());
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd == -1) {
        return {};
    }
    // Truncating to 2^50 bytes makes the size far larger than memory without writing any data. A
    // file system that refuses the size yields an empty path.
    bool ok = ftruncate(fd, off_t{1} << 50) == 0;
    close(fd);
    if (!ok) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

// Opening a directory for reading succeeds; reading it fails.
std::string directory(const std::string &dir) {
    struct stat sb;
    // Used only when stat reports a size above zero for the directory; otherwise the case is
    // skipped.
    return stat(dir.c_str(), &sb) == 0 && sb.st_size > 0 ? dir : std::string();
}

// sysfs attributes claim a size of a page and hold a line.
std::string shorter_than_its_size(const std::string &) {
    const char *path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat sb;
    if (stat(path, &sb) != 0 || sb.st_size <= 0) {
        return {};
    }
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        return {};
    }
    // One byte more than the claimed size is read, and the path is used only when fread returns
    // fewer than st_size bytes.
    std::vector<char> probe(static_cast<size_t>(sb.st_size) + 1);
    size_t n = fread(probe.data(), 1, probe.size(), f);
    fclose(f);
    return n < static_cast<size_t>(sb.st_size) ? path : std::string();
}

// Each case's name labels the test, and its warning is the exact line the failing store must log.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFailure,
    ::testing::Values(FailedStore{"AllocationRefused", huge_sparse_file,
                                  "warn: malloc: " + std::string(strerror(ENOMEM))},
                      FailedStore{"ReadError", directory,
                                  "warn: fread: " + std::string(strerror(EISDIR))},
                      FailedStore{"ShortRead", shorter_than_its_size, "warn: bad read"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Store, StoreReplacesContentWholeAndEmptyFilesStoreEmpty) {
    uint32_t msgid = new_message();
    EXPECT_EQ(record(msgid)->length, 0u);
    EXPECT_EQ(record(msgid)->content, nullptr);

    // Sizes cross 8192 in both directions and put 0 between nonempty stores. An empty store must
    // therefore replace larger content, and the next store must replace the empty one; 1 MiB
    // covers a large file.
    for (size_t size : {size_t{1}, size_t{8192}, size_t{0}, size_t{8193}, size_t{1} << 20}) {
        Bytes content = wire::pattern(size, static_cast<unsigned>(size));
        std::string err;
        int result = 0;
        err = capture_log([&] { result = store(msgid, content); });
        EXPECT_EQ(result, 1) << size;
        EXPECT_EQ(err, "") << size;
        EXPECT_EQ(record(msgid)->length, size);
        EXPECT_EQ(content_of(msgid), content) << size;
    }
}

TEST_F(Store, NewMessagesHaveDistinctNonzeroIds) {
    std::set<uint32_t> ids;
    for (int i = 0; i < 1000; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(memq_message_new(&id), 1);
        EXPECT_NE(id, 0u);
        // 0xffffffff is excluded as well as 0.
        EXPECT_NE(id, 0xffffffffu);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(stored_messages.count, 1000u);
}

TEST_F(Store, EveryEnvelopeIdCarriesItsMsgid) {
    for (int m = 0; m < 20; ++m) {
        uint32_t msgid = new_message();
        std::set<uint64_t> ids;
        for (int e = 0; e < 50; ++e) {
            uint64_t id = new_envelope(msgid, bytes_of("e"));
            // The upper half of an envelope id is its message's id, and the lower half is never 0.
            EXPECT_EQ(id >> 32, msgid);
            EXPECT_NE(id & 0xffffffffu, 0u);
            ids.insert(id);
        }
        EXPECT_EQ(ids.size(), 50u);
        EXPECT_EQ(record(msgid)->envelopes.count, 50u);
    }
}

TEST_F(Store, RemovingTheLastEnvelopeRemovesTheMessage) {
    uint32_t msgid = new_message();
    ASSERT_EQ(store(msgid, bytes_of("content")), 1);
    uint64_t first = new_envelope(msgid, bytes_of("one"));
    uint64_t second = new_envelope(msgid, bytes_of("two"));

    EXPECT_EQ(memq_envelope_remove(first), 1);
    ASSERT_TRUE(tree_contains(&stored_messages, msgid));
    EXPECT_EQ(read_envelope(second), bytes_of("two"));
    EXPECT_EQ(content_of(msgid), bytes_of("content"));

    EXPECT_EQ(memq_envelope_remove(second), 1);
    EXPECT_FALSE(tree_contains(&stored_messages, msgid));
    EXPECT_EQ(stored_messages.count, 0u);

    uint64_t place = 0;
    std::string err = capture_log([&] {
        EXPECT_EQ(memq_message_open(msgid), -1);
        // Stale errno again, as in the failure rows, before the second call.
        errno = EDOM;
        EXPECT_EQ(memq_envelope_new(msgid, bytes_of("x"), &place), 0);
    });
    // For an absent message, open logs "not found" while envelope new logs "message not found".
    EXPECT_EQ(err, line("warn: not found") + line("warn: message not found"));
}

TEST_F(Store, MessageWithoutEnvelopesStaysUntilRemoved) {
    uint32_t msgid = new_message();
    uint64_t evpid = new_envelope(msgid, bytes_of("x"));
    uint32_t other = new_message();
    EXPECT_EQ(memq_envelope_remove(evpid), 1);
    EXPECT_FALSE(tree_contains(&stored_messages, msgid));
    // Only the message that lost its last envelope goes; one that never had an envelope stays.
    EXPECT_TRUE(tree_contains(&stored_messages, other)) << "a message that never had an envelope";
}

// Marking is removal in this store: both free exactly one message with all
// its envelopes and give 0, and the neighbours stay as they were.
TEST_F(Store, RemoveAndMarkFreeOneMessageAndGiveZero) {
    // Both handlers run the same case: a victim with content and five envelopes beside a kept
    // message with content and three.
    for (auto handler : {memq_message_remove, memq_message_mark}) {
        uint32_t victim = new_message();
        ASSERT_EQ(store(victim, wire::pattern(3000, 7)), 1);
        for (int i = 0; i < 5; ++i) {
            new_envelope(victim, wire::pattern(100, static_cast<unsigned>(i)));
        }
        uint32_t kept = new_message();
        const Bytes kept_content = wire::pattern(2000, 8);
        ASSERT_EQ(store(kept, kept_content), 1);
        std::vector<std::pair<uint64_t, Bytes>> kept_envelopes;
        for (int i = 0; i < 3; ++i) {
            Bytes b = wire::pattern(200, static_cast<unsigned>(10 + i));
            kept_envelopes.emplace_back(new_envelope(kept, b), b);
        }

        // A successful removal returns 0, not 1, and logs nothing.
        std::string err = capture_log([&] { EXPECT_EQ(handler(victim), 0); });
        EXPECT_EQ(err, "");
        EXPECT_FALSE(tree_contains(&stored_messages, victim));
        ASSERT_TRUE(tree_contains(&stored_messages, kept));
        EXPECT_EQ(content_of(kept), kept_content);
        EXPECT_EQ(record(kept)->envelopes.count, kept_envelopes.size());
        for (auto &[id, b] : kept_envelopes) {
            EXPECT_EQ(read_envelope(id), b);
        }
        // The kept message is removed so the next handler starts from an empty store.
        memq_message_remove(kept);
        EXPECT_EQ(stored_messages.count, 0u);
    }
}

TEST_F(Store, UnmarkAndIterateChangeNothing) {
    uint32_t msgid = new_message();
    ASSERT_EQ(store(msgid, bytes_of("body")), 1);
    uint64_t evpid = new_envelope(msgid, bytes_of("env"));

    // place and buf hold fixed patterns and must come back unchanged, so both iterate handlers are
    // shown to write nothing.
    uint64_t place = 0x1122334455667788u;
    Bytes buf(8192, 0xa5);
    std::string err = capture_log([&] {
        EXPECT_EQ(memq_message_unmark(msgid), 0);
        EXPECT_EQ(memq_message_unmark(msgid ^ 1), 0);
        EXPECT_EQ(memq_envelope_iterate(&place, buf), -1);
        EXPECT_EQ(memq_message_iterate(&place, buf, 42, 0, 0), -1);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(place, 0x1122334455667788u);
    EXPECT_EQ(buf, Bytes(8192, 0xa5));
    EXPECT_EQ(stored_messages.count, 1u);
    EXPECT_EQ(content_of(msgid), bytes_of("body"));
    EXPECT_EQ(record(msgid)->envelopes.count, 1u);
    EXPECT_EQ(read_envelope(evpid), bytes_of("env"));
}

// Envelopes up to the loop's read buffer are stored and read back exactly;
// anything longer is refused on the way in, and a refused replace keeps the
// bytes that were there.
TEST_F(Store, EnvelopesUpToTheReadBufferRoundTrip) {
    uint32_t msgid = new_message();
    // Each replacement has MEMQ_ENVELOPE_MAX - size bytes, so the empty envelope is replaced by
    // one at the limit and the one at the limit by an empty one.
    for (size_t size : {size_t{0}, size_t{1}, MEMQ_ENVELOPE_MAX}) {
        Bytes data = wire::pattern(size, static_cast<unsigned>(size));
        uint64_t id = new_envelope(msgid, data);
        EXPECT_EQ(read_envelope(id), data) << size;

        // A buffer of exactly the envelope's size is enough, and the read returns the byte count.
        Bytes exact(size);
        EXPECT_EQ(memq_envelope_read(id, exact), static_cast<int>(size)) << size;
        EXPECT_EQ(exact, data);

        Bytes replacement =
            wire::pattern(MEMQ_ENVELOPE_MAX - size, static_cast<unsigned>(size + 1));
        EXPECT_EQ(memq_envelope_replace(id, replacement), 1) << size;
        EXPECT_EQ(read_envelope(id), replacement) << size;
    }

    uint64_t id = new_envelope(msgid, bytes_of("kept"));
    size_t count = record(msgid)->envelopes.count;
    uint64_t place = 0;
    std::string err = capture_log([&] {
        EXPECT_EQ(memq_envelope_new(msgid, Bytes(MEMQ_ENVELOPE_MAX + 1), &place), 0);
        EXPECT_EQ(memq_envelope_replace(id, Bytes(MEMQ_ENVELOPE_MAX + 1)), 0);
        // Three bytes for the four-byte "kept", one short.
        Bytes one_short(3);
        EXPECT_EQ(memq_envelope_read(id, one_short), 0);
    });
    EXPECT_EQ(err, line("warn: envelope too large") + line("warn: envelope too large") +
                       line("warn: buffer too small"));
    // The refused new added no envelope, and the refused replace kept the old bytes.
    EXPECT_EQ(record(msgid)->envelopes.count, count);
    EXPECT_EQ(read_envelope(id), bytes_of("kept"));
}

// The open handler makes its file in "/temporary" under the root, so its
// case runs in a child confined to a directory of our own; how the copy out
// fails is tested beside it (tests/frame/content_test.cc).
class StoreOpen : public Store {
  protected:
    // Runs body chrooted into dir_ (with "temporary" when asked) and returns
    // its stderr; skips when the process may not change its root.
    testutil::ChildResult confined(bool with_temporary, const std::function<int()> &body) {
        if (with_temporary) {
            // Made in the parent before the child starts, so it appears as /temporary once the
            // child changes its root.
            fs::create_directory(dir_ + "/temporary");
        }
        return testutil::run_in_child([&] {
            if (chroot(dir_.c_str()) != 0 || chdir("/") != 0) {
                // Exit code 77 tells the parent the root could not be changed, so the test is
                // skipped rather than failed.
                return 77;
            }
            return body();
        });
    }

    // What the handler's descriptor shows, for comparison as one string.
    static std::string describe(int fd, const Bytes &expected) {
        if (fd < 0) {
            // A failed open is reported as fd=-1 and so fails the comparison with the expected
            // line.
            return "fd=-1";
        }
        struct stat sb;
        fstat(fd, &sb);
        off_t offset = lseek(fd, 0, SEEK_CUR);
        std::string got = testutil::read_all(fd);
        close(fd);
        size_t leftovers = 0;
        // Counts the names left in /temporary; an unlinked file leaves none, which matches
        // nlink=0.
        for ([[maybe_unused]] auto &e : fs::directory_iterator("/temporary")) {
            ++leftovers;
        }
        return "offset=" + std::to_string(offset) + " nlink=" + std::to_string(sb.st_nlink) +
               " exact=" + std::to_string(got == std::string(expected.begin(), expected.end())) +
               " names=" + std::to_string(leftovers);
    }

    static std::string leak_report(const std::vector<int> &before) {
        return testutil::open_fds() == before ? "no leak" : "leaked";
    }
};

TEST_F(StoreOpen, GivesANamelessFileAtOffsetZeroWithExactContent) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "changing the root needs root";
    }
    // The three messages are never stored, stored empty, and stored with 300000 bytes; each must
    // yield a descriptor.
    uint32_t never_stored = new_message();
    uint32_t empty = new_message();
    ASSERT_EQ(store(empty, {}), 1);
    uint32_t full = new_message();
    const Bytes content = wire::pattern(300000, 3);
    ASSERT_EQ(store(full, content), 1);

    // The messages are filed here, before the child starts, and the child only opens them.
    auto r = confined(true, [&] {
        auto before = testutil::open_fds();
        std::string report = describe(memq_message_open(never_stored), {}) + "\n" +
                             describe(memq_message_open(empty), {}) + "\n" +
                             describe(memq_message_open(full), content) + "\n" +
                             leak_report(before) + "\n";
        // Written to stderr because the parent gets the child's stderr back as r.err.
        fputs(report.c_str(), stderr);
        return 0;
    });
    if (r.exit_code() == 77) {
        GTEST_SKIP() << "chroot refused";
    }
    EXPECT_EQ(r.exit_code(), 0);
    std::string ok = "offset=0 nlink=0 exact=1 names=0\n";
    EXPECT_EQ(r.err, ok + ok + ok + "no leak\n");
}

}  // namespace
