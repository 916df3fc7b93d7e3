#include "frame/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define MEMQ_CAN_SEE_VALGRIND 1
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
#define MEMQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define MEMQ_SANITIZED 1
#endif
#endif

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace {

// The architectures the filter is written for: each has its own table of
// call numbers, and a call made through another table (i386 or x32 on
// x86_64) would mean something else under the same number.
#if defined(__x86_64__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_X86_64;
// x32 calls reach the x86_64 table with this bit set in their number.
constexpr uint32_t FOREIGN_CALL_BIT = 0x40000000;
#define MEMQ_FILTER_ARCH 1
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t FOREIGN_CALL_BIT = 0;
#define MEMQ_FILTER_ARCH 1
#endif

constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
#ifdef MEMQ_SANDBOX_TRAP
// The handler below names the call, then lets it fail as in any build.
constexpr uint32_t REFUSE = SECCOMP_RET_TRAP;
#else
constexpr uint32_t REFUSE = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
#endif

// Where the filter finds a call's number and the 32-bit halves of its
// arguments; both architectures are little-endian. An argument the kernel
// takes as an int (a descriptor, flags, a mode) is tested in its low half
// alone, which is all the kernel reads of it.
constexpr uint32_t NR = offsetof(seccomp_data, nr);
constexpr uint32_t ARCH = offsetof(seccomp_data, arch);
constexpr uint32_t low(int arg) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(arg));
}
constexpr uint32_t high(int arg) {
    return low(arg) + 4;
}

// One test of one argument word within a rule.
struct word_test {
    enum class kind : uint8_t {
        is,          // the word holds the value, or the call is refused
        is_not,      // the word does not hold the value, or the call is refused
        has_none,    // the word has none of the value's bits, or the call is refused
        is_one_of,   // the word holds one of the values, or the call is refused
        allows_any,  // the word holding one of the values allows the call at once
    };
    kind what;
    uint32_t offset;
    uint32_t values[2];
    uint8_t count;

    // Instructions the test takes: the load and one comparison per value.
    size_t size() const { return 1u + count; }
};

constexpr word_test is(uint32_t offset, uint32_t value) {
    return {word_test::kind::is, offset, {value, 0}, 1};
}
constexpr word_test is_not(uint32_t offset, uint32_t value) {
    return {word_test::kind::is_not, offset, {value, 0}, 1};
}
constexpr word_test has_none(uint32_t offset, uint32_t bits) {
    return {word_test::kind::has_none, offset, {bits, 0}, 1};
}
constexpr word_test is_one_of(uint32_t offset, uint32_t a, uint32_t b) {
    return {word_test::kind::is_one_of, offset, {a, b}, 2};
}
constexpr word_test allows_any(uint32_t offset, uint32_t value) {
    return {word_test::kind::allows_any, offset, {value, 0}, 1};
}

// Writes a filter program, rule by rule. A rule is a block: the test of
// its call's number, which skips the whole block for any other call, then
// the tests of its arguments, then a return that allows and one that
// refuses. Nothing jumps out of a block but to its end, and the
// accumulator holds the call's number again after every block that did
// not return, since only a matching call loads anything else.
class filter_writer {
  public:
    filter_writer(sock_filter *code, size_t room) : code_(code), room_(room) {}

    void load(uint32_t offset) { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(uint32_t action) { emit(BPF_STMT(BPF_RET | BPF_K, action)); }
    void jump(uint16_t op, uint32_t k, size_t jt, size_t jf) {
        if (jt > UINT8_MAX || jf > UINT8_MAX) {
            overflow_ = true;
            return;
        }
        emit(BPF_JUMP(BPF_JMP | op | BPF_K, k, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf)));
    }

    // Allows nr whatever its arguments.
    void allow(long nr) {
        jump(BPF_JEQ, call(nr), 0, 1);
        ret(ALLOW);
    }

    // Allows nr when every test holds, in order.
    void allow_if(long nr, std::initializer_list<word_test> tests) {
        size_t body = 0;
        for (const word_test &t : tests) {
            body += t.size();
        }
        jump(BPF_JEQ, call(nr), 0, body + 2);
        // Offsets from the block's first argument instruction.
        const size_t allow_at = body;
        const size_t refuse_at = body + 1;
        size_t at = 0;
        for (const word_test &t : tests) {
            load(t.offset);
            at++;
            for (uint8_t i = 0; i < t.count; i++, at++) {
                size_t to_refuse = refuse_at - at - 1;
                size_t past_test = static_cast<size_t>(t.count - 1 - i);
                uint32_t v = t.values[i];
                switch (t.what) {
                    case word_test::kind::is:
                        jump(BPF_JEQ, v, 0, to_refuse);
                        break;
                    case word_test::kind::is_not:
                        jump(BPF_JEQ, v, to_refuse, 0);
                        break;
                    case word_test::kind::has_none:
                        jump(BPF_JSET, v, to_refuse, 0);
                        break;
                    case word_test::kind::is_one_of:
                        jump(BPF_JEQ, v, past_test, i + 1 == t.count ? to_refuse : 0);
                        break;
                    case word_test::kind::allows_any:
                        jump(BPF_JEQ, v, allow_at - at - 1, 0);
                        break;
                }
            }
        }
        ret(ALLOW);
        ret(REFUSE);
    }

    // Ends the program: whatever no rule allowed is refused. Its length, or
    // 0 when it did not fit in the room or a jump would reach too far.
    size_t finish() {
        ret(REFUSE);
        return overflow_ ? 0 : used_;
    }

  private:
    static uint32_t call(long nr) { return static_cast<uint32_t>(nr); }

    void emit(sock_filter insn) {
        if (used_ == room_) {
            overflow_ = true;
            return;
        }
        code_[used_++] = insn;
    }

    sock_filter *code_;
    size_t room_;
    size_t used_ = 0;
    bool overflow_ = false;
};

#ifdef MEMQ_FILTER_ARCH
// What the backend does once confined, and nothing more. The calls a
// request makes come first, since the filter tests them in order on every
// call: the channel's, then the content's files, the log's, content from a
// socket, memory, the rare paths. Where the system library uses one call on one architecture
// and another elsewhere (poll and ppoll, unlink and unlinkat), the one
// this architecture has is allowed.
void write_allowlist(filter_writer &w, const sandbox_setting &s) {
    const auto channel = static_cast<uint32_t>(s.channel_fd);
    const auto log = static_cast<uint32_t>(s.log_fd);
    // The channel carries messages and descriptors, on its socket alone,
    // received with no flag and sent with none but those that keep a send
    // from raising SIGPIPE or from waiting.
    w.allow_if(SYS_recvmsg, {is(low(0), channel), is(low(2), 0), is(high(2), 0)});
    w.allow_if(SYS_sendmsg, {is(low(0), channel), has_none(low(2), ~(MSG_NOSIGNAL | MSG_DONTWAIT)),
                             is(high(2), 0)});
    // Files and content are read, written and closed; the channel never is,
    // so that it stays the channel and carries only messages.
    w.allow_if(SYS_read, {is_not(low(0), channel)});
    w.allow_if(SYS_write, {is_not(low(0), channel)});
    w.allow_if(SYS_close, {is_not(low(0), channel)});
    // The content's files are made by name under the root, read-write and
    // the account's alone, or opened to be read: no other directory, and
    // nothing that a name does not show or that opens no file.
    w.allow_if(SYS_openat,
               {is(low(0), static_cast<uint32_t>(AT_FDCWD)), allows_any(low(2), O_RDONLY),
                is(low(2), O_RDWR | O_CREAT | O_EXCL), is(low(3), S_IRUSR | S_IWUSR)});
    // Descriptors are examined, with the flag that lets the path be empty;
    // the path itself cannot be tested here, so a name under the root can
    // still be examined as well.
    w.allow_if(SYS_newfstatat, {is(low(3), AT_EMPTY_PATH)});
#ifdef SYS_fstat
    w.allow(SYS_fstat);
#endif
    w.allow(SYS_lseek);
    // No copy of the channel is ever made, so that none can carry raw bytes.
    w.allow_if(SYS_dup, {is_not(low(0), channel)});
    w.allow_if(SYS_umask, {is_one_of(low(0), s.temporary_umask, s.umask)});
#ifdef SYS_unlink
    w.allow(SYS_unlink);
#else
    w.allow(SYS_unlinkat);
#endif
    // Streams ask for a descriptor's flags; the channel duplicates standard
    // error, never its socket, to count free descriptor slots.
    w.allow_if(SYS_fcntl,
               {allows_any(low(1), F_GETFL), is(low(1), F_DUPFD_CLOEXEC), is_not(low(0), channel)});
    // The file-size limit is read, never set (pid 0, no new limit).
    w.allow_if(SYS_prlimit64, {is(low(0), 0), is(low(2), 0), is(high(2), 0)});
    // Ids are drawn from the kernel's generator; log lines carry the pid.
    w.allow(SYS_getrandom);
    w.allow(SYS_getpid);
    // The log holds SIGPIPE and SIGXFSZ around a write and takes back one
    // that the write raised; it asks a pipe for room, and sends to a socket
    // without waiting and nowhere else.
    w.allow(SYS_rt_sigprocmask);
    w.allow(SYS_rt_sigpending);
    w.allow(SYS_rt_sigtimedwait);
    w.allow_if(SYS_sendto, {is(low(0), log), is(low(3), MSG_DONTWAIT | MSG_NOSIGNAL),
                            is(high(3), 0), is(low(4), 0), is(high(4), 0)});
    // Content from a socket is received without waiting, never with
    // descriptors.
    w.allow_if(SYS_recvfrom, {is_not(low(0), channel), is(low(3), MSG_DONTWAIT), is(high(3), 0)});
    // Memory, never executable; freed pages go back to the system.
    w.allow(SYS_brk);
    w.allow_if(SYS_mmap, {has_none(low(2), PROT_EXEC)});
    w.allow_if(SYS_mprotect, {has_none(low(2), PROT_EXEC)});
    w.allow(SYS_munmap);
    w.allow_if(SYS_madvise, {is(low(2), MADV_DONTNEED)});
    // Waiting for the socket, for content or for the log's room, and the
    // pauses of a retry.
#ifdef SYS_poll
    w.allow(SYS_poll);
#else
    w.allow(SYS_ppoll);
#endif
    // A call interrupted by a stop and a continue resumes through this.
    w.allow(SYS_restart_syscall);
    // Each temporary file's name draws on the clock, which a kernel without
    // a clock in the vDSO answers by a call.
    w.allow(SYS_clock_gettime);
    // When the system library finds a fatal error (a corrupted heap, a
    // failed fortify check), its message goes to the log and abort() ends
    // the process by SIGABRT, sent to its own thread; without these it would
    // die of a fault, silently.
    w.allow_if(SYS_writev, {is(low(0), log)});
    w.allow(SYS_gettid);
    w.allow_if(SYS_rt_sigaction, {is(low(0), SIGABRT)});
    w.allow_if(SYS_tgkill, {is(low(0), static_cast<uint32_t>(s.pid)), is(low(2), SIGABRT)});
#ifdef MEMQ_SANDBOX_TRAP
    // The return from the handler that names a refused call.
    w.allow(SYS_rt_sigreturn);
#endif
    w.allow(SYS_exit_group);
}
#endif

#if defined(MEMQ_SANDBOX_TRAP) && defined(MEMQ_FILTER_ARCH)
#define MEMQ_TRAP_HANDLER 1
struct call_name {
    long nr;
    const char *name;
};

// Every call of this architecture by number, read from the system's
// headers when the build was configured.
constexpr call_name CALL_NAMES[] = {
#include "syscall_names.inc"
};

const char *name_of(long nr) {
    for (const call_name &c : CALL_NAMES) {
        if (c.nr == nr) {
            return c.name;
        }
    }
    return "unknown";
}

// "NAME[PID]: ", made before the filter is loaded: the handler may only
// copy it, and write it to the log's descriptor.
char trap_prefix[128];
int trap_log_fd = STDERR_FILENO;

void append(char *line, size_t &len, size_t room, const char *text) {
    while (*text != '\0' && len < room) {
        line[len++] = *text++;
    }
}

void append_number(char *line, size_t &len, size_t room, unsigned long n) {
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (d > 0 && len < room) {
        line[len++] = digits[--d];
    }
}

// Names the refused call on the log in one write, then makes it fail with
// EACCES as the filter would have. Only calls safe in a signal handler.
void on_refused_call(int, siginfo_t *info, void *context) {
    int saved_errno = errno;
    char line[256];
    size_t len = 0;
    append(line, len, sizeof line, trap_prefix);
    append(line, len, sizeof line, "warn: queue-api: system call refused: ");
    if (info->si_arch == FILTER_ARCH && (info->si_syscall & FOREIGN_CALL_BIT) == 0) {
        append(line, len, sizeof line, name_of(info->si_syscall));
    } else {
        append(line, len, sizeof line, "another architecture's");
    }
    append(line, len, sizeof line, " (");
    append_number(line, len, sizeof line, static_cast<unsigned>(info->si_syscall));
    append(line, len, sizeof line, ")\n");
    (void)!write(trap_log_fd, line, len);
    auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RAX] = -EACCES;
#else
    uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EACCES);
#endif
    errno = saved_errno;
}

int install_trap_handler(int log_fd) {
    trap_log_fd = log_fd;
    snprintf(trap_prefix, sizeof trap_prefix, "%s[%u]: ", program_invocation_short_name,
             static_cast<unsigned>(getpid()));
    struct sigaction act {};
    act.sa_sigaction = on_refused_call;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    return sigaction(SIGSYS, &act, nullptr);
}
#endif

}  // namespace

int sandbox_no_core() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) == -1) {
        return -1;
    }
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int sandbox_no_new_processes() {
    rlimit none{0, 0};
    return setrlimit(RLIMIT_NPROC, &none);
}

int sandbox_no_exec_gain() {
    return prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0);
}

const char *sandbox_left_out() {
#ifdef MEMQ_SANITIZED
    return "built with sanitizers";
#else
#ifdef MEMQ_CAN_SEE_VALGRIND
    if (RUNNING_ON_VALGRIND) {
        return "running under valgrind";
    }
#endif
    return nullptr;
#endif
}

size_t sandbox_build(const sandbox_setting &setting, sock_filter *code, size_t room) {
#ifdef MEMQ_FILTER_ARCH
    filter_writer w(code, room);
    w.load(ARCH);
    w.jump(BPF_JEQ, FILTER_ARCH, 1, 0);
    w.ret(REFUSE);
    w.load(NR);
    if (FOREIGN_CALL_BIT != 0) {
        w.jump(BPF_JGE, FOREIGN_CALL_BIT, 0, 1);
        w.ret(REFUSE);
    }
    write_allowlist(w, setting);
    size_t length = w.finish();
    if (length == 0) {
        errno = ENOSPC;
    }
    return length;
#else
    (void)setting;
    (void)code;
    (void)room;
    errno = ENOTSUP;
    return 0;
#endif
}

int sandbox_load(const sandbox_setting &setting) {
    sock_filter code[SANDBOX_ROOM];
    size_t length = sandbox_build(setting, code, SANDBOX_ROOM);
    if (length == 0) {
        return -1;
    }
    sock_fprog prog{static_cast<unsigned short>(length), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
        return -1;
    }
#ifdef MEMQ_TRAP_HANDLER
    if (install_trap_handler(setting.log_fd) == -1) {
        return -1;
    }
#endif
    // A profile around the backend may refuse the newer call and allow the
    // older one, which loads the same filter. Refusals are not sent to the
    // kernel's audit log (SECCOMP_FILTER_FLAG_LOG): code that took the
    // backend over could fill it at will, the older call could not ask for
    // it, and a build with MEMQ_SANDBOX_TRAP names refusals in our own log.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0) {
        return 0;
    }
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}
