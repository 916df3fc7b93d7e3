/*
 * Turns command-line mistakes into one prefixed line on stderr that yields EXIT_USAGE, and picks
 * and starts the backend. backend_operand() uses the operand when one is given, else
 * default_backend(), which tries candidates beside the running executable. start_backend() checks
 * the chosen path before start(), and sets the peer's wait limit only once a start has succeeded.
 */
#include "cli.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "peer/reply.h"

namespace memq_peer {

using peer::cat;

bool wait_option(const char *command, const char *arg, int &wait_ms) {
    std::optional<int> ms = peer::wait_ms_of(arg);
    if (!ms) {
        usage_error(command,
                    cat({"--timeout takes seconds above 0 and at most a day, such as 10 or 0.5, "
                         "not \"",
                         arg, "\""}));
        return false;
    }
    wait_ms = *ms;
    return true;
}

bool start_backend(peer::Backend &backend, const std::string &path, int wait_ms) {
    // Checked before start() so that a missing or non-executable path is reported by its reason in
    // words, rather than by whatever errno holds after a failed spawn.
    std::string why = peer::not_startable(path);
    if (!why.empty()) {
        fprintf(stderr, "memq-peer: backend %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    if (backend.start(path)) {
        backend.peer().set_wait_limit(wait_ms);
        return true;
    }
    // start() is called with default options, which pin no CPU, so a failure here is either the
    // log file or the spawn, and both leave errno set.
    if (strcmp(backend.failure(), "make a file for its log") == 0) {
        fprintf(stderr, "memq-peer: cannot make a file for the backend's log: %s\n",
                strerror(errno));
    } else {
        fprintf(stderr, "memq-peer: cannot start the backend %s: %s\n", path.c_str(),
                strerror(errno));
    }
    return false;
}

std::string default_backend(std::string &looked) {
    looked.clear();
    char self[PATH_MAX];
    // One byte is held back for the terminating NUL written below, since readlink() does not add
    // one.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        looked = "/proc/self/exe (unreadable)";
        return {};
    }
    self[n] = '\0';
    std::string dir(self);
    // Keeps the trailing slash, so "/usr/bin/memq-peer" leaves "/usr/bin/" and each candidate is
    // appended directly.
    dir.erase(dir.rfind('/') + 1);
    for (const char *rel : {"memq", "../libexec/mavid/memq", "../src/memq"}) {
        std::string candidate = dir + rel;
        if (peer::not_startable(candidate).empty()) {
            char resolved[PATH_MAX];
            // The candidate comes back canonical when realpath() resolves it, so "../src/memq" is
            // returned without its dots.
            return realpath(candidate.c_str(), resolved) != nullptr ? resolved : candidate;
        }
        looked += (looked.empty() ? "" : ", ") + candidate;
    }
    return {};
}

std::string backend_operand(const char *command, int argc, char **argv, int optind) {
    if (argc - optind > 1) {
        usage_error(command, cat({"one BACKEND at most, got \"", argv[optind + 1], "\" as well"}));
        return {};
    }
    if (optind < argc) {
        if (argv[optind][0] == '\0') {
            usage_error(command, "BACKEND is empty");
        }
        return argv[optind];
    }
    std::string looked;
    std::string path = default_backend(looked);
    if (path.empty()) {
        fprintf(stderr, "%s: no backend found (looked for %s); name one\n", command,
                looked.c_str());
    }
    return path;
}

int usage_error(const char *command, const std::string &why) {
    // Flushes what was already printed on standard output, so that when both streams share a
    // terminal or file the error line comes after it.
    fflush(stdout);
    fprintf(stderr, "%s: %s; see '%s --help'\n", command, why.c_str(), command);
    return EXIT_USAGE;
}

int option_error(const char *command, int c, char **argv) {
    // optopt names a short option. For a long one the word as typed is shown,
    // without any "=VALUE": optopt is then 0 for an unknown one and the
    // option's own value for one given an argument it does not take.
    std::string word = argv[optind - 1];
    bool long_option = word.compare(0, 2, "--") == 0;
    if (!long_option) {
        word = cat({"-", std::string(1, static_cast<char>(optopt))});
    }
    size_t equals = word.find('=');
    bool given_value = long_option && equals != std::string::npos;
    // Cuts at the first '=', so "--wait=5" becomes "--wait"; without an '=', min() keeps the whole
    // word.
    word.erase(std::min(equals, word.size()));
    if (c == ':') {
        return usage_error(command, cat({"option ", word, " needs an argument"}));
    }
    // A long option given "=VALUE" with a nonzero optopt is a known option that takes no argument;
    // "--nosuch=1" has optopt 0 and falls through as unknown.
    if (given_value && optopt != 0) {
        return usage_error(command, cat({"option ", word, " takes no argument"}));
    }
    return usage_error(command, cat({"unknown option ", word}));
}

}  // namespace memq_peer
