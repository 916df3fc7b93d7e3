/*
 * Tests that the queue API confines itself before it serves anything: a changed root directory, an
 * optional switch to an account, and an end of the process when either step fails. The success
 * cases start a forked LoopRun whose setup callback configures confinement. Once a HELLO is
 * answered, they compare the child's /proc entries with the expected root and ids. The failure
 * cases run queue_api_run directly in a child whose descriptor 0 holds a HELLO written beforehand,
 * so finding that request still unread shows nothing was read.
 */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "common/own_end.h"
#include "common/proc_status.h"
#include "common/root.h"
#include "common/sanitizer.h"
#include "common/temp_dir.h"
#include "frame/loop_harness.h"
#include "frame/queue_api.h"
#include "frame/queue_proto.h"
#include "log/log.h"

namespace {

using testutil::log_prefix;

// The child is checked while still running, right after its answer, and then checked again as it
// exits.
TEST(Confine, ServesFromTheRootDirectoryAsTheAccount) {
    passwd *pw = getpwnam("nobody");
    if (!testutil::have_root() || pw == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(pw->pw_gid);
    testutil::TempDir root("memq-confine");
    ASSERT_FALSE(root.path().empty());

    looptest::LoopRun child(
        queue_handler_table{},
        [&] {
            queue_api_set_root_dir(root.path().c_str());
            queue_api_run_as("nobody");
        },
        looptest::LoopRun::forked);
    // The loop answers only once confinement is complete.
    std::optional<peer::Reply> r = child.request(QUEUE_HELLO, looptest::u32(QUEUE_API_VERSION));
    ASSERT_TRUE(r);

    // readlink writes no terminating nul, so the zeroed buffer and the length minus one keep the
    // result a valid string.
    char link[PATH_MAX] = {};
    std::string proc = "/proc/" + std::to_string(child.pid());
    ASSERT_GT(readlink((proc + "/root").c_str(), link, sizeof link - 1), 0);
    EXPECT_EQ(std::string(link), root.path());
    // The Uid line lists the real, effective, saved and filesystem ids separated by tabs, and all
    // four must be the account's.
    EXPECT_EQ(testutil::status_field(child.pid(), "Uid"),
              uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(testutil::status_field(child.pid(), "Gid"),
              gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // Only the account's primary group remains, with the space the kernel writes after each group.
    EXPECT_EQ(testutil::status_field(child.pid(), "Groups"), gid + " ");

    std::string line_prefix = child.line_prefix();
    // Under a sanitizer the child logs the filter notice before anything else.
    std::string notice =
        testutil::SANITIZED ? line_prefix + testutil::FILTER_NOTICE + "\n" : std::string();
    testutil::ChildResult e = child.wait_exit();
    EXPECT_EQ(e.exit_code(), 0);
    // The child exits cleanly when the test's end of the channel closes, with exactly one warning.
    EXPECT_EQ(e.err, notice + line_prefix + "warn: queue-api: pipe closed\n");
}

TEST(Confine, RootDirectoryWithoutAccountKeepsTheIds) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "needs root to change the root directory";
    }
    testutil::TempDir root("memq-confine");
    ASSERT_FALSE(root.path().empty());
    // These are taken from the test process because the forked child inherits them and, with no
    // account named, must keep them.
    const std::string uids = testutil::status_field(getpid(), "Uid");
    const std::string groups = testutil::status_field(getpid(), "Groups");

    looptest::LoopRun child(
        queue_handler_table{}, [&] { queue_api_set_root_dir(root.path().c_str()); },
        looptest::LoopRun::forked);
    ASSERT_TRUE(child.request(QUEUE_HELLO, looptest::u32(QUEUE_API_VERSION)));
    char link[PATH_MAX] = {};
    ASSERT_GT(
        readlink(("/proc/" + std::to_string(child.pid()) + "/root").c_str(), link, sizeof link - 1),
        0);
    EXPECT_EQ(std::string(link), root.path());
    EXPECT_EQ(testutil::status_field(child.pid(), "Uid"), uids);
    EXPECT_EQ(testutil::status_field(child.pid(), "Groups"), groups);
    EXPECT_EQ(child.wait_exit().exit_code(), 0);
}

// A null root_dir clears any root directory, and a null account asks for no switch.
struct FailedStart {
    const char *name;
    const char *root_dir;
    const char *account;
    bool drop_to_nobody_first;
    std::string line_start;  // the cause line up to the error text, or all of it
};

// Each failure ends the process before descriptor 0 is read: a request
// written beforehand is still waiting in the socket afterwards.
TEST(Confine, FailedStepEndsTheProcessBeforeAnythingIsRead) {
    // The second case also names a missing root, yet expects the lookup error, so the account is
    // looked up before chroot is tried.
    const std::vector<FailedStart> cases = {
        {"unknown account", nullptr, "memq-no-such-account", false,
         "queue-api: getpwnam: \"memq-no-such-account\": no such account\n"},
        {"unknown account, lookup before chroot", "/nonexistent-memq-root", "memq-no-such-account",
         false, "queue-api: getpwnam: \"memq-no-such-account\": no such account\n"},
        {"missing root directory", "/nonexistent-memq-root", nullptr, false, "queue-api: chroot: "},
        {"ids that cannot be changed", nullptr, "root", true,
         "queue-api: cannot drop privileges: "},
    };
    // Compared after the loop to show each case closes both socket ends.
    auto fds_before = testutil::open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        looptest::Bytes hello = wire::frame(QUEUE_HELLO, looptest::u32(QUEUE_API_VERSION));
        // The request is queued before the child exists, so any read by the child would consume
        // it.
        ASSERT_TRUE(looptest::send_bytes(sv[0], hello));

        auto r = testutil::run_in_child([&]() -> int {
            dup2(sv[1], 0);
            close(sv[0]);
            log_open(1);
            // Dropping to 65534 makes the switch to root fail. Without root, the process already
            // lacks the privilege.
            if (c.drop_to_nobody_first && geteuid() == 0) {
                CHILD_CHECK_SYS(setgroups(0, nullptr));
                CHILD_CHECK_SYS(setresgid(65534, 65534, 65534));
                CHILD_CHECK_SYS(setresuid(65534, 65534, 65534));
            }
            if (c.root_dir != nullptr) {
                queue_api_set_root_dir(c.root_dir);
            } else {
                queue_api_clear_root_dir();
            }
            queue_api_run_as(c.account);
            queue_api_run();
            CHILD_FAIL("queue_api_run() returned; the failed step should have ended the process");
        });
        EXPECT_EQ(r.exit_code(), 1) << r.err;
        std::string p = log_prefix(r.pid);
        std::string fatal = p + "fatal: queue-api: exiting\n";
        std::string notice = testutil::own_end_line(p);
        // A find at position 0 is a prefix check: the optional notice, then the cause line up to
        // its error text.
        EXPECT_EQ(r.err.rfind(notice + p + c.line_start, 0), 0u) << r.err;
        ASSERT_GE(r.err.size(), fatal.size());
        EXPECT_EQ(r.err.substr(r.err.size() - fatal.size()), fatal);
        // Only the cause and fatal lines are logged, plus the notice when there is one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), notice.empty() ? 2 : 3) << r.err;

        // One spare byte would reveal extra data. MSG_DONTWAIT keeps an empty socket from blocking
        // the test.
        looptest::Bytes waiting(hello.size() + 1);
        EXPECT_EQ(recv(sv[1], waiting.data(), waiting.size(), MSG_DONTWAIT),
                  static_cast<ssize_t>(hello.size()));
        waiting.resize(hello.size());
        EXPECT_EQ(waiting, hello);
        close(sv[0]);
        close(sv[1]);
    }
    EXPECT_EQ(testutil::open_fds(), fds_before);
}

TEST(Confine, MissingRootDirectoryNamesTheCause) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "without root, chroot fails for lack of permission instead";
    }
    auto r = testutil::run_in_child([]() -> int {
        // Descriptor 0 is the channel, as the backend's start-up makes sure.
        int sv[2];
        // The child builds its own channel, since only descriptor 0 matters to the loop.
        CHILD_CHECK_SYS(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        CHILD_CHECK_SYS(dup2(sv[1], STDIN_FILENO));
        log_open(1);
        queue_api_set_root_dir("/nonexistent-memq-root");
        queue_api_run_as(nullptr);
        queue_api_run();
        CHILD_FAIL("queue_api_run() returned; the failed chroot should have ended the process");
    });
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    // The whole error output is fixed: notice, the chroot cause with ENOENT, then the fatal line.
    EXPECT_EQ(r.err, testutil::own_end_line(log_prefix(r.pid)) + log_prefix(r.pid) +
                         "queue-api: chroot: " + strerror(ENOENT) + "\n" + log_prefix(r.pid) +
                         "fatal: queue-api: exiting\n");
}

}  // namespace
