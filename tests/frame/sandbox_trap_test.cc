// The filter built to name what it refuses (MEMQ_SANDBOX_TRAP): a call the
// list lacks still fails with EACCES, and the log says which it was, so
// that a maintainer finds the call a new system library makes without
// tracing the backend.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "frame/sandbox.h"

namespace {

constexpr int NO_FILTER_HERE = 77;

TEST(SandboxTrap, ARefusedCallIsNamedAndStillFails) {
    if (const char *why = sandbox_left_out()) {
        GTEST_SKIP() << "the backend leaves its system-call filter out here: " << why;
    }
    testutil::ChildResult r = testutil::run_in_child([] {
        mode_t mask = umask(0);
        umask(mask);
        if (sandbox_load({0, STDERR_FILENO, 7077, mask, getpid()}) != 0) {
            return NO_FILTER_HERE;
        }
        errno = 0;
        CHILD_CHECK_EQ(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0), -1);
        CHILD_CHECK_EQ(errno, EACCES);
        CHILD_CHECK_EQ(syscall(SYS_fchmodat, AT_FDCWD, "/", 0777, 0), -1);
        CHILD_CHECK_EQ(errno, EACCES);
        // What the list allows goes on as before.
        CHILD_CHECK_EQ(syscall(SYS_getpid), getpid());
        return 0;
    });
    if (r.exit_code() == NO_FILTER_HERE) {
        GTEST_SKIP() << "no filter can be loaded here";
    }
    ASSERT_TRUE(testutil::child_passed(r));
    std::string prefix = testutil::log_prefix(r.pid);
    EXPECT_EQ(r.err, prefix + "warn: queue-api: system call refused: socket (" +
                         std::to_string(SYS_socket) + ")\n" + prefix +
                         "warn: queue-api: system call refused: fchmodat (" +
                         std::to_string(SYS_fchmodat) + ")\n");
}

}  // namespace
