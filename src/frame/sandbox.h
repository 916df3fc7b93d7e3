// Containment of the confined backend: no core file, and a system-call
// filter that allows only what serving the queue needs.
//
// The backend holds every queued message in its memory. Once it has
// changed root and account, a fault reachable from the socket must not let
// it reach the network, start a program, map executable memory or trace
// another process, and a crash must not write the queue to disk. The
// filter is an allowlist checked against the architecture first; a call it
// does not allow fails with EACCES and is never a kill, so a call missed on
// some rare path costs one failed request rather than the whole queue.
//
// Single-threaded: the filter binds the calling thread, which in the
// backend is the whole process. Neither step can be undone.
#pragma once

#include <linux/filter.h>

#include <cstddef>

// Sets the core-file limit to 0, soft and hard, and makes the process not
// dumpable, so that neither a core file nor a core collector receives its
// memory. 0, or -1 with the errno of the step that failed.
int sandbox_no_core();

// Why the filter must be left out of this process, or null when it can be
// loaded: the runtimes of the sanitizers and of valgrind make system calls
// of their own that the backend never makes, and would break under it.
const char *sandbox_left_out();

// The backend's filter, for a channel on channel_fd: written into `code`
// (room for `room` instructions), its length returned. 0 with ENOTSUP on an
// architecture the filter is not written for (none is made rather than one
// that allows everything), or with ENOSPC when `room` is too small.
size_t sandbox_build(int channel_fd, sock_filter *code, size_t room);

// Sets PR_SET_NO_NEW_PRIVS and loads the filter sandbox_build() makes for
// channel_fd. 0; -1 with errno when it could not be built or the kernel
// refused a step (EINVAL without seccomp, or whatever a filter already in
// place answers); the process then runs without it.
int sandbox_load(int channel_fd);
