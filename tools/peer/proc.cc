#include "peer/proc.h"

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace peer {

long proc_status_kb(pid_t pid, const char *field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    size_t len = strlen(field);
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, len) == 0 && line[len] == ':') {
            kb = strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

bool proc_leading_number(pid_t pid, const char *name, long long &out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return false;
    }
    int got = fscanf(f, "%lld", &out);
    fclose(f);
    return got == 1;
}

int proc_fd_count(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR *d = opendir(path);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            n++;
        }
    }
    closedir(d);
    return n;
}

namespace {

// 1 when the process is blocked in recvmsg, 0 when it is elsewhere
// ("running" reads as no number), -1 when its system call cannot be read.
int blocked_in_receive(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    if (access(path, R_OK) != 0) {
        return -1;
    }
    long long nr;
    return proc_leading_number(pid, "syscall", nr) && nr == SYS_recvmsg ? 1 : 0;
}

}  // namespace

int backend_fd_count(pid_t pid) {
    // The backend has answered already, so it reaches its receive within a
    // few system calls; the bound only keeps a process that waits elsewhere
    // (under a debugger, say) from hanging the caller, which then gets the
    // count as it stands.
    for (int tries = 0; tries < 100000; ++tries) {
        if (blocked_in_receive(pid) != 0) {
            break;
        }
        sched_yield();
    }
    return proc_fd_count(pid);
}

namespace {

// The system calls a process that stops answering is most likely waiting
// in, by name. Some are missing on some architectures, whose newer calls
// stand in for them.
struct SyscallName {
    long nr;
    const char *name;
};

#define MEMQ_SYSCALL(call) \
    { SYS_##call, #call }
const SyscallName SYSCALLS[] = {
    MEMQ_SYSCALL(read),          MEMQ_SYSCALL(write),           MEMQ_SYSCALL(readv),
    MEMQ_SYSCALL(writev),        MEMQ_SYSCALL(pread64),         MEMQ_SYSCALL(pwrite64),
    MEMQ_SYSCALL(recvmsg),       MEMQ_SYSCALL(recvfrom),        MEMQ_SYSCALL(sendmsg),
    MEMQ_SYSCALL(sendto),        MEMQ_SYSCALL(ppoll),           MEMQ_SYSCALL(pselect6),
    MEMQ_SYSCALL(epoll_pwait),   MEMQ_SYSCALL(nanosleep),       MEMQ_SYSCALL(clock_nanosleep),
    MEMQ_SYSCALL(wait4),         MEMQ_SYSCALL(waitid),          MEMQ_SYSCALL(futex),
    MEMQ_SYSCALL(rt_sigsuspend), MEMQ_SYSCALL(rt_sigtimedwait), MEMQ_SYSCALL(accept4),
    MEMQ_SYSCALL(connect),       MEMQ_SYSCALL(openat),          MEMQ_SYSCALL(flock),
    MEMQ_SYSCALL(fcntl),         MEMQ_SYSCALL(fsync),           MEMQ_SYSCALL(fdatasync),
    MEMQ_SYSCALL(ftruncate),     MEMQ_SYSCALL(sendfile),        MEMQ_SYSCALL(splice),
#ifdef SYS_poll
    MEMQ_SYSCALL(poll),
#endif
#ifdef SYS_select
    MEMQ_SYSCALL(select),
#endif
#ifdef SYS_epoll_wait
    MEMQ_SYSCALL(epoll_wait),
#endif
#ifdef SYS_pause
    MEMQ_SYSCALL(pause),
#endif
#ifdef SYS_open
    MEMQ_SYSCALL(open),
#endif
};
#undef MEMQ_SYSCALL

// The first line of /proc/PID/NAME without its newline; empty when it
// cannot be read.
std::string proc_first_line(pid_t pid, const char *name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        return {};
    }
    char line[256];
    std::string out = fgets(line, sizeof line, f) != nullptr ? line : "";
    fclose(f);
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

}  // namespace

std::string proc_waiting_in(pid_t pid) {
    // The syscall file reads "running" for a process on a CPU, or the
    // call's number and its arguments; -1 is a process stopped outside
    // any call. The wait channel is the kernel function it sleeps in, "0"
    // when it sleeps in none.
    std::string call = proc_first_line(pid, "syscall");
    std::string wchan = proc_first_line(pid, "wchan");
    if (call == "running") {
        return "on a CPU, in no system call";
    }
    std::string where;
    char *end = nullptr;
    long nr = call.empty() ? -1 : strtol(call.c_str(), &end, 10);
    if (nr >= 0 && end != call.c_str()) {
        where = "the system call " + std::to_string(nr);
        for (const SyscallName &s : SYSCALLS) {
            if (s.nr == nr) {
                where = std::string("the system call ") + s.name;
            }
        }
    }
    if (!wchan.empty() && wchan != "0") {
        where = where.empty() ? "the kernel function " + wchan
                              : where + " (kernel function " + wchan + ")";
    }
    return where.empty() ? where : "blocked in " + where;
}

}  // namespace peer
