#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "common/leak_check.h"
#include "common/local_socket.h"
#include "common/root.h"
#include "common/sanitizer.h"
#include "frame/queue_api.h"

namespace {

// Runs the built backend with args, descriptor 0 on a socketpair whose other
// end is closed at once, and captures its stderr.
testutil::ChildResult run_memq(std::vector<std::string> args) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return {};
    }
    // With the peer's end closed the backend, once it serves, sees the
    // channel end at its first read instead of waiting for requests.
    close(sv[0]);
    auto r = testutil::run_in_child([&]() -> int {
        dup2(sv[1], 0);
        close(sv[1]);
        // The backend's leak check is not this test's subject.
        testutil::LeakCheckOff for_the_backend;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(MEMQ_BINARY));
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(MEMQ_BINARY, argv.data());
        CHILD_FAIL("execv %s: %s", MEMQ_BINARY, strerror(errno));
    });
    close(sv[1]);
    return r;
}

// Runs the built backend with descriptor 0 made by make_stdin in the child
// (which returns false when it cannot make it), and captures its stderr.
testutil::ChildResult run_memq_on(const std::function<bool()> &make_stdin) {
    return testutil::run_in_child([&]() -> int {
        CHILD_CHECK(make_stdin());
        testutil::LeakCheckOff for_the_backend;
        execl(MEMQ_BINARY, MEMQ_BINARY, static_cast<char *>(nullptr));
        CHILD_FAIL("execl %s: %s", MEMQ_BINARY, strerror(errno));
    });
}

// Puts fd on descriptor 0 and closes it; false when fd is -1.
bool as_stdin(int fd) {
    if (fd == -1 || dup2(fd, STDIN_FILENO) == -1) {
        return false;
    }
    if (fd != STDIN_FILENO) {
        close(fd);
    }
    return true;
}

// Started by hand, the backend has no queue process to serve: whatever
// descriptor 0 is instead of a connected local stream socket, it says what
// it is in one line and exits 1 before it looks for its account, changes
// root or reads anything.
TEST(Startup, ADescriptor0ThatIsNoChannelIsFatalAndNamed) {
    struct Case {
        const char *is;
        std::function<bool()> make;
    };
    const Case cases[] = {
        {"closed", [] { return close(STDIN_FILENO) == 0; }},
        {"/dev/null", [] { return as_stdin(open("/dev/null", O_RDONLY)); }},
        {"a terminal",
         [] {
             int leader = posix_openpt(O_RDWR | O_NOCTTY);
             if (leader == -1 || grantpt(leader) != 0 || unlockpt(leader) != 0) {
                 return false;
             }
             return as_stdin(open(ptsname(leader), O_RDWR | O_NOCTTY));
         }},
        {"a regular file", [] { return as_stdin(open(MEMQ_BINARY, O_RDONLY)); }},
        {"a directory", [] { return as_stdin(open("/", O_RDONLY | O_DIRECTORY)); }},
        {"a pipe or FIFO",
         [] {
             int p[2];
             return pipe(p) == 0 && as_stdin(p[0]);
         }},
        {"a socket that is not a local one",
         [] { return as_stdin(socket(AF_INET, SOCK_STREAM, 0)); }},
        {"a local socket that is not a stream socket",
         [] {
             int sv[2];
             return socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0 && as_stdin(sv[1]);
         }},
        {"a local stream socket that is not connected",
         [] { return as_stdin(socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"a listening socket", [] { return as_stdin(testutil::listening_local_socket()); }},
    };
    for (const Case &c : cases) {
        auto r = run_memq_on(c.make);
        EXPECT_EQ(r.exit_code(), 1) << c.is << ": " << r.err;
        EXPECT_EQ(r.err, testutil::log_prefix(r.pid, "memq") + "fatal: descriptor 0 is " + c.is +
                             ", not a connected local stream socket: memq is started by the mail "
                             "server's queue process (see memq(8))\n");
    }
}

// A closed standard descriptor that cannot be filled would be taken by the
// next descriptor the backend opens: without /dev/null the backend says so
// and does not start.
TEST(Startup, AClosedStandardDescriptorWithoutDevNullIsFatal) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "needs root to hide /dev/null in a mount namespace of its own";
    }
    auto r = run_memq_on([] {
        int sv[2];
        return socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && as_stdin(sv[1]) &&
               unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("memq-test", "/dev", "tmpfs", 0, nullptr) == 0 && close(STDOUT_FILENO) == 0;
    });
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    std::string prefix = testutil::log_prefix(r.pid, "memq");
    EXPECT_EQ(r.err, prefix + "cannot open /dev/null for a closed standard descriptor: " +
                         strerror(ENOENT) + "\n" + prefix + "fatal: exiting\n");
}

// The system library's diagnostic names the option, a line says where to
// look, and the fatal line ends it.
TEST(Startup, AnyOptionIsFatalAfterGetoptsDiagnostic) {
    struct Case {
        const char *option;
        std::string diagnostic;
    };
    const Case cases[] = {
        {"-v", "invalid option -- 'v'"},
        {"-x", "invalid option -- 'x'"},
        {"--help", "unrecognized option '--help'"},
        {"--verbose", "unrecognized option '--verbose'"},
    };
    for (const Case &c : cases) {
        auto r = run_memq({c.option});
        EXPECT_EQ(r.exit_code(), 1) << c.option;
        std::string prefix = testutil::log_prefix(r.pid, "memq");
        EXPECT_EQ(r.err, std::string(MEMQ_BINARY) + ": " + c.diagnostic + "\n" + prefix +
                             "memq takes no options: the mail server's queue process starts it "
                             "(see memq(8)); memq-peer(1) runs it by hand\n" +
                             prefix + "fatal: bad option\n");
    }
}

TEST(Startup, ParsingStopsAtFirstOperandOrDoubleDash) {
    for (auto args : {std::vector<std::string>{"extra", "-x"}, {"--"}, {"--", "-v"}}) {
        auto r = run_memq(args);
        EXPECT_EQ(r.err.find("bad option"), std::string::npos) << args[0] << ": " << r.err;
    }
}

TEST(Startup, ServesUntilThePeerClosesAndExitsNormally) {
    std::string why = testutil::prepare_defaults();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    for (auto args : {std::vector<std::string>{}, {"extra", "-x"}}) {
        auto r = run_memq(args);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::string prefix = testutil::log_prefix(r.pid, "memq");
        std::string notice = testutil::SANITIZED ? prefix + testutil::FILTER_NOTICE + "\n" : "";
        EXPECT_EQ(r.err, notice + prefix + "warn: queue-api: pipe closed\n");
    }
}

int finish_a() {
    return 7;
}
int finish_b() {
    return 8;
}
int remove_a(uint32_t) {
    return 1;
}

TEST(Startup, SettersReplaceAndNullEmpties) {
    queue_api_set_finish(finish_a);
    queue_api_set_finish(finish_b);
    EXPECT_EQ(queue_handlers.finish, &finish_b);
    queue_api_set_finish(nullptr);
    EXPECT_EQ(queue_handlers.finish, nullptr);

    queue_api_set_message_remove(remove_a);
    EXPECT_EQ(queue_handlers.message_remove, &remove_a);
    queue_api_set_message_remove(nullptr);
    EXPECT_EQ(queue_handlers.message_remove, nullptr);
}

}  // namespace
