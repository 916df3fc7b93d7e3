/*
 * Tests message and envelope id generation and the creation of nameless temporary files. new_msgid
 * and new_envelope_id take their random values from a draw hook that ids_set_uniform can replace
 * with a scripted one, so the excluded values can be forced. mktmpfile_in and mktmpfile are
 * checked for leaving no name, no permission bits and no leaked descriptor. Cases that change
 * process-wide state (umask, syscall filters, root directory) run in a child, whose stderr carries
 * the warn lines compared here.
 */
#include "frame/ids.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "common/root.h"
#include "common/scripted_draw.h"
#include "common/syscall_fault.h"
#include "common/temp_dir.h"
#include "log/log.h"

namespace {

using testutil::dir_entries;
using testutil::log_prefix;
using testutil::run_in_child;

// 0 is drawn again; 0xffffffff is never drawn, since the bound is
// exclusive and is 0xffffffff itself.
TEST(Ids, ADrawnZeroIsDrawnAgainBelowAnExclusiveBound) {
    ids_set_uniform(testutil::scripted_draw);
    // new_msgid takes 0, 0, then 7 and returns 7. new_envelope_id takes 0, then 0xfffffffe for its
    // low half, so the script runs dry exactly.
    testutil::scripted_draws = {0, 0, 7, 0, 0xfffffffe};
    testutil::draw_bounds.clear();
    EXPECT_EQ(new_msgid(), 7u);
    EXPECT_EQ(new_envelope_id(5), (uint64_t{5} << 32) | 0xfffffffe);
    EXPECT_TRUE(testutil::scripted_draws.empty());
    // Each of the five draws, the redrawn ones included, asked for the same exclusive bound.
    EXPECT_EQ(testutil::draw_bounds, std::vector<uint32_t>(5, 0xffffffffu));
    // Undone here so the scripted draw does not carry over into later tests.
    ids_set_uniform(nullptr);
}

TEST(Ids, DrawnMsgidsAreNeverZeroOrAllOnes) {
    for (int i = 0; i < 1000000; i++) {
        uint32_t id = new_msgid();
        ASSERT_NE(id, 0u);
        ASSERT_NE(id, 0xffffffffu);
    }
}

TEST(Ids, EnvelopeIdCarriesItsMsgidWithoutSignExtension) {
    // 0x80000000 has the top bit set: a msgid passed through a signed 32-bit value would
    // sign-extend and fill the high half, so id >> 32 would differ.
    for (uint32_t msgid : {5u, 0x80000000u, 0xfffffffeu}) {
        for (int i = 0; i < 100000; i++) {
            uint64_t id = new_envelope_id(msgid);
            ASSERT_EQ(id >> 32, msgid);
            ASSERT_NE(id & 0xffffffff, 0u);
            ASSERT_NE(id & 0xffffffff, 0xffffffffu);
        }
    }
}

TEST(Ids, TemporaryFileIsNamelessPrivateAndReadWritable) {
    testutil::TempDir dir("memq-ids");
    ASSERT_FALSE(dir.path().empty());
    // Compared at the end: both calls together must leave no descriptor open once a and b are
    // closed.
    auto fds_before = testutil::open_fds();

    int a = mktmpfile_in(dir.path().c_str());
    int b = mktmpfile_in(dir.path().c_str());
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    EXPECT_TRUE(dir_entries(dir.path()).empty()) << "a mavid. name was left behind";

    struct stat sa, sb;
    ASSERT_EQ(fstat(a, &sa), 0);
    ASSERT_EQ(fstat(b, &sb), 0);
    // No link count confirms the name was removed, not just moved elsewhere.
    EXPECT_EQ(sa.st_nlink, 0u);
    EXPECT_NE(sa.st_ino, sb.st_ino) << "two calls, two files";
    EXPECT_EQ(sa.st_size, 0);
    // The file had no permission bits at all while it had a name.
    EXPECT_EQ(sa.st_mode & 07777, 0u);

    const char text[] = "content";
    // sizeof text includes the NUL, so the 8 bytes read back compare as a C string.
    ASSERT_EQ(write(a, text, sizeof text), static_cast<ssize_t>(sizeof text));
    ASSERT_EQ(lseek(a, 0, SEEK_SET), 0);
    char back[sizeof text] = {};
    EXPECT_EQ(read(a, back, sizeof back), static_cast<ssize_t>(sizeof text));
    EXPECT_STREQ(back, text);
    struct stat after;
    ASSERT_EQ(fstat(b, &after), 0);
    // Writing to a changed only a's size; b still reads as empty.
    EXPECT_EQ(after.st_size, 0) << "the two files share nothing";

    close(a);
    close(b);
    EXPECT_EQ(testutil::open_fds(), fds_before);
}

// Runs mktmpfile_in in a child with a known mask; the child checks that
// the call failed and left the mask and errno as they should be.
testutil::ChildResult make_in_child(std::string dir, int expected_errno) {
    // A child is used because umask is process-wide and the warn line must land on a stderr
    // captured in r.err.
    return run_in_child([dir, expected_errno] {
        log_open(1);
        umask(022);
        errno = 0;
        int fd = mktmpfile_in(dir.c_str());
        // Saved before the checks, whose own calls may change errno.
        int saved = errno;
        CHILD_CHECK_EQ(fd, -1);
        // umask(0) returns the previous mask, so this proves mktmpfile_in put 022 back after
        // failing.
        CHILD_CHECK_EQ(umask(0), mode_t{022});
        CHILD_CHECK_EQ(saved, expected_errno);
        return 0;
    });
}

TEST(Ids, MissingDirectoryIsReportedAndLeavesTheMaskAlone) {
    auto r = make_in_child("/nonexistent-memq-dir", ENOENT);
    EXPECT_TRUE(testutil::child_passed(r));
    const std::string head =
        log_prefix(r.pid) +
        "warn: queue-api: cannot create temporary file \"/nonexistent-memq-dir/mavid.";
    // The random part of the name is 10 characters; the 2 are the closing quote and the newline.
    ASSERT_EQ(r.err.size(), head.size() + 10 + 2) << r.err;
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_EQ(r.err.substr(head.size() + 10), "\"\n");
    const std::string name = r.err.substr(head.size(), 10);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), isalnum)) << name;
}

// A file that keeps its name is not the nameless file callers are promised,
// and content written into it would stay on disk.
TEST(Ids, ANameThatCannotBeRemovedFailsTheFileAndIsReported) {
    testutil::TempDir dir("memq-ids");
    ASSERT_FALSE(dir.path().empty());
    auto r = run_in_child([&] {
        log_open(1);
#ifdef SYS_unlink
        // Both calls are failed since the C library may remove a name with either; where filtering
        // is not possible the child exits 77 and the parent skips.
        if (!testutil::fail_syscall(SYS_unlink, EACCES)) {
            return 77;
        }
#endif
        if (!testutil::fail_syscall(SYS_unlinkat, EACCES)) {
            return 77;
        }
        auto before = testutil::open_fds();
        errno = 0;
        int fd = mktmpfile_in(dir.path().c_str());
        int err = errno;
        CHILD_CHECK_EQ(fd, -1);
        CHILD_CHECK_EQ(err, EACCES);
        // The descriptor of the file that kept its name must have been closed on the failure.
        CHILD_CHECK_EQ(testutil::open_fds(), before);
        return 0;
    });
    if (r.exit_code() == 77) {
        GTEST_SKIP() << "system calls cannot be filtered here";
    }
    EXPECT_TRUE(testutil::child_passed(r));
    const std::string head =
        log_prefix(r.pid) + "warn: queue-api: unlink: \"" + dir.path() + "/mavid.";
    const std::string tail = std::string("\": ") + strerror(EACCES) + "\n";
    ASSERT_EQ(r.err.size(), head.size() + 10 + tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_EQ(r.err.substr(head.size() + 10), tail);
    // The one entry is the name that could not be removed.
    EXPECT_EQ(dir_entries(dir.path()).size(), 1u) << "the file it could not remove";
}

// libbsd is linked for what the system library lacks; what the system
// library has, the random draws among them where the build found them
// there, must come from it.
TEST(Ids, TheBackendTakesFromLibbsdOnlyWhatTheSystemLibraryLacks) {
    // Lists the dynamic symbols the backend binary takes from elsewhere; those versioned @LIBBSD_
    // are the ones libbsd supplies.
    std::string command = "nm -D --undefined-only '" + std::string(MEMQ_BINARY) + "' 2>/dev/null";
    FILE *nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::string out = testutil::read_all(fileno(nm));
    int status = pclose(nm);
    if (status != 0 || out.empty()) {
        GTEST_SKIP() << "nm cannot list the backend's symbols here";
    }
    std::vector<std::string> from_libbsd;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        size_t at = line.find("@LIBBSD_");
        if (at != std::string::npos) {
            // The symbol is the last space-separated word before its @LIBBSD_ tag.
            size_t start = line.rfind(' ', at) + 1;
            from_libbsd.push_back(line.substr(start, at - start));
        }
    }
    // Sorted so the comparison ignores nm's order; "arc4random_uniform" sorts before both "strl"
    // names, hence the insert at the front.
    std::sort(from_libbsd.begin(), from_libbsd.end());
    std::vector<std::string> expected{"strlcat", "strlcpy"};
    if (MEMQ_RANDOM_FROM_LIBBSD) {
        expected.insert(expected.begin(), "arc4random_uniform");
    }
    EXPECT_EQ(from_libbsd, expected) << out;
}

TEST(Ids, DirectoryTooLongForThePathBuffer) {
    // "/mavid.XXXXXXXXXX" adds 17 characters; with the NUL, 1006 fits.
    // Components stay short, so that the only fault of the longer one is
    // its total length.
    std::string fits = "/nonexistent";
    // From 12 characters the loop adds "/" and 200 'd's, giving 213, 414, 615, 816, then "/" and
    // 189 'd's, landing exactly on 1006.
    while (fits.size() < 1006) {
        size_t room = 1006 - fits.size() - 1;
        fits += '/';
        fits.append(std::min<size_t>(200, room), 'd');
    }
    std::string too_long = fits + "d";
    ASSERT_EQ(fits.size(), 1006u);

    // Too long is refused before any system call, so errno must stay 0.
    auto r = make_in_child(too_long, 0);
    EXPECT_TRUE(testutil::child_passed(r));
    EXPECT_EQ(r.err,
              log_prefix(r.pid) + "warn: queue-api: tempdir too large \"" + too_long + "\"\n");

    // A directory that fits gets as far as creating the file, which fails only because the first
    // component does not exist.
    r = make_in_child(fits, ENOENT);
    EXPECT_TRUE(testutil::child_passed(r));
    EXPECT_NE(r.err.find("cannot create temporary file \"" + fits + "/mavid."), std::string::npos)
        << r.err;
}

TEST(Ids, FixedDirectoryLiesUnderTheChangedRoot) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "needs root to change the root directory";
    }
    testutil::TempDir root("memq-ids");
    ASSERT_FALSE(root.path().empty());
    ASSERT_EQ(mkdir((root.path() + "/temporary").c_str(), 0700), 0);

    auto r = run_in_child([&] {
        log_open(1);
        CHILD_CHECK_SYS(chroot(root.path().c_str()));
        CHILD_CHECK_SYS(chdir("/"));
        // mktmpfile uses the fixed directory "/temporary", resolved inside the changed root.
        int fd = mktmpfile();
        CHILD_CHECK_NE(fd, -1);
        close(fd);
        // With the directory gone the second call fails, and its warn line names the fixed path,
        // not the host's.
        CHILD_CHECK_SYS(rmdir("/temporary"));
        CHILD_CHECK_EQ(mktmpfile(), -1);
        return 0;
    });
    EXPECT_TRUE(testutil::child_passed(r));
    EXPECT_NE(r.err.find("cannot create temporary file \"/temporary/mavid."), std::string::npos)
        << r.err;
    // The file was nameless and its directory removed, so nothing is left under the root.
    EXPECT_TRUE(dir_entries(root.path()).empty());
}

}  // namespace
