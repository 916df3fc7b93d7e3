/*
 * Turns memq-bench's arguments into an options value in one pass. parse reads each argument in
 * order, and an option that takes a value consumes the next argument. Helpers turn text into a
 * pinning regime, a bounded whole number or a wrapper command resolved against PATH, and every
 * rejection goes through usage_error. After the loop, parse applies the defaults that depend on
 * --smoke. It then checks each regime against the allowed CPUs, bounds the envelope size and
 * checks the workload names. Last of all, it checks the programs that will be started.
 */
#include "options.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frame/queue_proto.h"
#include "pinning.h"
#include "workloads.h"

namespace bench {

namespace {

// Matches one entry of a --pin list against name_of for each regime. parse splits the list on
// commas first, so an empty entry from a doubled or trailing comma also arrives here and is
// rejected.
pinning pinning_named(const std::string &name) {
    for (pinning p : {pinning::same, pinning::split, pinning::none}) {
        if (name == name_of(p)) {
            return p;
        }
    }
    usage_error("--pin takes same, split or none, not \"%s\"", name.c_str());
}

// The pin defaults stated here are the ones parse applies after its loop: none under --smoke, same
// and split otherwise. A change to one must be made to the other.
void usage(FILE *to) {
    fputs(
        "usage: memq-bench [options] [workload...]\n"
        "workloads: hello read lifecycle fill large drain soak (default: all of them)\n"
        "  --memq PATH     backend under test (default: the built memq)\n"
        "  --floor PATH    transport floor (default: the built memq-floor)\n"
        "  --only memq|floor  run one side only (no ratio)\n"
        "  --wrap 'CMD ARGS'  start memq under CMD, e.g. valgrind or strace\n"
        "  --pin P         same: driver and backends on one CPU (the cost of a request);\n"
        "                  split: on two (the latency a peer sees); none: unpinned.\n"
        "                  Repeat it or give a list (same,split) for several regimes\n"
        "                  (default: same and split; none with --smoke)\n"
        "  --rounds R      floor/memq pairs per workload (default 3)\n"
        "  -t SECONDS      the longest wait for a reply, for the backend to take a\n"
        "                  request, and for its exit at the end of a run (default\n"
        "                  10; a fraction allowed); past it, the backend is stopped\n"
        "                  and the run fails, saying where the backend was blocked\n"
        "  -n N            operations (requests, lives or reads; soak's mixed requests)\n"
        "  -w W            requests in flight (hello, read, fill's reads)\n"
        "  -s S            envelope bytes (soak's largest)\n"
        "  -c C            content bytes (lifecycle, fill, large, drain; soak's largest)\n"
        "  -m M            messages kept by fill, filled by drain, live in soak\n"
        "  --smoke         tiny sizes, one round: a check of every reply, which\n"
        "                  measures nothing\n"
        "  -v              show each backend's output and error after its run, and\n"
        "                  the whole of it when a run fails (without -v, its last\n"
        "                  10 lines)\n"
        "Progress and the time left go to standard error: a line per workload, or\n"
        "on a terminal one line kept up to date. A wrong or missing reply ends the\n"
        "run with status 1, showing what was expected and what came.\n",
        to);
}

// Splits a command on spaces; the first word is looked up in PATH.
std::vector<std::string> split_command(const char *cmd) {
    std::vector<std::string> words;
    std::string word;
    // Running up to and including the terminator lets the same branch push the last word. Runs of
    // spaces give no empty words, so "strace  -f" becomes strace and -f.
    for (const char *c = cmd;; c++) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
            if (*c == '\0') {
                break;
            }
        } else {
            word += *c;
        }
    }
    // A first word with a slash is used as it stands. Otherwise the first executable candidate in
    // PATH order replaces it. When none matches, the bare name stays, and wrapper_of detects that
    // by its lack of a slash.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char *path = getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t start = 0;
        // With <=, an empty last entry after a trailing colon is still tried, as "/" plus the
        // name. For example, "/usr/bin:" tries /usr/bin/strace and then /strace.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) {
                end = dirs.size();
            }
            std::string candidate = dirs.substr(start, end - start) + "/" + words[0];
            if (access(candidate.c_str(), X_OK) == 0) {
                words[0] = candidate;
                break;
            }
            start = end + 1;
        }
    }
    return words;
}

// A whole number of at least `least` (0 or 1): a count of 0 would run
// nothing, so the options that count take none.
long number(const std::string &option, const char *text, long least) {
    char *end;
    // strtol sets errno only on failure, so it is cleared first; a value left over from an earlier
    // call would otherwise reject a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The first-digit test rejects empty text, leading spaces and signs, all of which strtol would
    // accept. The *end test rejects trailing text such as "10k", and the cap keeps the value
    // within an int for --rounds. For -n, "0" fails the least test and "-5" fails the digit test.
    if (errno != 0 || !isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' || v < least ||
        v > INT_MAX) {
        usage_error("%s takes a whole number%s, not \"%s\"", option.c_str(),
                    least > 0 ? " above 0" : "", text);
    }
    return v;
}

// The program that starts memq under --wrap, found where the shell would
// find it; a mistake in it must not pass for memq missing.
std::vector<std::string> wrapper_of(const char *cmd) {
    std::vector<std::string> words = split_command(cmd);
    if (words.empty()) {
        usage_error("--wrap takes a command, such as 'strace -f', not \"%s\"", cmd);
    }
    if (words[0].find('/') == std::string::npos) {
        usage_error("--wrap: no program %s in PATH", words[0].c_str());
    }
    // An empty reason means the program can be started.
    std::string why = peer::not_startable(words[0]);
    if (!why.empty()) {
        usage_error("--wrap: %s: %s", words[0].c_str(), why.c_str());
    }
    return words;
}

// Each side that will run must be a program that can be started, before
// anything has run.
void check_programs(const options &opt) {
    for (backend_kind kind : {backend_kind::floor, backend_kind::memq}) {
        // A side turned off by --only is not checked, so a bad path for that side passes.
        if (kind == backend_kind::floor ? !opt.run_floor : !opt.run_memq) {
            continue;
        }
        const std::string &path = kind == backend_kind::floor ? opt.floor : opt.memq;
        std::string why = peer::not_startable(path);
        if (!why.empty()) {
            usage_error("--%s %s: %s", name_of(kind), path.c_str(), why.c_str());
        }
    }
}

}  // namespace

options parse(int argc, char **argv) {
    options opt;
    std::vector<std::string> names;
    // A later option overwrites an earlier one, so -n 5 -n 7 gives 7; only --pin accumulates.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // value() advances i past what it returns, so a value is never read again as an option or
        // a workload. This holds even for a value starting with a dash: -c -5 hands "-5" to
        // number.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                usage_error("option %s needs a value", a.c_str());
            }
            return argv[++i];
        };
        if (a == "--memq") {
            opt.memq = value();
        } else if (a == "--floor") {
            opt.floor = value();
        } else if (a == "--only") {
            std::string side = value();
            // Both flags are set on each --only, so the last one given wins.
            opt.run_floor = side == "floor";
            opt.run_memq = side == "memq";
            if (!opt.run_floor && !opt.run_memq) {
                usage_error("--only takes memq or floor, not \"%s\"", side.c_str());
            }
        } else if (a == "--wrap") {
            opt.wrap = wrapper_of(value());
        } else if (a == "--pin") {
            std::string list = value();
            // Each comma-separated entry, including an empty one at the end, goes to
            // pinning_named. For example, "same,split" adds two regimes, and a repeated name adds
            // that regime again.
            for (size_t at = 0; at <= list.size();) {
                size_t end = std::min(list.find(',', at), list.size());
                opt.pins.push_back(pinning_named(list.substr(at, end - at)));
                at = end + 1;
            }
        } else if (a == "--rounds") {
            opt.rounds = static_cast<int>(number(a, value(), 1));
        } else if (a == "-t") {
            const char *text = value();
            std::optional<int> ms = peer::wait_ms_of(text);
            if (!ms) {
                usage_error(
                    "-t takes seconds above 0 and at most a day, such as 10 or 0.5, "
                    "not \"%s\"",
                    text);
            }
            opt.wait_ms = *ms;
        } else if (a == "-n") {
            opt.n = number(a, value(), 1);
        } else if (a == "-w") {
            opt.window = number(a, value(), 1);
        } else if (a == "-s") {
            opt.size = number(a, value(), 0);
        } else if (a == "-c") {
            opt.content = number(a, value(), 0);
        } else if (a == "-m") {
            opt.messages = number(a, value(), 1);
        } else if (a == "--smoke") {
            opt.smoke = true;
        } else if (a == "-v") {
            opt.verbose = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else if (!a.empty() && a[0] == '-') {
            usage_error("unknown option %s", a.c_str());
        } else {
            names.push_back(a);
        }
    }
    // This is set after the loop, so --smoke overrides --rounds whatever their order.
    if (opt.smoke) {
        opt.rounds = 1;
    }
    if (opt.pins.empty()) {
        opt.pins = opt.smoke ? std::vector<pinning>{pinning::none}
                             : std::vector<pinning>{pinning::same, pinning::split};
    }
    // An unreadable affinity gives no CPUs, and every regime rejects that here, since each needs
    // at least one. pin_driver's opt.cpus.at(0) relies on this check.
    opt.cpus = allowed_cpus();
    for (pinning p : opt.pins) {
        size_t needed = p == pinning::split ? 2 : 1;
        if (opt.cpus.size() < needed) {
            fail("--pin %s needs %zu CPUs; this process may use %zu", name_of(p), needed,
                 opt.cpus.size());
        }
    }
    if (opt.size > static_cast<long>(QUEUE_ENVELOPE_BUF)) {
        usage_error("-s: an envelope is read back whole only up to %zu bytes", QUEUE_ENVELOPE_BUF);
    }
    for (const std::string &n : names) {
        bool known = false;
        for (const workload &w : WORKLOADS) {
            known = known || n == w.name;
        }
        if (!known) {
            usage_error("unknown workload \"%s\"", n.c_str());
        }
    }
    opt.workloads = names;
    check_programs(opt);
    return opt;
}

}  // namespace bench
