#include "common/socket_fault.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Fault {
    int fd = -1;
    int err = 0;
    int left = 0;

    // Whether this call on fd is to fail; errno is set when it is.
    bool strikes(int on) {
        if (left <= 0 || on != fd) {
            return false;
        }
        left--;
        errno = err;
        return true;
    }
};

// Armed for one descriptor, the loop's: the test's peer on the other end
// of the socket is left alone.
Fault any_send;
Fault send_with_fd;
Fault any_receive;
int sends_failed;

struct Watch {
    int fd = -1;
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
};
Watch send_watched;

bool passes_descriptor(const msghdr *msg) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace testutil {

void send_fault_arm(int fd, int err, int times) {
    any_send = {fd, err, times};
}

void send_fd_fault_arm(int fd, int err, int times) {
    send_with_fd = {fd, err, times};
}

void recv_fault_arm(int fd, int err, int times) {
    any_receive = {fd, err, times};
}

int send_faults_injected() {
    return sends_failed;
}

void send_watch(int fd, void (*fn)(void *arg), void *arg) {
    send_watched = {fd, fn, arg};
}

}  // namespace testutil

// Defined in the program, these are found before the system library's.
extern "C" ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
    if (any_send.strikes(fd) || (passes_descriptor(msg) && send_with_fd.strikes(fd))) {
        sends_failed++;
        return -1;
    }
    if (fd == send_watched.fd && send_watched.fn != nullptr) {
        send_watched.fn(send_watched.arg);
    }
    return syscall(SYS_sendmsg, fd, msg, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr *msg, int flags) {
    if (any_receive.strikes(fd)) {
        return -1;
    }
    return syscall(SYS_recvmsg, fd, msg, flags);
}
