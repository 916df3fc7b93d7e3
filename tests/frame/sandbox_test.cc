// The backend's own system-call filter, installed in forked children: what
// it refuses fails with EACCES and the process lives on; what a request
// needs still works.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "common/proc_status.h"
#include "common/syscall_fault.h"
#include "common/temp_dir.h"
#include "frame/sandbox.h"

namespace {

// What the child may return instead of a count of failed checks.
constexpr int NO_FILTER_HERE = 77;

// A named call made inside the filtered child. make returns the raw result, with -1 meaning
// failure and errno set.
struct Call {
    const char *name;
    std::function<long()> make;
};

// Runs each call inside the child and writes one line to stderr for each
// that did not end as expected; returns how many did not.
int check_calls(const std::vector<Call> &calls, bool refused) {
    int failures = 0;
    for (const Call &c : calls) {
        // Cleared so that an errno left by an earlier call cannot make a refusal look right.
        errno = 0;
        long r = c.make();
        // Saved at once, because the fprintf below may change errno.
        int err = errno;
        // A refusal must be exactly -1 with EACCES, the filter's errno action. Any other error
        // could come from the kernel itself and would not show the filter refused. An allowed call
        // passes with any result but -1.
        bool ok = refused ? r == -1 && err == EACCES : r != -1;
        if (!ok) {
            fprintf(stderr, "%s: returned %ld, errno %d (%s); expected %s\n", c.name, r, err,
                    strerror(err), refused ? "-1 with EACCES" : "success");
            failures++;
        }
    }
    // The count becomes the child's exit code, so 0 means every call ended as expected.
    return failures;
}

// The file-creation mask the tests' children set for a temporary file, as
// the backend does.
constexpr mode_t TEMPORARY_UMASK = 7077;

// The setting of a child of this process: its own pid and mask.
sandbox_setting setting_here(int channel, int log) {
    // umask can only set the mask, so reading it takes setting 0 and then putting the old value
    // back. This runs before sandbox_load, where the filter would refuse umask(0).
    mode_t mask = umask(0);
    umask(mask);
    // Same field order as SETTING in the evaluator test. getpid() runs in the child, so tgkill of
    // itself names the child's own pid.
    return {channel, log, TEMPORARY_UMASK, mask, getpid()};
}

// Loads the filter for `channel` and `log` in a forked child, then runs
// body there; the child's failures come back as its stderr.
testutil::ChildResult with_filter(int channel, int log, const std::function<int()> &body) {
    // The lambda runs in the forked child and returns its exit code; body is reached by reference
    // there because the child has a copy of the caller's memory.
    return testutil::run_in_child([&] {
        if (sandbox_load(setting_here(channel, log)) != 0) {
            fprintf(stderr, "filter not loaded: %s\n", strerror(errno));
            // 77 tells the parent the filter could not be loaded at all, which run() turns into a
            // skip instead of a failure.
            return NO_FILTER_HERE;
        }
        // body returns the count of failed checks, which becomes the child's exit status.
        return body();
    });
}

// Each test gets three socket pairs. The child uses the [1] ends as channel, log and an unrelated
// socket, while the parent's [0] ends let the allowed reads find data waiting.
class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        // Where the backend leaves its filter out, this process's runtime
        // would break under it just the same.
        if (const char *why = sandbox_left_out()) {
            GTEST_SKIP() << "the backend leaves its system-call filter out here: " << why;
        }
        // Made in the parent before the fork, so the child inherits all six descriptors.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, channel_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other_), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, log_), 0);
    }
    void TearDown() override {
        // The fields start at -1, so a pair that was never made is not closed.
        for (int fd : {channel_[0], channel_[1], other_[0], other_[1], log_[0], log_[1]}) {
            if (fd != -1) {
                close(fd);
            }
        }
    }
    // The child's log is a socket of its own, so that what the filter
    // allows the log can be tried without breaking the child's report.
    void run(const std::function<int()> &body) {
        // The log is log_[1] rather than standard error, so calls to the log can be tried on a
        // socket while the child's report still reaches stderr.
        testutil::ChildResult r = with_filter(channel_[1], log_[1], body);
        // A child that could not load the filter has nothing to test, so the test is skipped with
        // the child's message.
        if (r.exit_code() == NO_FILTER_HERE) {
            GTEST_SKIP() << r.err;
        }
        // The filter refuses with an error, not a kill, so a child ended by a signal means some
        // call met another action or crashed. This fails before the exit code is read.
        ASSERT_TRUE(r.exited()) << "the child was killed: " << r.status;
        // The exit code is the number of calls that went wrong, and each one is named in r.err.
        EXPECT_EQ(r.exit_code(), 0) << r.err;
    }

    int channel_[2] = {-1, -1};
    int other_[2] = {-1, -1};
    int log_[2] = {-1, -1};
};

TEST_F(Sandbox, RefusesWhatTheBackendNeverDoesWithAnErrorNotAKill) {
    int channel = channel_[1];
    int other = other_[1];
    int log = log_[1];
    testutil::TempDir dir("memq-sandbox");
    ASSERT_FALSE(dir.path().empty());
    // Opened before the fork, so the child holds this directory descriptor; openat relative to it
    // must still be refused.
    int leaked = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(leaked, -1);
    // The openat forms below name this path, so that a success would land inside the temporary
    // directory.
    const std::string inside = dir.path() + "/made";
    char byte = 'x';
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // The address only reaches connect and bind, which must be refused before the kernel looks at
    // it.
    strcpy(local.sun_path, "/tmp/memq-sandbox-test");
    auto *addr = reinterpret_cast<sockaddr *>(&local);
    // Static so that the execve lambda, which captures nothing, can still name it.
    static char *const no_args[] = {const_cast<char *>("/bin/true"), nullptr};

    run([&] {
        // Mapped before the list so that mprotect and madvise have a real page. If this allowed
        // mmap fails, it counts as one failure.
        void *page =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            fprintf(stderr, "mmap without PROT_EXEC failed: %s\n", strerror(errno));
            return 1;
        }
        std::vector<Call> refused = {
            {"socket(AF_UNIX)", [] { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); }},
            {"socket(AF_INET)", [] { return syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0); }},
            {"socket(AF_INET6)", [] { return syscall(SYS_socket, AF_INET6, SOCK_STREAM, 0); }},
            {"socket(AF_NETLINK)", [] { return syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0); }},
            {"socketpair",
             [] {
                 int sv[2];
                 return syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, sv);
             }},
            {"connect", [&] { return syscall(SYS_connect, channel, addr, sizeof local); }},
            {"bind", [&] { return syscall(SYS_bind, channel, addr, sizeof local); }},
            {"execve", [] { return syscall(SYS_execve, "/bin/true", no_args, environ); }},
#ifdef SYS_fork
            {"fork", [] { return syscall(SYS_fork); }},
#endif
            {"clone", [] { return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); }},
            {"clone3", [] { return syscall(SYS_clone3, nullptr, 0); }},
            {"ptrace", [] { return syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0); }},
            {"kill of the parent", [] { return syscall(SYS_kill, getppid(), 0); }},
            {"tgkill of the parent", [] { return syscall(SYS_tgkill, getppid(), getppid(), 0); }},
            {"mmap with PROT_EXEC",
             [] {
                 return reinterpret_cast<long>(syscall(SYS_mmap, nullptr, 4096,
                                                       PROT_READ | PROT_EXEC,
                                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
             }},
            {"mprotect to PROT_EXEC",
             [&] { return syscall(SYS_mprotect, page, 4096, PROT_READ | PROT_EXEC); }},
            {"recvmsg on another socket",
             [&] { return syscall(SYS_recvmsg, other, &msg, MSG_DONTWAIT); }},
            {"sendmsg on another socket", [&] { return syscall(SYS_sendmsg, other, &msg, 0); }},
            {"recvfrom that may wait",
             [&] { return syscall(SYS_recvfrom, other, &byte, 1, 0, nullptr, nullptr); }},
            {"recvfrom peeking",
             [&] {
                 // MSG_DONTWAIT alone is allowed on other sockets, so only MSG_PEEK makes this
                 // form a refusal.
                 return syscall(SYS_recvfrom, other, &byte, 1, MSG_DONTWAIT | MSG_PEEK, nullptr,
                                nullptr);
             }},
            {"prlimit64 setting a limit",
             [] {
                 // prlimit64 passes only when it reads the limit with no new value, so setting one
                 // is refused whatever the limit.
                 rlimit none{0, 0};
                 return syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &none, nullptr);
             }},
            {"prlimit64 of another process",
             [] {
                 rlimit now;
                 // Only pid 0, the caller itself, is accepted, so naming the parent is refused
                 // even for a read.
                 return syscall(SYS_prlimit64, getppid(), RLIMIT_NOFILE, nullptr, &now);
             }},
            {"fcntl(F_SETFL)", [&] { return syscall(SYS_fcntl, channel, F_SETFL, O_NONBLOCK); }},
            // No copy of the channel that could carry raw bytes.
            {"dup of the channel", [&] { return syscall(SYS_dup, channel); }},
            {"fcntl(F_DUPFD_CLOEXEC) of the channel",
             [&] { return syscall(SYS_fcntl, channel, F_DUPFD_CLOEXEC, 0); }},
            {"recvfrom of the channel",
             [&] {
                 // Non-blocking recvfrom is allowed on content sockets but never on the channel.
                 return syscall(SYS_recvfrom, channel, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
             }},
            {"madvise other than MADV_DONTNEED",
             [&] { return syscall(SYS_madvise, page, 4096, MADV_WILLNEED); }},
#ifdef SYS_chmod
            {"chmod", [] { return syscall(SYS_chmod, "/", 0777); }},
#endif
            {"fchmodat", [] { return syscall(SYS_fchmodat, AT_FDCWD, "/", 0777, 0); }},
            {"setuid", [] { return syscall(SYS_setuid, 0); }},
            // The channel carries messages alone.
            {"read of the channel", [&] { return syscall(SYS_read, channel, &byte, 1); }},
            {"write of the channel", [&] { return syscall(SYS_write, channel, &byte, 1); }},
            {"close of the channel", [&] { return syscall(SYS_close, channel); }},
            {"sendmsg of an out-of-band byte",
             [&] { return syscall(SYS_sendmsg, channel, &msg, MSG_OOB | MSG_NOSIGNAL); }},
            {"recvmsg peeking",
             [&] { return syscall(SYS_recvmsg, channel, &msg, MSG_PEEK | MSG_DONTWAIT); }},
            // Files by name under the root alone, and only those the
            // backend makes.
            {"openat under a leaked directory",
             [&] { return syscall(SYS_openat, leaked, "made", O_RDWR | O_CREAT | O_EXCL, 0600); }},
            {"openat of a path alone",
             [&] { return syscall(SYS_openat, AT_FDCWD, inside.c_str(), O_PATH); }},
            {"openat of a nameless file",
             [&] {
                 // O_TMPFILE takes a directory path, and the filter refuses the flag wherever it
                 // points.
                 return syscall(SYS_openat, AT_FDCWD, dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
             }},
            {"openat of a directory",
             [&] {
                 return syscall(SYS_openat, AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY);
             }},
            {"openat truncating",
             [&] {
                 // O_TRUNC without O_EXCL is outside the single creating form the filter allows.
                 return syscall(SYS_openat, AT_FDCWD, inside.c_str(), O_RDWR | O_CREAT | O_TRUNC,
                                0600);
             }},
            {"openat creating for anyone",
             [&] {
                 // Creation passes only with mode 0600, so 0666 is refused even with the allowed
                 // flags.
                 return syscall(SYS_openat, AT_FDCWD, inside.c_str(), O_RDWR | O_CREAT | O_EXCL,
                                0666);
             }},
            {"umask that lets anyone in", [] { return syscall(SYS_umask, 0); }},
            {"newfstatat of a name",
             [&] {
                 struct stat st;
                 // Flags 0 means a lookup by name; only the AT_EMPTY_PATH form of newfstatat
                 // passes.
                 return syscall(SYS_newfstatat, AT_FDCWD, inside.c_str(), &st, 0);
             }},
            // The log takes lines and nothing else.
            {"sendto of the log that may wait",
             [&] { return syscall(SYS_sendto, log, &byte, 1, MSG_NOSIGNAL, nullptr, 0); }},
            {"sendto of another socket",
             [&] {
                 // These flags are allowed only when sendto goes to the log descriptor.
                 return syscall(SYS_sendto, other, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr,
                                0);
             }},
            {"writev of another descriptor",
             [&] {
                 // Zero length, so the call would write nothing even if it were let through.
                 iovec none{&byte, 0};
                 return syscall(SYS_writev, other, &none, 1);
             }},
            {"rt_sigaction of SIGSEGV",
             [] {
                 struct sigaction old;
                 // This only reads the old action, yet it is still refused: the rule checks the
                 // signal number, not whether an action is being set.
                 return syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &old, sizeof(sigset_t));
             }},
            {"tgkill of itself with a signal other than SIGABRT",
             [] { return syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), 0); }},
#if defined(__x86_64__)
            // The same getpid through the x32 table, and through the i386
            // one, whose numbers mean other calls.
            {"an x32 call", [] { return syscall(0x40000000 | SYS_getpid); }},
            {"an i386 call",
             [] {
                 long r;
                 // 20 in eax through int $0x80 is the i386 getpid named above. The trap enters the
                 // 32-bit table from this 64-bit process.
                 asm volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");
                 // The raw trap returns -errno instead of setting errno, so the result is turned
                 // into the -1/errno form that check_calls reads.
                 if (r < 0) {
                     errno = static_cast<int>(-r);
                     return -1L;
                 }
                 return r;
             }},
#endif
        };
        // true: each call in the list must be refused.
        return check_calls(refused, true);
    });
    // The parent's copy is closed only after the child has finished with its own.
    close(leaked);
}

TEST_F(Sandbox, LeavesWhatARequestNeeds) {
    int channel = channel_[1];
    int peer = channel_[0];
    int other = other_[1];
    int other_peer = other_[0];
    int log = log_[1];
    // mkdtemp replaces the XXXXXX in place, so afterwards dir holds the directory's real name.
    char dir[] = "/tmp/memq-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The child creates this file with O_EXCL, so it must not exist yet; the fresh directory
    // ensures that.
    const std::string file = std::string(dir) + "/content";

    run([&] {
        char buf[64] = "content";
        void *page = nullptr;
        int fd = -1;
        int copy = -1;
        // The order matters, because calls share state: fd comes from the first openat, copy from
        // F_DUPFD_CLOEXEC, and page from mmap.
        std::vector<Call> allowed = {
            {"openat", [&] { return fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600); }},
            {"openat to read",
             [&] {
                 int again = open(file.c_str(), O_RDONLY);
                 // The second descriptor is closed at once, so only the read-only open is under
                 // test; a -1 from open is kept as the failure.
                 return again == -1 ? -1L : static_cast<long>(close(again));
             }},
            {"write", [&] { return write(fd, buf, 7); }},
            {"lseek", [&] { return lseek(fd, 0, SEEK_SET); }},
            {"read", [&] { return read(fd, buf, sizeof buf); }},
            {"fstat",
             [&] {
                 struct stat st;
                 return static_cast<long>(fstat(fd, &st));
             }},
            {"fcntl(F_GETFL)", [&] { return fcntl(fd, F_GETFL); }},
            {"fcntl(F_DUPFD_CLOEXEC)", [&] { return copy = fcntl(fd, F_DUPFD_CLOEXEC, 0); }},
            {"dup", [&] { return close(copy) == 0 ? dup(fd) : -1; }},
            {"unlink", [&] { return unlink(file.c_str()); }},
            {"umask for a temporary file and back",
             [] {
                 mode_t before = umask(TEMPORARY_UMASK);
                 // umask keeps only the permission bits, so the value handed back is
                 // TEMPORARY_UMASK masked with 0777. Getting that back shows both calls went
                 // through.
                 return umask(before) == (TEMPORARY_UMASK & 0777) ? 0L : -1L;
             }},
            {"getrlimit",
             [] {
                 rlimit now;
                 return static_cast<long>(getrlimit(RLIMIT_FSIZE, &now));
             }},
            {"getrandom", [&] { return getrandom(buf, 8, 0); }},
            {"getpid", [] { return static_cast<long>(getpid()); }},
            {"rt_sigprocmask",
             [] {
                 sigset_t none;
                 sigemptyset(&none);
                 return static_cast<long>(sigprocmask(SIG_BLOCK, &none, nullptr));
             }},
            {"mmap without PROT_EXEC",
             [&] {
                 // 1 MiB, readable and writable with no PROT_EXEC. madvise and munmap below reuse
                 // page.
                 page = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
                 return page == MAP_FAILED ? -1L : 0L;
             }},
            {"madvise(MADV_DONTNEED)", [&] { return madvise(page, 1 << 20, MADV_DONTNEED); }},
            {"munmap", [&] { return munmap(page, 1 << 20); }},
            {"poll",
             [&] {
                 // A timeout of 0 makes poll return at once, so the call cannot hang the child.
                 pollfd p{channel, POLLOUT, 0};
                 return static_cast<long>(poll(&p, 1, 0));
             }},
            // A reply with a descriptor, as an open sends it.
            {"sendmsg on the channel",
             [&] {
                 // The union aligns the control buffer for cmsghdr, as CMSG_FIRSTHDR and CMSG_DATA
                 // expect.
                 union {
                     cmsghdr align;
                     char bytes[CMSG_SPACE(sizeof(int))];
                 } control{};
                 iovec iov{buf, 1};
                 msghdr msg{};
                 msg.msg_iov = &iov;
                 msg.msg_iovlen = 1;
                 msg.msg_control = control.bytes;
                 msg.msg_controllen = sizeof control.bytes;
                 cmsghdr *c = CMSG_FIRSTHDR(&msg);
                 c->cmsg_level = SOL_SOCKET;
                 c->cmsg_type = SCM_RIGHTS;
                 c->cmsg_len = CMSG_LEN(sizeof(int));
                 // The open file's descriptor travels as SCM_RIGHTS, the way a reply to an open
                 // carries one.
                 memcpy(CMSG_DATA(c), &fd, sizeof fd);
                 // MSG_NOSIGNAL is the flag the channel's sendmsg rule accepts. The one byte goes
                 // to peer, where nothing reads it.
                 return sendmsg(channel, &msg, MSG_NOSIGNAL);
             }},
            {"recvmsg on the channel",
             [&] {
                 // The parent's end queues a byte first, so that recvmsg with flags 0, which
                 // waits, finds data at once.
                 if (write(peer, "r", 1) != 1) {
                     return -1L;
                 }
                 iovec iov{buf, sizeof buf};
                 msghdr msg{};
                 msg.msg_iov = &iov;
                 msg.msg_iovlen = 1;
                 return static_cast<long>(recvmsg(channel, &msg, 0));
             }},
            // Content from a socket, taken without waiting.
            {"recv(MSG_DONTWAIT) on another socket",
             [&] {
                 // other_peer queues a byte the same way, so the non-blocking recv succeeds
                 // instead of failing with EAGAIN.
                 if (write(other_peer, "c", 1) != 1) {
                     return -1L;
                 }
                 return static_cast<long>(recv(other, buf, sizeof buf, MSG_DONTWAIT));
             }},
            // A log on a socket, and the system library's fatal path.
            {"sendto of a log line",
             [&] { return send(log, "line\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL); }},
            {"writev of the log",
             [&] {
                 // The first five bytes of buf, written to the log the way the system library
                 // writes its fatal message.
                 iovec line{buf, 5};
                 return writev(log, &line, 1);
             }},
            {"gettid", [] { return syscall(SYS_gettid); }},
            {"rt_sigaction of SIGABRT",
             [] {
                 struct sigaction old;
                 // This only reads the current action; rt_sigaction passes for SIGABRT alone.
                 return static_cast<long>(sigaction(SIGABRT, nullptr, &old));
             }},
            {"clock_gettime, in the kernel",
             [] {
                 timespec now;
                 // Called through syscall() so that the call enters the kernel and meets the
                 // filter, instead of being answered in user space.
                 return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
             }},
            {"close", [&] { return close(fd); }},
        };
        // false: each call in the list must succeed.
        return check_calls(allowed, false);
    });
    // The child unlinked the file, so the directory is empty and can be removed.
    rmdir(dir);
}

TEST(SandboxCore, NoCoreLimitAndNotDumpable) {
    testutil::ChildResult r = testutil::run_in_child([] {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        // Starting from an unlimited core size and a dumpable process lets the test see
        // sandbox_no_core change both.
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0) {
            // 77 here means the starting state could not be set, for example because the hard core
            // limit cannot be raised; the parent then skips.
            return NO_FILTER_HERE;
        }
        if (sandbox_no_core() != 0) {
            fprintf(stderr, "sandbox_no_core: %s\n", strerror(errno));
            return 1;
        }
        rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        int dumpable = prctl(PR_GET_DUMPABLE);
        // Both the soft and the hard limit must be 0, so the process cannot raise the limit back,
        // and the process must no longer be dumpable.
        if (core.rlim_cur != 0 || core.rlim_max != 0 || dumpable != 0) {
            fprintf(stderr, "core limit %llu/%llu, dumpable %d\n",
                    static_cast<unsigned long long>(core.rlim_cur),
                    static_cast<unsigned long long>(core.rlim_max), dumpable);
            return 1;
        }
        return 0;
    });
    if (r.exit_code() == NO_FILTER_HERE) {
        GTEST_SKIP() << "the core limit cannot be raised here";
    }
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

}  // namespace

namespace {

// An account that may start no process cannot, even as a call the filter
// would let through; memory may not become executable where the kernel
// can refuse it.
TEST(SandboxLimits, NoNewProcessAndNoMemoryMadeExecutable) {
    if (const char *why = sandbox_left_out()) {
        GTEST_SKIP() << "the backend leaves its limits out here: " << why;
    }
    testutil::ChildResult r = testutil::run_in_child([] {
        // The limit on processes does not bind root.
        if (geteuid() == 0) {
            // Group and user 65534 are used as they stand, only to give up root so that the
            // process limit binds.
            gid_t nobody = 65534;
            // Groups first, then the group ids, then the user id: once the user id is dropped, the
            // process could no longer change its groups.
            CHILD_CHECK_SYS(setgroups(1, &nobody));
            CHILD_CHECK_SYS(setresgid(nobody, nobody, nobody));
            CHILD_CHECK_SYS(setresuid(nobody, nobody, nobody));
        }
        CHILD_CHECK_SYS(sandbox_no_new_processes());
        rlimit nproc;
        CHILD_CHECK_SYS(getrlimit(RLIMIT_NPROC, &nproc));
        // Both limits must be 0, so the process cannot raise its own soft limit back.
        CHILD_CHECK_EQ(nproc.rlim_cur, 0u);
        CHILD_CHECK_EQ(nproc.rlim_max, 0u);
        pid_t pid = fork();
        // If fork succeeds anyway, the new process exits at once so that only this one reports.
        if (pid == 0) {
            _exit(0);
        }
        CHILD_CHECK_EQ(pid, -1);
        // fork reports the process limit with EAGAIN.
        CHILD_CHECK_EQ(errno, EAGAIN);

        // EINVAL is taken as a kernel that cannot refuse executable memory. The test then passes
        // on the process limit alone.
        if (sandbox_no_exec_gain() == -1) {
            CHILD_CHECK_EQ(errno, EINVAL);
            return 0;
        }
        void *rwx = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A mapping that is writable and executable at once must be refused.
        CHILD_CHECK(rwx == MAP_FAILED);
        void *page =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        CHILD_CHECK(page != MAP_FAILED);
        // A page mapped without PROT_EXEC must not be able to gain it later.
        CHILD_CHECK_EQ(mprotect(page, 4096, PROT_READ | PROT_EXEC), -1);
        return 0;
    });
    EXPECT_TRUE(testutil::child_passed(r));
}

// A profile around the backend that refuses seccomp(2) but allows the older
// prctl() still gets the backend's filter loaded.
TEST(SandboxLoad, ThroughPrctlWhereSeccompIsRefused) {
    if (const char *why = sandbox_left_out()) {
        GTEST_SKIP() << "the backend leaves its system-call filter out here: " << why;
    }
    testutil::ChildResult r = testutil::run_in_child([] {
        // fail_syscall makes seccomp(2) fail with EPERM, and reports false where it cannot, which
        // turns the test into a skip.
        if (!testutil::fail_syscall(SYS_seccomp, EPERM)) {
            return NO_FILTER_HERE;
        }
        // The helper's filter counts as the first in the process status, which confirms it is in
        // place before the backend adds its own.
        CHILD_CHECK_EQ(testutil::status_field(getpid(), "Seccomp_filters"), "1");
        // Despite EPERM from seccomp(2), sandbox_load must still succeed through prctl.
        CHILD_CHECK_SYS(sandbox_load(setting_here(0, STDERR_FILENO)));
        // A second filter in the count shows the backend's load went through.
        CHILD_CHECK_EQ(testutil::status_field(getpid(), "Seccomp_filters"), "2");
        CHILD_CHECK_EQ(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0), -1);
        // EACCES is the backend's refusal, distinct from the EPERM of the first filter.
        CHILD_CHECK_EQ(errno, EACCES);
        return 0;
    });
    if (r.exit_code() == NO_FILTER_HERE) {
        GTEST_SKIP() << "no filter can be loaded here";
    }
    EXPECT_TRUE(testutil::child_passed(r));
}

// What the system library calls when a fortify check fails: its fatal
// message, then abort().
extern "C" [[noreturn]] void __chk_fail();

// When the system library finds a fatal error, its message reaches the log
// and the process ends by SIGABRT, not by a silent fault.
TEST(SandboxLoad, TheSystemLibrarysFatalEndIsItsOwn) {
    if (const char *why = sandbox_left_out()) {
        GTEST_SKIP() << "the backend leaves its system-call filter out here: " << why;
    }
    // Declared to return int, though __chk_fail never returns, so the lambda fits run_in_child
    // like the others.
    testutil::ChildResult r = testutil::run_in_child([]() -> int {
        if (sandbox_load(setting_here(0, STDERR_FILENO)) != 0) {
            return NO_FILTER_HERE;
        }
        // From here, the calls the evaluator lists as the system library's fatal path must pass:
        // the writev to standard error, gettid, rt_sigaction of SIGABRT and tgkill of itself with
        // SIGABRT.
        __chk_fail();
    });
    if (r.exit_code() == NO_FILTER_HERE) {
        GTEST_SKIP() << "no filter can be loaded here";
    }
    // A kill by the filter, or a fault, would end the child some other way or not by a signal at
    // all.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "exit status " << r.exit_code() << ": " << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT) << strsignal(WTERMSIG(r.status));
    // Finding the message shows the write to the log got through before abort ended the process.
    EXPECT_NE(r.err.find("*** buffer overflow detected ***: terminated"), std::string::npos)
        << r.err;
}

}  // namespace
