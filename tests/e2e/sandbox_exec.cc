// Runs a program inside a sandbox of the kind a service manager or a
// container puts around a daemon:
//
//   sandbox_exec no-inet PROGRAM [ARG...]
//       every later socket() of AF_INET or AF_INET6 fails with EAFNOSUPPORT,
//       as an address-family restriction makes it; local sockets still work
//   sandbox_exec local-only PROGRAM [ARG...]
//       every later socket() of a family other than AF_UNIX (netlink too)
//       fails with EAFNOSUPPORT, as RestrictAddressFamilies=AF_UNIX makes it
//   sandbox_exec no-filters PROGRAM [ARG...]
//       every later attempt to load a seccomp filter fails with EPERM, as a
//       container's own filter may make it
//   sandbox_exec no-seccomp-call PROGRAM [ARG...]
//       seccomp() fails with EPERM while prctl(PR_SET_SECCOMP) still loads a
//       filter, as an older profile that lists only the latter makes it
//   sandbox_exec no-random PROGRAM [ARG...]
//       getrandom() fails with EPERM, as a profile that refuses the
//       kernel's random source makes it
//   sandbox_exec no-close-range PROGRAM [ARG...]
//       close_range() fails with ENOSYS, as on a kernel before 5.9
//
// Exits 2 when the sandbox cannot be made, 127 when PROGRAM cannot start.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/syscall_fault.h"

int main(int argc, char **argv) {
    bool made;
    if (argc < 3) {
        fprintf(stderr,
                "usage: sandbox_exec "
                "no-inet|local-only|no-filters|no-seccomp-call|no-random|no-close-range PROGRAM "
                "[ARG...]\n");
        return 2;
    }
    if (strcmp(argv[1], "no-inet") == 0) {
        made = testutil::refuse_inet_sockets(EAFNOSUPPORT);
    } else if (strcmp(argv[1], "local-only") == 0) {
        made = testutil::refuse_all_but_local_sockets(EAFNOSUPPORT);
    } else if (strcmp(argv[1], "no-filters") == 0) {
        made = testutil::refuse_new_filters(EPERM);
    } else if (strcmp(argv[1], "no-seccomp-call") == 0) {
        made = testutil::fail_syscall(SYS_seccomp, EPERM);
    } else if (strcmp(argv[1], "no-random") == 0) {
        made = testutil::fail_syscall(SYS_getrandom, EPERM);
    } else if (strcmp(argv[1], "no-close-range") == 0) {
        made = testutil::fail_syscall(SYS_close_range, ENOSYS);
    } else {
        fprintf(stderr, "sandbox_exec: no sandbox named %s\n", argv[1]);
        return 2;
    }
    if (!made) {
        perror("sandbox_exec: seccomp");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror("sandbox_exec: execv");
    return 127;
}
