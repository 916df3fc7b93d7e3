// The backend's system-call filter as sandbox_build() writes it, run by an
// interpreter over every call number of this architecture and over the
// argument forms that matter: no kernel and no child, so that it runs in
// every build, the sanitizers' included, where the backend leaves its
// filter out.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/syscall_fault.h"
#include "frame/sandbox.h"
#include "frame/seccomp_eval.h"

namespace {

#ifdef TESTUTIL_FILTER_ARCH

// The audit architecture the filter is built for; run() stamps it on every call unless a test
// passes another, and any other value must meet a refusal.
constexpr uint32_t NATIVE = TESTUTIL_FILTER_ARCH;

constexpr uint32_t ALLOWED = SECCOMP_RET_ALLOW;
// The errno action carries its error number in the low 16 bits, so a refusal shows as exactly this
// value; another errno, a kill or a trap shows in verdict() as a raw number instead.
constexpr uint32_t REFUSED = SECCOMP_RET_ERRNO | EACCES;

// The process the filter is written for in these tests.
constexpr int CHANNEL = 0;
constexpr int LOG = 2;
constexpr mode_t UMASK = 022;
// The pid is never used by a real call here, so any value serves as long as the tgkill cases name
// the same one.
constexpr pid_t PID = 4242;
// The fields go channel, log, temporary mask, ordinary mask, pid, in the same order setting_here()
// fills them in the child tests. The cases below use 0 and 2 as the descriptors the filter singles
// out, 7077 and UMASK as the only umask arguments, and PID as tgkill's target.
constexpr sandbox_setting SETTING{CHANNEL, LOG, 7077, UMASK, PID};

// A pointer's worth, for arguments the filter never reads.
constexpr uint64_t P = 0x7ffd12345678;
// AT_FDCWD as the system library passes it, sign-extended to 64 bits.
constexpr uint64_t CWD = static_cast<uint64_t>(static_cast<int64_t>(AT_FDCWD));

// One system call as the filter sees it: its number, six 64-bit arguments, and the verdict
// expected. A shorter brace list leaves the remaining arguments zero.
struct Case {
    const char *what;
    long nr;
    std::array<uint64_t, 6> args;
    bool allowed;
};

// Every form of every call the backend makes, and beside each the forms
// the filter must refuse. A call allowed here must be allowed by a line of
// the list, so that deleting any line fails at least one case.
const std::vector<Case> &cases() {
    // Built once and returned by reference. The sweep test derives its set of allowed numbers from
    // this same list, so adding a case marked true exempts that whole number from the sweep.
    static const std::vector<Case> all = {
        // The channel.
        {"recvmsg of the channel", SYS_recvmsg, {0, P, 0}, true},
        {"recvmsg of another socket", SYS_recvmsg, {3, P, 0}, false},
        {"recvmsg peeking", SYS_recvmsg, {0, P, MSG_PEEK}, false},
        {"recvmsg without waiting", SYS_recvmsg, {0, P, MSG_DONTWAIT}, false},
        {"recvmsg with flags in the high half", SYS_recvmsg, {0, P, 1ull << 32}, false},
        {"sendmsg of a reply", SYS_sendmsg, {0, P, MSG_NOSIGNAL}, true},
        {"sendmsg of a reply without waiting",
         SYS_sendmsg,
         {0, P, MSG_NOSIGNAL | MSG_DONTWAIT},
         true},
        {"sendmsg with no flag", SYS_sendmsg, {0, P, 0}, true},
        {"sendmsg of an out-of-band byte", SYS_sendmsg, {0, P, MSG_OOB | MSG_NOSIGNAL}, false},
        {"sendmsg with more to come", SYS_sendmsg, {0, P, MSG_MORE}, false},
        {"sendmsg with flags in the high half",
         SYS_sendmsg,
         {0, P, MSG_NOSIGNAL | (1ull << 32)},
         false},
        {"sendmsg on another socket", SYS_sendmsg, {3, P, MSG_NOSIGNAL}, false},
        {"read of content", SYS_read, {3, P, 8192}, true},
        {"read of the channel", SYS_read, {0, P, 8192}, false},
        {"write of a file", SYS_write, {4, P, 8192}, true},
        {"write of the log", SYS_write, {2, P, 40}, true},
        {"write of the channel", SYS_write, {0, P, 16}, false},
        {"close of a descriptor", SYS_close, {3}, true},
        {"close of the channel", SYS_close, {0}, false},
        {"recvfrom of content without waiting",
         SYS_recvfrom,
         {5, P, 8192, MSG_DONTWAIT, 0, 0},
         true},
        {"recvfrom that may wait", SYS_recvfrom, {5, P, 8192, 0, 0, 0}, false},
        {"recvfrom peeking", SYS_recvfrom, {5, P, 8192, MSG_DONTWAIT | MSG_PEEK, 0, 0}, false},
        {"recvfrom of the channel", SYS_recvfrom, {0, P, 8192, MSG_DONTWAIT, 0, 0}, false},
        // Files.
        {"openat of a content copy", SYS_openat, {CWD, P, O_RDWR | O_CREAT | O_EXCL, 0600}, true},
        {"openat to read", SYS_openat, {CWD, P, O_RDONLY, 0}, true},
        {"openat under a leaked directory", SYS_openat, {3, P, O_RDONLY, 0}, false},
        {"openat under a leaked directory, creating",
         SYS_openat,
         {3, P, O_RDWR | O_CREAT | O_EXCL, 0600},
         false},
        {"openat of a path alone", SYS_openat, {CWD, P, O_PATH, 0}, false},
        {"openat of a nameless file", SYS_openat, {CWD, P, O_TMPFILE | O_RDWR, 0600}, false},
        {"openat of a directory", SYS_openat, {CWD, P, O_RDONLY | O_DIRECTORY, 0}, false},
        {"openat truncating", SYS_openat, {CWD, P, O_RDWR | O_TRUNC, 0}, false},
        {"openat to write", SYS_openat, {CWD, P, O_WRONLY, 0}, false},
        {"openat creating for anyone",
         SYS_openat,
         {CWD, P, O_RDWR | O_CREAT | O_EXCL, 0666},
         false},
        {"openat creating over a file", SYS_openat, {CWD, P, O_RDWR | O_CREAT, 0600}, false},
        {"newfstatat of a descriptor", SYS_newfstatat, {3, P, P, AT_EMPTY_PATH}, true},
        {"newfstatat of a name", SYS_newfstatat, {CWD, P, P, 0}, false},
        // The path is not the filter's to read: with the flag, a name is let
        // through as well.
        {"newfstatat of a name with AT_EMPTY_PATH",
         SYS_newfstatat,
         {CWD, P, P, AT_EMPTY_PATH},
         true},
#ifdef SYS_fstat
        {"fstat", SYS_fstat, {3, P}, true},
#endif
        {"lseek", SYS_lseek, {3, 0, SEEK_SET}, true},
        {"dup", SYS_dup, {3}, true},
        {"dup of the channel", SYS_dup, {0}, false},
        {"umask for a temporary file", SYS_umask, {7077}, true},
        {"umask set back", SYS_umask, {UMASK}, true},
        {"umask that lets anyone in", SYS_umask, {0}, false},
        {"umask of another value", SYS_umask, {077}, false},
#ifdef SYS_unlink
        {"unlink", SYS_unlink, {P}, true},
#else
        {"unlinkat", SYS_unlinkat, {CWD, P, 0}, true},
#endif
        {"fcntl(F_GETFL)", SYS_fcntl, {3, F_GETFL}, true},
        {"fcntl(F_GETFL) of the channel", SYS_fcntl, {0, F_GETFL}, true},
        {"fcntl(F_DUPFD_CLOEXEC) of standard error", SYS_fcntl, {2, F_DUPFD_CLOEXEC, 0}, true},
        {"fcntl(F_DUPFD_CLOEXEC) of the channel", SYS_fcntl, {0, F_DUPFD_CLOEXEC, 0}, false},
        {"fcntl(F_DUPFD) of the channel", SYS_fcntl, {0, F_DUPFD, 0}, false},
        {"fcntl(F_SETFL)", SYS_fcntl, {0, F_SETFL, O_NONBLOCK}, false},
        {"fcntl(F_SETOWN)", SYS_fcntl, {0, F_SETOWN, 1}, false},
        {"prlimit64 reading the file-size limit", SYS_prlimit64, {0, RLIMIT_FSIZE, 0, P}, true},
        {"prlimit64 setting a limit", SYS_prlimit64, {0, RLIMIT_NOFILE, P, 0}, false},
        {"prlimit64 of another process", SYS_prlimit64, {1, RLIMIT_NOFILE, 0, P}, false},
        // Ids, the log, memory, waits.
        {"getrandom", SYS_getrandom, {P, 8, 0}, true},
        {"getpid", SYS_getpid, {}, true},
        {"rt_sigprocmask", SYS_rt_sigprocmask, {SIG_BLOCK, P, P, 8}, true},
        {"rt_sigpending", SYS_rt_sigpending, {P, 8}, true},
        {"rt_sigtimedwait", SYS_rt_sigtimedwait, {P, 0, P, 8}, true},
        {"sendto of a log line", SYS_sendto, {2, P, 40, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0}, true},
        {"sendto of the log that may wait", SYS_sendto, {2, P, 40, MSG_NOSIGNAL, 0, 0}, false},
        {"sendto of the log to an address",
         SYS_sendto,
         {2, P, 40, MSG_DONTWAIT | MSG_NOSIGNAL, P, 16},
         false},
        {"sendto on the channel", SYS_sendto, {0, P, 16, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0}, false},
        {"brk", SYS_brk, {P}, true},
        {"mmap of memory",
         SYS_mmap,
         {0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, ~0ull, 0},
         true},
        {"mmap of executable memory",
         SYS_mmap,
         {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, ~0ull, 0},
         false},
        {"mprotect", SYS_mprotect, {P, 4096, PROT_READ}, true},
        {"mprotect to executable", SYS_mprotect, {P, 4096, PROT_READ | PROT_EXEC}, false},
        {"munmap", SYS_munmap, {P, 4096}, true},
        {"madvise(MADV_DONTNEED)", SYS_madvise, {P, 4096, MADV_DONTNEED}, true},
        {"madvise(MADV_WILLNEED)", SYS_madvise, {P, 4096, MADV_WILLNEED}, false},
#ifdef SYS_poll
        {"poll", SYS_poll, {P, 2, ~0ull}, true},
#else
        {"ppoll", SYS_ppoll, {P, 2, 0, 0, 8}, true},
#endif
        {"restart_syscall", SYS_restart_syscall, {}, true},
        {"clock_gettime", SYS_clock_gettime, {1, P}, true},
        // The system library's fatal path: its message, then SIGABRT.
        {"writev of the log", SYS_writev, {2, P, 3}, true},
        {"writev of a file", SYS_writev, {3, P, 3}, false},
        {"writev of the channel", SYS_writev, {0, P, 3}, false},
        {"gettid", SYS_gettid, {}, true},
        {"rt_sigaction(SIGABRT)", SYS_rt_sigaction, {SIGABRT, P, 0, 8}, true},
        {"rt_sigaction(SIGSEGV)", SYS_rt_sigaction, {SIGSEGV, P, 0, 8}, false},
        {"rt_sigaction(SIGSYS)", SYS_rt_sigaction, {SIGSYS, P, 0, 8}, false},
        {"tgkill of itself with SIGABRT", SYS_tgkill, {PID, PID, SIGABRT}, true},
        {"tgkill of itself with SIGKILL", SYS_tgkill, {PID, PID, SIGKILL}, false},
        {"tgkill of another process", SYS_tgkill, {1, 1, SIGABRT}, false},
        {"exit_group", SYS_exit_group, {0}, true},
    };
    return all;
}

class SandboxProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // sandbox_build returns the count of instructions written, or 0 with errno set, as the
        // room test and the other-architecture test expect.
        length_ = sandbox_build(SETTING, code_, SANDBOX_ROOM);
        // A fatal failure here keeps the test body from running, so no test ever sees length_ at
        // 0, and length_ - 1 in the room test cannot wrap.
        ASSERT_GT(length_, 0u) << strerror(errno);
    }

    testutil::SeccompRun run(long nr, const std::array<uint64_t, 6> &args,
                             uint32_t arch = NATIVE) const {
        // Zero-initialized, so every field not set below reads as 0. The instruction pointer only
        // needs to be plausible, since no case depends on it.
        seccomp_data data{};
        // The filter receives the number as a 32-bit int, so an x32 number such as nr | 0x40000000
        // still fits.
        data.nr = static_cast<int>(nr);
        data.arch = arch;
        data.instruction_pointer = P;
        for (size_t i = 0; i < 6; i++) {
            data.args[i] = args[i];
        }
        // seccomp_eval interprets the program without a kernel. A run that cannot finish leaves
        // action empty and explains why in fault.
        return testutil::seccomp_eval({code_, length_}, data);
    }

    // "allowed", "refused", or what else the program did.
    std::string verdict(long nr, const std::array<uint64_t, 6> &args,
                        uint32_t arch = NATIVE) const {
        testutil::SeccompRun r = run(nr, args, arch);
        // A program that could not finish is reported apart from a plain wrong verdict, so a
        // broken jump is not mistaken for a bad rule.
        if (!r.action) {
            return "a malformed program: " + r.fault;
        }
        if (*r.action == ALLOWED) {
            return "allowed";
        }
        if (*r.action == REFUSED) {
            return "refused";
        }
        // Anything else, such as a kill or an errno other than EACCES, is printed as its raw
        // action number.
        return "the action " + std::to_string(*r.action);
    }

    sock_filter code_[SANDBOX_ROOM];
    size_t length_ = 0;
};

// EXPECT rather than ASSERT, so that one run lists every case that goes wrong, each under its
// description.
TEST_F(SandboxProgram, AllowsEachFormTheBackendUsesAndRefusesEveryOther) {
    for (const Case &c : cases()) {
        EXPECT_EQ(verdict(c.nr, c.args), c.allowed ? "allowed" : "refused") << c.what;
    }
}

// Every number of the table that no case allows is refused, whatever its
// arguments; so is every call through another table of the processor.
TEST_F(SandboxProgram, RefusesEveryOtherCallOfEveryTable) {
    // Only numbers with at least one allowed form are exempt from the sweep below; their refused
    // forms are already covered by the test above.
    std::set<long> allowed;
    for (const Case &c : cases()) {
        if (c.allowed) {
            allowed.insert(c.nr);
        }
    }
    // These argument shapes pass the checks of some allowed call: the channel, the log with its
    // send flags and the creating mode, an ordinary descriptor, the creating openat, and all bits
    // set. A stray rule for an unlisted number is therefore caught even if it checks arguments the
    // way its neighbours do.
    const std::array<uint64_t, 6> patterns[] = {
        {},
        {0, P, 0, 0, 0, 0},
        {2, P, MSG_DONTWAIT | MSG_NOSIGNAL, 0600, 0, 0},
        {3, 1, 2, 3, 4, 5},
        {CWD, P, O_RDWR | O_CREAT | O_EXCL, 0600, 0, 0},
        {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull},
    };
    // Every number below 1024 that is not in the allowed set must come out refused for every
    // pattern: never allowed, and never another action.
    for (long nr = 0; nr < 1024; nr++) {
        if (allowed.count(nr) != 0) {
            continue;
        }
        for (const auto &args : patterns) {
            // ASSERT stops at the first failure, which keeps a broken default rule from printing
            // thousands of lines.
            ASSERT_EQ(verdict(nr, args), "refused")
                << "call " << nr << ", first argument " << args[0];
        }
    }
    // For each allowed number, a call through another table must fail, even with a first argument
    // of 3 that the native rule would accept.
    for (long nr : allowed) {
#if defined(__x86_64__)
        // This bit selects the x32 table while the architecture stays native. The filter must
        // therefore compare the whole number, not just match the low bits.
        EXPECT_EQ(verdict(nr | 0x40000000, {3}), "refused") << "x32 call " << nr;
        // The same number under the 32-bit architecture: there these numbers name other calls, so
        // applying the native rules would let unrelated calls through.
        EXPECT_EQ(verdict(nr, {3}, AUDIT_ARCH_I386), "refused") << "i386 call " << nr;
#else
        // On other processors the 32-bit ARM architecture plays the same part.
        EXPECT_EQ(verdict(nr, {3}, AUDIT_ARCH_ARM), "refused") << "arm call " << nr;
#endif
    }
}

// The built program must fit its room, and a room one instruction short must make sandbox_build
// fail instead of writing a shortened program.
TEST_F(SandboxProgram, FitsItsRoomAndSaysWhenItDoesNot) {
    EXPECT_LE(length_, SANDBOX_ROOM);
    sock_filter small[SANDBOX_ROOM];
    // Cleared first, so an ENOSPC left by an earlier call cannot satisfy the check.
    errno = 0;
    // small has the full room in memory, but sandbox_build is told it has only length_ - 1
    // entries.
    EXPECT_EQ(sandbox_build(SETTING, small, length_ - 1), 0u);
    EXPECT_EQ(errno, ENOSPC);
}

#else

// Where the build defines no filter architecture, sandbox_build must fail with ENOTSUP and return
// 0 instead of a program.
TEST(SandboxProgram, IsNotMadeForAnArchitectureItIsNotWrittenFor) {
    sock_filter code[SANDBOX_ROOM];
    // Cleared so only this call's errno is judged.
    errno = 0;
    EXPECT_EQ(sandbox_build({0, 2, 7077, 022, 1}, code, SANDBOX_ROOM), 0u);
    EXPECT_EQ(errno, ENOTSUP);
}

#endif

}  // namespace
