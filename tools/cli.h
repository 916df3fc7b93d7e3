// What the subcommands of memq-peer share: exit statuses, the command line's
// mistakes, which backend to start, and starting it with the reasons a start
// fails said in words. Single-threaded.
#pragma once

#include <cstdint>
#include <string>

#include "peer/backend.h"

namespace memq_peer {

// Exit statuses of the program.
inline constexpr int EXIT_PASSED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// How long memq-peer waits for a reply, and for the backend's exit once
// the connection is closed, unless --timeout says otherwise. A backend
// answers within milliseconds; one that has not answered after this long
// is stuck, and a person should hear about it rather than wait.
inline constexpr int DEFAULT_WAIT_MS = 10000;

// The argument of -t/--timeout for `command`: seconds above 0 and at most
// a day, a fraction allowed ("10", "0.5"), into wait_ms. False after a
// usage_error() line for anything else.
bool wait_option(const char *command, const char *arg, int &wait_ms);

// The backend that goes with this program: "memq" beside it, the installed
// "../libexec/mavid/memq" or the build tree's "../src/memq", relative to the
// directory of the running executable. Empty when none of them exists; then
// `looked` lists the places tried.
std::string default_backend(std::string &looked);

// The BACKEND operand of `command` ("memq-peer run"): the one given after
// the options, else default_backend(). Empty after a message on stderr when
// more than one is given or none can be found.
std::string backend_operand(const char *command, int argc, char **argv, int optind);

// A mistake on the command line of `command` ("memq-peer run"), as one line
// on stderr that ends by pointing at its --help. Returns EXIT_USAGE.
int usage_error(const char *command, const std::string &why);
// The same for what getopt_long() returned as `c` ('?' or ':'), which must
// run with opterr 0 and an optstring that starts with "+:", so that every
// message has our prefix rather than getopt's own.
int option_error(const char *command, int c, char **argv);

// Starts the program at path for one session, each wait for it limited to
// wait_ms. False after a message on stderr that names what failed.
bool start_backend(peer::Backend &backend, const std::string &path, int wait_ms);

// For a request of this type whose reply did not come within the wait
// limit: stops the backend at once (Backend::stop_now()) and says so, with
// what /proc showed it waiting in, as one sentence without a full stop.
std::string stop_unanswering(peer::Backend &backend, uint32_t type);

// How the backend ended, after stop() gave this status, as one sentence
// without a full stop: "the backend ended with exit status 0", or that it
// was still running past the wait limit and memq-peer stopped it.
std::string how_it_ended(const peer::Backend &backend, int status);

// When the backend's log shows that it could not confine itself, what to do
// about it, as one sentence; otherwise empty. Running memq-peer as an
// ordinary user is the usual cause, and chroot's "Operation not permitted"
// alone does not say so.
std::string confinement_hint(const peer::Backend &backend);

}  // namespace memq_peer
