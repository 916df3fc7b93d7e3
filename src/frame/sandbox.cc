#include "frame/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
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
constexpr uint32_t REFUSE = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

// Where the filter finds a call's number and the 32-bit halves of its
// arguments; both architectures are little-endian.
constexpr uint32_t NR = offsetof(seccomp_data, nr);
constexpr uint32_t ARCH = offsetof(seccomp_data, arch);
constexpr uint32_t low_word(int arg) {
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(arg));
}
constexpr uint32_t high_word(int arg) {
    return low_word(arg) + 4;
}

struct word_is {
    uint32_t offset;
    uint32_t value;
};

// Writes a filter program. A call allowed outright costs one test of its
// number, which jumps to the one ALLOW at the end; a call allowed for some
// arguments only has a block of its own, which the test of its number
// skips for any other call and which ends in a return on every path, so
// that the accumulator may be reloaded inside it and no jump leaves it.
class filter_writer {
  public:
    filter_writer(sock_filter *code, size_t room) : code_(code), room_(room) {}

    void load(uint32_t offset) { emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void ret(uint32_t action) { emit(BPF_STMT(BPF_RET | BPF_K, action)); }
    void jump(uint16_t op, uint32_t k, uint8_t jt, uint8_t jf) {
        emit(BPF_JUMP(BPF_JMP | op | BPF_K, k, jt, jf));
    }

    void allow(long nr) {
        if (to_allow_count_ == MAX_TO_ALLOW) {
            overflow_ = true;
            return;
        }
        to_allow_[to_allow_count_++] = used_;
        jump(BPF_JEQ, call(nr), 0, 0);
    }

    // Allows nr when every word given holds its value.
    void allow_if(long nr, std::initializer_list<word_is> all) {
        auto n = static_cast<uint8_t>(all.size());
        jump(BPF_JEQ, call(nr), 0, static_cast<uint8_t>(2 * n + 2));
        uint8_t i = 0;
        for (word_is w : all) {
            load(w.offset);
            jump(BPF_JEQ, w.value, 0, static_cast<uint8_t>(2 * (n - i) - 1));
            i++;
        }
        ret(ALLOW);
        ret(REFUSE);
    }

    // Allows nr when the word holds one of the values.
    void allow_if_one_of(long nr, uint32_t offset, std::initializer_list<uint32_t> values) {
        auto n = static_cast<uint8_t>(values.size());
        jump(BPF_JEQ, call(nr), 0, static_cast<uint8_t>(n + 3));
        load(offset);
        uint8_t i = 0;
        for (uint32_t v : values) {
            bool last = i + 1 == n;
            jump(BPF_JEQ, v, static_cast<uint8_t>(n - 1 - i), last ? 1 : 0);
            i++;
        }
        ret(ALLOW);
        ret(REFUSE);
    }

    // Allows nr when the word has none of the bits of mask.
    void allow_if_clear(long nr, uint32_t offset, uint32_t mask) {
        jump(BPF_JEQ, call(nr), 0, 4);
        load(offset);
        jump(BPF_JSET, mask, 1, 0);
        ret(ALLOW);
        ret(REFUSE);
    }

    // Ends the program: whatever no test allowed is refused. Its length,
    // or 0 when it did not fit in the room or a jump would reach too far.
    size_t finish() {
        ret(REFUSE);
        size_t allow_at = used_;
        ret(ALLOW);
        if (overflow_) {
            return 0;
        }
        for (size_t i = 0; i < to_allow_count_; i++) {
            size_t distance = allow_at - to_allow_[i] - 1;
            if (distance > UINT8_MAX) {
                return 0;
            }
            code_[to_allow_[i]].jt = static_cast<uint8_t>(distance);
        }
        return used_;
    }

  private:
    static constexpr size_t MAX_TO_ALLOW = 64;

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
    // The tests that jump to the final ALLOW, patched once it is placed.
    size_t to_allow_[MAX_TO_ALLOW];
    size_t to_allow_count_ = 0;
};

#ifdef MEMQ_FILTER_ARCH
// What the backend does once confined, and nothing more. The calls a
// request makes come first, since the filter tests them in order on every
// call: the channel's, then the content's files, the log's, memory, the
// rare paths. Where the system library uses one call on one architecture
// and another elsewhere (poll and ppoll, unlink and unlinkat), the one
// this architecture has is allowed.
void write_allowlist(filter_writer &w, int channel_fd) {
    const auto channel = static_cast<uint32_t>(channel_fd);
    // The channel's socket alone carries messages and descriptors.
    w.allow_if(SYS_recvmsg, {{low_word(0), channel}});
    w.allow_if(SYS_sendmsg, {{low_word(0), channel}});
    // A log on a socket takes its lines without waiting, and nowhere else.
    w.allow_if(SYS_sendto, {{low_word(0), STDERR_FILENO},
                            {low_word(3), MSG_DONTWAIT | MSG_NOSIGNAL},
                            {high_word(3), 0},
                            {low_word(4), 0},
                            {high_word(4), 0}});
    // Content from a socket is received without waiting, never with
    // descriptors.
    w.allow_if(SYS_recvfrom, {{low_word(3), MSG_DONTWAIT}, {high_word(3), 0}});
    w.allow(SYS_read);
    w.allow(SYS_write);
    w.allow(SYS_close);
    // Content copies in and out: temporary files, their names and sizes.
    w.allow(SYS_openat);
    w.allow(SYS_newfstatat);
#ifdef SYS_fstat
    w.allow(SYS_fstat);
#endif
    w.allow(SYS_lseek);
    w.allow(SYS_dup);
    w.allow(SYS_umask);
#ifdef SYS_unlink
    w.allow(SYS_unlink);
#else
    w.allow(SYS_unlinkat);
#endif
    // Streams ask for a descriptor's flags; the channel duplicates its
    // socket to count free descriptor slots.
    w.allow_if_one_of(SYS_fcntl, low_word(1), {F_GETFL, F_DUPFD_CLOEXEC});
    // The file-size limit is read, never set (pid 0, no new limit).
    w.allow_if(SYS_prlimit64, {{low_word(0), 0}, {low_word(2), 0}, {high_word(2), 0}});
    // Ids are drawn from the kernel's generator; log lines carry the pid.
    w.allow(SYS_getrandom);
    w.allow(SYS_getpid);
    // The log holds SIGPIPE and SIGXFSZ around a write and takes back one
    // that the write raised.
    w.allow(SYS_rt_sigprocmask);
    w.allow(SYS_rt_sigpending);
    w.allow(SYS_rt_sigtimedwait);
    // Memory, never executable; freed pages go back to the system.
    w.allow(SYS_brk);
    w.allow_if_clear(SYS_mmap, low_word(2), PROT_EXEC);
    w.allow_if_clear(SYS_mprotect, low_word(2), PROT_EXEC);
    w.allow(SYS_munmap);
    w.allow_if(SYS_madvise, {{low_word(2), MADV_DONTNEED}});
    // Waiting for the socket or for content, and the pauses of a retry.
#ifdef SYS_poll
    w.allow(SYS_poll);
#else
    w.allow(SYS_ppoll);
#endif
    // A call interrupted by a stop and a continue resumes through this.
    w.allow(SYS_restart_syscall);
    // abort() signals the process itself, and nothing else.
    w.allow_if(SYS_tgkill, {{low_word(0), static_cast<uint32_t>(getpid())}});
    w.allow(SYS_exit_group);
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

size_t sandbox_build(int channel_fd, sock_filter *code, size_t room) {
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
    write_allowlist(w, channel_fd);
    size_t length = w.finish();
    if (length == 0) {
        errno = ENOSPC;
    }
    return length;
#else
    (void)channel_fd;
    (void)code;
    (void)room;
    errno = ENOTSUP;
    return 0;
#endif
}

int sandbox_load(int channel_fd) {
    sock_filter code[128];
    size_t length = sandbox_build(channel_fd, code, sizeof code / sizeof code[0]);
    if (length == 0) {
        return -1;
    }
    sock_fprog prog{static_cast<unsigned short>(length), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog));
}
