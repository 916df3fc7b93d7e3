// Failures of the socket calls on demand. A binary that links
// socket_fault.cc has its own sendmsg() and recvmsg(), which the code under
// test calls instead of the system library's: once armed for a descriptor,
// they fail the next few calls on it with the given error and pass every
// other call straight to the kernel, so that a test can fail its loop's
// calls and still make its own.
#pragma once

namespace testutil {

// The next `times` calls of sendmsg() on fd fail with err.
void send_fault_arm(int fd, int err, int times);

// The next `times` calls of sendmsg() on fd that pass a descriptor fail
// with err; calls without one go through.
void send_fd_fault_arm(int fd, int err, int times);

// The next `times` calls of recvmsg() on fd fail with err.
void recv_fault_arm(int fd, int err, int times);

// How many sendmsg() calls have been failed on purpose so far.
int send_faults_injected();

// Calls fn(arg) just before every sendmsg() on fd that goes to the kernel,
// so that a test can see what had happened by the time something was sent;
// fd -1 stops it.
void send_watch(int fd, void (*fn)(void *arg), void *arg);

}  // namespace testutil
