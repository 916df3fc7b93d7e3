// Containment of the confined backend: no core file, no new process, no
// memory made executable, and a system-call filter that allows only what
// serving the queue needs.
//
// The backend holds every queued message in its memory. Once it has
// changed root and account, a fault reachable from the socket must not let
// it reach the network, start a program, map executable memory, trace
// another process, write to a file it did not make or to the channel by
// any other means than a message, and a crash must not write the queue to
// disk. The filter is an allowlist checked against the architecture first;
// a call it does not allow fails with EACCES and is never a kill, so a call
// missed on some rare path costs one failed request rather than the whole
// queue. Built with MEMQ_SANDBOX_TRAP, a refused call still fails with
// EACCES, but only after a line that names it ("warn: queue-api: system
// call refused: NAME (NUMBER)"): the way to find a call that a new system
// library makes and the list lacks.
//
// Each rule of the filter is one block that tests one call's number and
// ends in a return on every path, so that a rule can be read and checked
// alone and no jump leaves its block.
//
// Single-threaded: the filter binds the calling thread, which in the
// backend is the whole process. None of the steps can be undone.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>

// Sets the core-file limit to 0, soft and hard, and makes the process not
// dumpable, so that neither a core file nor a core collector receives its
// memory. 0, or -1 with the errno of the step that failed.
int sandbox_no_core();

// Sets the limit on processes to 0, soft and hard: the account may start
// no process or thread, whatever the filter allows. 0, or -1 with errno.
int sandbox_no_new_processes();

// Forbids memory that is writable and executable, and memory that becomes
// executable later (PR_SET_MDWE). 0; -1 with EINVAL on a kernel before 6.3,
// which has no such setting.
int sandbox_no_exec_gain();

// Why the filter and the limits beside it must be left out of this
// process, or null when they can be set: the runtimes of the sanitizers and
// of valgrind make system calls and mappings of their own that the backend
// never makes, and would break under them.
const char *sandbox_left_out();

// What the filter is written for: the one process it binds.
struct sandbox_setting {
    // The channel's socket: the only descriptor that carries messages.
    int channel_fd;
    // The log's descriptor, which alone may take a send from the log.
    int log_fd;
    // The two file-creation masks the backend sets: the one it makes its
    // temporary files under, and the one in force when it confined itself.
    mode_t temporary_umask;
    mode_t umask;
    // The process's own id, the only one it may signal.
    pid_t pid;
};

// The backend's filter for `setting`: written into `code` (room for `room`
// instructions), its length returned. 0 with ENOTSUP on an architecture the
// filter is not written for (none is made rather than one that allows
// everything), or with ENOSPC when `room` is too small.
size_t sandbox_build(const sandbox_setting &setting, sock_filter *code, size_t room);

// The filter's room in instructions: enough for any setting.
inline constexpr size_t SANDBOX_ROOM = 256;

// Sets PR_SET_NO_NEW_PRIVS and loads the filter sandbox_build() makes for
// `setting`, through seccomp(2), or through prctl(PR_SET_SECCOMP) where an
// outer filter refuses the first. 0; -1 with errno when it could not be
// built or the kernel refused every way (EINVAL without seccomp, or
// whatever a filter already in place answers); the process then runs
// without it.
int sandbox_load(const sandbox_setting &setting);
