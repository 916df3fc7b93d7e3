// The built backend where its surroundings turn against it: a descriptor
// table that runs short, a sandbox without network sockets, a standard
// error that breaks. None of them may end the service, since the queue
// would go with it.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend.h"
#include "common/bytes.h"
#include "common/child.h"
#include "common/child_check.h"
#include "common/sanitizer.h"
#include "frame/ids.h"
#include "frame/queue_proto.h"
#include "frame/sandbox.h"
#include "peer/backend.h"
#include "peer/feeder.h"
#include "peer/reply.h"
#include "peer/requests.h"
#include "peer/wire.h"
#include "util/unique.h"

namespace {

using testutil::bytes_of;
using wire::Bytes;

size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The real user or group id of process pid ("Uid" or "Gid"), or -1.
long proc_id(pid_t pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Sets the soft descriptor limit of process pid, keeping the hard one. It
// is set from a child that takes the process's own ids, which needs no
// privilege that a container may have taken from root.
bool limit_descriptors(pid_t pid, rlim_t soft) {
    long uid = proc_id(pid, "Uid");
    long gid = proc_id(pid, "Gid");
    if (uid < 0 || gid < 0) {
        return false;
    }
    testutil::ChildResult r = testutil::run_in_child([&] {
        gid_t g = static_cast<gid_t>(gid);
        uid_t u = static_cast<uid_t>(uid);
        CHILD_CHECK_SYS(setgroups(1, &g));
        CHILD_CHECK_SYS(setresgid(g, g, g));
        CHILD_CHECK_SYS(setresuid(u, u, u));
        rlimit now;
        CHILD_CHECK_SYS(prlimit(pid, RLIMIT_NOFILE, nullptr, &now));
        rlimit lim{soft, now.rlim_max};
        CHILD_CHECK_SYS(prlimit(pid, RLIMIT_NOFILE, &lim, nullptr));
        return 0;
    });
    ::testing::AssertionResult passed = testutil::child_passed(r);
    EXPECT_TRUE(passed);
    return static_cast<bool>(passed);
}

class Surroundings : public testutil::BackendTest {
  protected:
    // Ends the backend and checks that it ended as it should: status 0,
    // its last line the one of a peer that closed.
    static void expect_normal_end(peer::Backend &b) {
        int status = b.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << b.log();
        std::vector<std::string> lines = b.messages(b.log());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "warn: queue-api: pipe closed");
    }
};

// The value of one "Name:\t..." line of /proc/PID/status, or of the line
// of /proc/PID/limits that starts with name, its blanks folded.
std::string proc_line(pid_t pid, const std::string &file, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) {
            std::string value;
            for (char c : line.substr(name.size())) {
                if (c == ':' && value.empty()) {
                    continue;
                }
                if (c != ' ' && c != '\t') {
                    value += c;
                } else if (!value.empty() && value.back() != ' ') {
                    value += ' ';
                }
            }
            if (!value.empty() && value.back() == ' ') {
                value.pop_back();
            }
            return value;
        }
    }
    return "";
}

// Starts the built backend with its standard error on err_fd, which stays
// the caller's, under wrapper when one is given. As for every backend the
// tests start, an instrumented one runs without its leak check, which it
// cannot run under its changed root.
bool start_logging_to(peer::Backend &b, int err_fd, std::vector<std::string> wrapper = {}) {
    peer::BackendOptions options;
    options.wrapper = std::move(wrapper);
    options.err_fd = err_fd;
    options.leak_check = false;
    return b.start(MEMQ_BINARY, options);
}

// A session of every kind of request inside whatever surrounds the
// backend. One content is passed ahead of its store, as a peer may: the
// read that brings the store then asks the descriptor table for room.
void serve_a_session(peer::Backend &b) {
    const Bytes content = wire::pattern(20000, 7);
    uint32_t msgid = peer::message_new(b.peer());
    ASSERT_NE(msgid, 0u);
    EXPECT_EQ(peer::message_store(b.peer(), msgid, content), 1);
    uint64_t evpid = peer::envelope_new(b.peer(), msgid, bytes_of("to=a@example.org"));
    ASSERT_NE(evpid, 0u);
    EXPECT_EQ(peer::envelope_read(b.peer(), evpid), bytes_of("to=a@example.org"));
    EXPECT_EQ(peer::message_content(b.peer(), msgid), content);

    const Bytes ahead = wire::pattern(5000, 8);
    unique_fd ahead_fd(peer::content_fd(ahead));
    ASSERT_NE(ahead_fd.get(), -1);
    const Bytes hello = wire::frame(QUEUE_HELLO, wire::u32(QUEUE_API_VERSION));
    ASSERT_TRUE(wire::send_all(b.peer().socket(), hello, std::array{ahead_fd.get()}));
    peer::Reply greeted;
    ASSERT_TRUE(b.peer().receive(greeted)) << b.log();
    ASSERT_TRUE(wire::send_all(b.peer().socket(),
                               wire::frame(QUEUE_MESSAGE_STORE, wire::u32(msgid), wire::FLAG_FD)));
    peer::Reply stored;
    ASSERT_TRUE(b.peer().receive(stored)) << b.log();
    EXPECT_EQ(peer::decode_reply(QUEUE_MESSAGE_STORE, stored).result, 1) << b.log();
    EXPECT_EQ(peer::message_content(b.peer(), msgid), ahead);
    EXPECT_EQ(peer::envelope_remove(b.peer(), evpid), 1);
}

// Stores, envelopes and opens need no socket but the one the backend is
// given, so a sandbox that refuses every network socket changes nothing.
TEST_F(Surroundings, ASandboxWithoutNetworkSocketsServesAWholeSession) {
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {MEMQ_SANDBOX_EXEC, "no-inet"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp:"), "2")
        << "the backend runs outside the sandbox";
    serve_a_session(b);
    expect_normal_end(b);
    EXPECT_EQ(b.messages(b.log()), (std::vector<std::string>{"warn: queue-api: pipe closed"}));
}

// The system library's own fatal error inside the confined backend (here:
// no entropy for an id) ends it as the library means to, by SIGABRT after
// its message in the log, not by a silent fault.
TEST_F(Surroundings, TheSystemLibrarysFatalErrorEndsTheBackendWithItsMessage) {
    if (MEMQ_RANDOM_FROM_LIBBSD) {
        GTEST_SKIP() << "ids are drawn with libbsd, which falls back to other sources";
    }
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {MEMQ_SANDBOX_EXEC, "no-random"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    EXPECT_FALSE(b.peer().call(QUEUE_MESSAGE_NEW, {})) << "a msgid was drawn without entropy";
    int status = b.stop();
    ASSERT_TRUE(WIFSIGNALED(status)) << peer::describe_end(status) << "\n" << b.log();
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << peer::describe_end(status);
    EXPECT_EQ(b.messages(b.log()),
              std::vector<std::string>{"Fatal glibc error: cannot get entropy for arc4random"});
}

// Where only local sockets may be made, the kernel cannot be asked which
// socket is the peer's end of the channel: the backend says so in one line
// before it serves, and serves everything as usual.
TEST_F(Surroundings, OnlyLocalSocketsCostTheOwnEndCheckAndOneLine) {
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {MEMQ_SANDBOX_EXEC, "local-only"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    serve_a_session(b);
    expect_normal_end(b);
    EXPECT_EQ(b.messages(b.log()),
              (std::vector<std::string>{
                  std::string("warn: queue-api: peer's end unknown: ") + strerror(EAFNOSUPPORT),
                  "warn: queue-api: pipe closed"}));
}

// Serving, the backend can make no call beyond those its requests need
// and leaves no core file, whatever core limit it was started with. Where
// its own runtime would break under the filter (a build with sanitizers),
// it leaves the filter out and says so.
TEST_F(Surroundings, AServingBackendIsContained) {
    if (access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "/usr/bin/prlimit is not here";
    }
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {"/usr/bin/prlimit", "--core=unlimited"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    EXPECT_EQ(proc_line(b.pid(), "limits", "Max core file size"), "0 0 bytes");
    // The files of a process that may not dump belong to root.
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(b.pid()) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(proc_line(b.pid(), "status", "Uid:").rfind("0 ", 0), 0u) << "it runs as root";
    EXPECT_EQ(b.filter_notice(), testutil::FILTER_NOTICE);
    if (testutil::SANITIZED) {
        EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp:"), "0");
    } else {
        EXPECT_EQ(proc_line(b.pid(), "limits", "Max processes"), "0 0 processes");
        EXPECT_EQ(proc_line(b.pid(), "status", "NoNewPrivs:"), "1");
        EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp:"), "2");
        EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp_filters:"), "1");
    }
    serve_a_session(b);
    expect_normal_end(b);
}

// The filter the serving backend has loaded, read back from the kernel, is
// the one sandbox_build() writes for it, instruction for instruction: what
// the filter's own tests show of the built program holds of the loaded one.
TEST_F(Surroundings, TheLoadedFilterIsTheOneBuilt) {
    if (const char *why = sandbox_left_out()) {
        GTEST_SKIP() << "the backend leaves its system-call filter out here: " << why;
    }
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    ASSERT_EQ(b.filter_notice(), "") << "no filter was loaded";

    // Reading a filter back takes a stopped tracee and CAP_SYS_ADMIN.
    ASSERT_EQ(ptrace(PTRACE_ATTACH, b.pid(), nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(b.pid(), &status, __WALL), b.pid());
    sock_filter loaded[SANDBOX_ROOM];
    // Its length first, so that a longer filter cannot overrun the room.
    errno = 0;
    long count = ptrace(PTRACE_SECCOMP_GET_FILTER, b.pid(), 0L, nullptr);
    if (count > 0 && count <= static_cast<long>(SANDBOX_ROOM)) {
        count = ptrace(PTRACE_SECCOMP_GET_FILTER, b.pid(), 0L, loaded);
    }
    int err = errno;
    ptrace(PTRACE_DETACH, b.pid(), nullptr, nullptr);
    ASSERT_LE(count, static_cast<long>(SANDBOX_ROOM));
    ASSERT_GT(count, 0) << "PTRACE_SECCOMP_GET_FILTER: " << strerror(err);

    mode_t mask = umask(0);
    umask(mask);
    sock_filter built[SANDBOX_ROOM];
    size_t length =
        sandbox_build({0, STDERR_FILENO, MKTMPFILE_UMASK, mask, b.pid()}, built, SANDBOX_ROOM);
    ASSERT_EQ(static_cast<size_t>(count), length);
    for (size_t i = 0; i < length; i++) {
        EXPECT_TRUE(loaded[i].code == built[i].code && loaded[i].jt == built[i].jt &&
                    loaded[i].jf == built[i].jf && loaded[i].k == built[i].k)
            << "instruction " << i;
    }
    serve_a_session(b);
    expect_normal_end(b);
}

// A profile that refuses seccomp(2) and allows prctl() still sees the
// backend's filter loaded, silently.
TEST_F(Surroundings, AProfileThatRefusesOnlyTheNewerCallStillGetsTheFilter) {
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {MEMQ_SANDBOX_EXEC, "no-seccomp-call"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    EXPECT_EQ(b.filter_notice(), testutil::FILTER_NOTICE);
    if (!testutil::SANITIZED) {
        EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp_filters:"), "2")
            << "the profile's and the backend's";
    }
    serve_a_session(b);
    expect_normal_end(b);
    EXPECT_EQ(b.messages(b.log()), (std::vector<std::string>{"warn: queue-api: pipe closed"}));
}

// A container may forbid a filter of the backend's own. The queue is worth
// more than the containment: one line says so, and everything is served.
TEST_F(Surroundings, AFilterThatForbidsOneMoreCostsOneLineAndNothingElse) {
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b, {MEMQ_SANDBOX_EXEC, "no-filters"}));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    if (testutil::SANITIZED) {
        EXPECT_EQ(b.filter_notice(), testutil::FILTER_NOTICE);
    } else {
        EXPECT_EQ(
            b.filter_notice(),
            std::string("warn: queue-api: system-call filter not loaded: ") + strerror(EPERM));
        EXPECT_EQ(proc_line(b.pid(), "status", "Seccomp_filters:"), "1") << "the container's alone";
    }
    serve_a_session(b);
    expect_normal_end(b);
    EXPECT_EQ(b.messages(b.log()), (std::vector<std::string>{"warn: queue-api: pipe closed"}));
}

// Under a limit that leaves the backend three free slots, a flood of
// descriptors that no message claims is shed, oldest first, and everything
// else goes on. Under a limit that leaves none, what needs no descriptor is
// still served, what needs one fails as it would for any other reason, and
// once the limit is raised again all of it works, with nothing lost.
TEST_F(Surroundings, ADescriptorShortageNeverEndsTheService) {
    peer::Backend b;
    ASSERT_TRUE(testutil::start_backend(b));
    ASSERT_TRUE(peer::hello(b.peer())) << b.log();
    const Bytes before = bytes_of("stored before the shortage");
    uint32_t first = peer::message_new(b.peer());
    ASSERT_EQ(peer::message_store(b.peer(), first, before), 1);
    ASSERT_NE(peer::envelope_new(b.peer(), first, bytes_of("e")), 0u);

    int held = b.fd_count();
    ASSERT_GE(held, 3);
    rlimit original;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0) << "the backend's, inherited from here";
    ASSERT_TRUE(limit_descriptors(b.pid(), static_cast<rlim_t>(held) + 3));

    const int strays = 1000;
    const Bytes hello = wire::frame(QUEUE_HELLO, wire::u32(QUEUE_API_VERSION));
    int stray[2];
    ASSERT_EQ(pipe(stray), 0);
    for (int i = 0; i < strays; i++) {
        ASSERT_TRUE(wire::send_all(b.peer().socket(), hello, std::array{stray[0]}));
        peer::Reply r;
        ASSERT_TRUE(b.peer().receive(r)) << "greeting " << i << "\n" << b.log();
    }
    close(stray[0]);
    close(stray[1]);
    // Those still waiting are claimed by greetings that ask for a
    // descriptor and bring none; the backend closes them unused.
    int waiting = b.fd_count() - held;
    ASSERT_GE(waiting, 0);
    ASSERT_LE(waiting, 2);
    const Bytes claiming = wire::frame(QUEUE_HELLO, wire::u32(QUEUE_API_VERSION), wire::FLAG_FD);
    for (int i = 0; i < waiting; i++) {
        ASSERT_TRUE(wire::send_all(b.peer().socket(), claiming));
        peer::Reply r;
        ASSERT_TRUE(b.peer().receive(r));
    }
    EXPECT_EQ(b.fd_count(), held);

    std::vector<std::pair<uint32_t, Bytes>> kept;
    for (int i = 0; i < 20; i++) {
        Bytes content = wire::pattern(static_cast<size_t>(1000 * i), static_cast<uint32_t>(i));
        uint32_t msgid = peer::message_new(b.peer());
        ASSERT_NE(msgid, 0u);
        ASSERT_EQ(peer::message_store(b.peer(), msgid, content), 1) << b.new_log();
        ASSERT_NE(peer::envelope_new(b.peer(), msgid, bytes_of("e")), 0u);
        EXPECT_EQ(peer::message_content(b.peer(), msgid), content);
        kept.emplace_back(msgid, std::move(content));
    }
    std::vector<std::string> lines = b.messages(b.new_log());
    EXPECT_EQ(count_of(lines, "warn: queue-proc: unclaimed descriptor closed"),
              static_cast<size_t>(strays - waiting));
    EXPECT_EQ(lines.size(), static_cast<size_t>(strays - waiting)) << "no other line";

    // Not a single slot left.
    ASSERT_TRUE(limit_descriptors(b.pid(), static_cast<rlim_t>(held)));
    uint32_t during = peer::message_new(b.peer());
    ASSERT_NE(during, 0u);
    uint64_t evpid = peer::envelope_new(b.peer(), during, bytes_of("kept through it"));
    ASSERT_NE(evpid, 0u);
    EXPECT_EQ(peer::envelope_read(b.peer(), evpid), bytes_of("kept through it"));
    EXPECT_EQ(peer::message_store(b.peer(), during, bytes_of("x")), -1);
    EXPECT_EQ(peer::message_store(b.peer(), during, bytes_of("y")), -1);
    EXPECT_EQ(peer::message_content(b.peer(), first), std::nullopt);
    lines = b.messages(b.new_log());
    EXPECT_EQ(
        count_of(lines, "warn: queue-api: descriptor table full: serving without descriptors"), 1u)
        << b.log();
    EXPECT_EQ(count_of(lines, "warn: queue-api: passed descriptor dropped: descriptor table full"),
              2u);
    EXPECT_EQ(count_of(lines, std::string("warn: queue-api: mkstemp: ") + strerror(EMFILE)), 2u);

    // The shortage is over.
    ASSERT_TRUE(limit_descriptors(b.pid(), original.rlim_cur));
    EXPECT_EQ(peer::message_store(b.peer(), during, bytes_of("after")), 1);
    EXPECT_EQ(peer::message_content(b.peer(), during), bytes_of("after"));
    EXPECT_EQ(peer::message_content(b.peer(), first), before);
    for (const auto &[msgid, content] : kept) {
        EXPECT_EQ(peer::message_content(b.peer(), msgid), content);
    }
    EXPECT_EQ(b.fd_count(), held);
    expect_normal_end(b);
}

// The mail server owns the backend's standard error and may break it: a
// logger that died, a log file at its size limit. The lines are lost; the
// queue is not, and the backend ends normally when the peer leaves.
TEST_F(Surroundings, ABrokenStandardErrorLosesLinesAndNothingElse) {
    struct Case {
        const char *what;
        std::vector<std::string> wrapper;
        bool pipe;
    };
    // The soft limit alone, as `ulimit -S -f` sets it: the one a write meets.
    const std::string limited = "--fsize=100:";
    const Case cases[] = {
        {"a pipe whose reader has gone", {}, true},
        {"a file at its size limit", {"/usr/bin/prlimit", limited}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.wrapper.empty() && access(c.wrapper[0].c_str(), X_OK) != 0) {
            GTEST_SKIP() << c.wrapper[0] << " is not here";
        }
        unique_fd err;
        if (c.pipe) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            close(p[0]);
            err.reset(p[1]);
        } else {
            err.reset(memfd_create("memq-stderr", 0));
        }
        ASSERT_TRUE(err.valid());
        peer::Backend b;
        ASSERT_TRUE(start_logging_to(b, err.get(), c.wrapper));
        peer::Peer &p = b.peer();

        const Bytes content = bytes_of("short enough for the limit");
        std::optional<peer::Reply> r = p.call(QUEUE_MESSAGE_NEW, {});
        ASSERT_TRUE(r && r->result() == 1);
        uint32_t msgid = r->u32_at(4).value_or(0);
        unique_fd fd(peer::content_fd(content));
        r = p.call(QUEUE_MESSAGE_STORE, wire::u32(msgid), fd.get());
        ASSERT_TRUE(r) << "the backend ended at the store";
        EXPECT_EQ(r->result(), 1);
        // Every one of these logs a line.
        for (int i = 0; i < 50; i++) {
            r = p.call(QUEUE_MESSAGE_OPEN, wire::u32(msgid ^ 1));
            ASSERT_TRUE(r) << "the backend ended at line " << i;
            EXPECT_FALSE(r->fd.valid());
        }
        r = p.call(QUEUE_MESSAGE_OPEN, wire::u32(msgid));
        ASSERT_TRUE(r && r->fd.valid());
        Bytes back;
        EXPECT_TRUE(peer::read_to_end(r->fd.get(), back));
        EXPECT_EQ(back, content);

        int status = b.stop();
        EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        if (!c.pipe) {
            struct stat st;
            ASSERT_EQ(fstat(err.get(), &st), 0);
            EXPECT_EQ(st.st_size, 100) << "the log stops at the limit";
        }
    }
}

// A log on a socket, as a system log's stream is: its lines arrive whole,
// sent without waiting.
TEST_F(Surroundings, ALogOnASocketTakesItsLines) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unique_fd reader(sv[0]), writer(sv[1]);
    peer::Backend b;
    ASSERT_TRUE(start_logging_to(b, writer.get()));
    writer.reset();
    EXPECT_FALSE(b.peer().call(QUEUE_MESSAGE_OPEN, wire::u32(1))->fd.valid());
    int status = b.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer::describe_end(status);
    std::string text = testutil::read_all(reader.get());
    std::vector<std::string> lines = b.messages(text);
    if (!lines.empty() && lines.front() == testutil::FILTER_NOTICE) {
        lines.erase(lines.begin());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"warn: not found", "warn: queue-api: pipe closed"}));
}

// A log reader that stops reading must not stop the queue: every request
// is answered while the lines it logs are dropped, the count of those lost
// comes first once the log is read again, and a backend whose log is full
// still ends as soon as its peer closes.
TEST_F(Surroundings, ALogNobodyReadsNeverStopsTheService) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    unique_fd reader(p[0]), writer(p[1]);
    peer::Backend b;
    ASSERT_TRUE(start_logging_to(b, writer.get()));
    writer.reset();
    b.peer().set_wait_limit(2000);

    // Each logs "warn: not found".
    auto open_absent = [&](int count) {
        for (int i = 0; i < count; i++) {
            std::optional<peer::Reply> r = b.peer().call(QUEUE_MESSAGE_OPEN, wire::u32(1));
            if (!r || r->fd.valid()) {
                return i;
            }
        }
        return count;
    };
    ASSERT_EQ(open_absent(4000), 4000) << "a request went unanswered";

    ASSERT_EQ(fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
    // The lines read, less the start-up notice that a build without the
    // filter writes before it serves.
    auto drain = [&] {
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(reader.get(), buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> lines = b.messages(text);
        std::erase(lines, std::string(testutil::FILTER_NOTICE));
        return lines;
    };
    std::vector<std::string> went = drain();
    ASSERT_LT(went.size(), 4000u) << "the pipe took every line: nothing was tested";
    EXPECT_EQ(count_of(went, "warn: not found"), went.size());
    ASSERT_EQ(open_absent(1), 1);
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           "warn: log: lines lost while the log could not take them: " +
                               std::to_string(4000 - went.size()),
                           "warn: not found"}));

    ASSERT_EQ(open_absent(4000), 4000) << "a request went unanswered";
    int status = b.stop();
    EXPECT_FALSE(b.peer().killed())
        << "still running 2 s after its peer closed, " << b.peer().waiting_in();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << peer::describe_end(status);
}

}  // namespace

namespace {

// The descriptors process pid holds, in order, each with what it names.
std::vector<std::pair<int, std::string>> held_by(pid_t pid) {
    std::vector<std::pair<int, std::string>> held;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::error_code failed;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
        held.emplace_back(std::stoi(entry.path().filename().string()), target.string());
    }
    std::sort(held.begin(), held.end());
    return held;
}

// Started with its standard output and error closed, the backend fills
// them with /dev/null before anything else can take their places: a warning
// it writes never lands in a content file or socket the peer passes it.
// Descriptors its launcher leaked (a directory, a file) are closed before
// it serves, on a kernel without close_range() too.
TEST_F(Surroundings, ClosedStandardDescriptorsAndLeakedOnesAreNeverServedThrough) {
    struct Case {
        const char *what;
        std::vector<std::string> sandbox;
        const char *redirections;
    };
    const Case cases[] = {
        {"standard output and error closed", {}, "1>&- 2>&-"},
        {"a directory and a file leaked", {}, "3</ 4</etc/passwd"},
        {"leaked, without close_range()",
         {MEMQ_SANDBOX_EXEC, "no-close-range"},
         "3</ 4</etc/passwd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        peer::Backend b;
        std::vector<std::string> wrapper = c.sandbox;
        wrapper.insert(wrapper.end(),
                       {"/bin/sh", "-c", std::string("exec \"$0\" ") + c.redirections});
        ASSERT_TRUE(testutil::start_backend(b, wrapper));
        ASSERT_TRUE(peer::hello(b.peer())) << b.log();
        std::vector<std::pair<int, std::string>> held = held_by(b.pid());
        ASSERT_EQ(held.size(), 3u) << "it holds more than its standard descriptors";
        for (int fd = 0; fd < 3; fd++) {
            EXPECT_EQ(held[static_cast<size_t>(fd)].first, fd);
        }
        if (c.redirections[0] == '1') {
            EXPECT_EQ(held[1].second, "/dev/null");
            EXPECT_EQ(held[2].second, "/dev/null");
        }

        // A store naming no message writes a warning while it holds the
        // content's descriptor: a file open for writing, then a socket.
        const Bytes content = bytes_of("the peer's own bytes");
        unique_fd file(peer::content_fd(content));
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(peer::message_store(b.peer(), 0x5eed, file.get()), 0);
        Bytes after;
        ASSERT_EQ(lseek(file.get(), 0, SEEK_SET), 0);
        ASSERT_TRUE(peer::read_to_end(file.get(), after));
        EXPECT_EQ(after, content);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        unique_fd mine(sv[0]), theirs(sv[1]);
        ASSERT_EQ(write(mine.get(), content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        shutdown(mine.get(), SHUT_WR);
        EXPECT_EQ(peer::message_store(b.peer(), 0x5eed, theirs.get()), 0);
        theirs.reset();
        char byte;
        EXPECT_EQ(recv(mine.get(), &byte, 1, MSG_DONTWAIT), 0) << "the peer's end received bytes";

        int status = b.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
