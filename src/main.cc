// The composition root: start-up of the backend.
#include <errno.h>
#include <getopt.h>
#include <unistd.h>

#include "frame/queue_api.h"
#include "frame/startup.h"
#include "log/log.h"
#include "wiring.h"

int main(int argc, char *argv[]) {
    // Looked at before anything is opened on it, when it is still what the
    // launcher left there.
    const char *channel_problem = startup_channel_problem(STDIN_FILENO);
    if (startup_fill_std_fds() == -1) {
        // Without /dev/null a closed standard error cannot be kept from
        // receiving the next descriptor; where it is open, it says why.
        int why = errno;
        log_open(1);
        errno = why;
        log_warning_errno("cannot open /dev/null for a closed standard descriptor");
        die("exiting");
    }
    log_open(1);

    // No option is defined: any option at all is fatal, and getopt's own
    // diagnostic names it first. A leading '+' keeps glibc from permuting,
    // so parsing stops at the first operand and nothing after it is looked
    // at; the empty table of long options makes "--help" read as the
    // option it is. Whoever typed one is told where to look.
    static const option no_options[] = {{nullptr, 0, nullptr, 0}};
    while (getopt_long(argc, argv, "+", no_options, nullptr) != -1) {
        log_warning(
            "memq takes no options: the mail server's queue process starts it (see "
            "memq(8)); memq-peer(1) runs it by hand");
        die("bad option");
    }

    // Started by hand, from a terminal or with its input redirected, the
    // backend has no peer to serve and must not report success.
    if (channel_problem != nullptr) {
        die("descriptor 0 is %s, not a connected local stream socket: memq is started by the "
            "mail server's queue process (see memq(8))",
            channel_problem);
    }
    startup_close_inherited();

    install_store_handlers();

    // The loop returns only once the channel has ended, which is a normal
    // end of service.
    queue_api_run();
    return 0;
}
