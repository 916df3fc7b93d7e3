// memq-bench: drives a queue backend as the mail server's queue process
// does and measures what each workload costs, side by side with the
// transport floor (memq-floor), so that the ratio of the two is measured on
// the same machine at the same moment.
//
// Every reply is checked against what the request must produce; the first
// wrong reply, a backend that dies or exits with a status other than 0, or
// a descriptor left open by a lifecycle ends the run with status 1.
//
// This file holds the command line and the run loop: pairs of floor and memq
// runs, their result lines and the ratios' medians. The workloads are in
// workloads.h, what they share in harness.h.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frame/queue_proto.h"
#include "harness.h"
#include "workloads.h"

namespace bench {

namespace {

struct workload {
    const char *name;
    result (*run)(Backend &, const params &);
    params normal;
    params smoke;
};

const workload WORKLOADS[] = {
    {"hello", run_hello, {200000, 1, 0, 0, 0}, {200, 4, 0, 0, 0}},
    {"read", run_read, {200000, 1, 512, 0, 0}, {200, 4, 512, 0, 0}},
    {"lifecycle", run_lifecycle, {5000, 1, 512, 4096, 0}, {20, 1, 512, 10000, 0}},
    {"fill", run_fill, {100000, 1, 512, 4096, 100000}, {200, 4, 512, 4096, 300}},
    {"large", run_large, {1, 1, 0, 64L << 20, 0}, {1, 1, 0, 3L << 20, 0}},
    {"drain", run_drain, {0, 1, 512, 4096, 100000}, {0, 1, 512, 4096, 300}},
    {"soak", run_soak, {1000000, 1, 2048, 131072, 10000}, {2000, 1, 512, 20000, 50}},
};

// How long one floor/memq pair of each workload took at its normal sizes
// on the development machine (2 shared cores, quiet), in each regime, its
// start and set-up included; the size its time grows with; the floor's
// share of the pair; and whether requests in flight shorten it (round
// trips at window 1, by about the square root of the window): what the
// estimate before a run is made of. On one CPU a pair costs what both
// sides' work adds up to; on two, every round trip also waits for the
// other CPU to wake, and the workloads made of many small round trips take
// several times as long. Unpinned, a run lands anywhere between the two.
// The machine's load can double any of them.
struct estimate {
    const char *name;
    double same_seconds;
    double split_seconds;
    long params::*grows_with;
    double floor_share;
    bool windowed;
};

const estimate ESTIMATES[] = {
    {"hello", 3.8, 3.8, &params::n, 0.5, true},
    {"read", 4, 4, &params::n, 0.5, true},
    {"lifecycle", 1.25, 1.25, &params::n, 0.4, false},
    {"fill", 9, 9, &params::messages, 0.4, false},
    {"large", 0.75, 0.75, &params::content, 0.45, false},
    {"drain", 10.5, 10.5, &params::messages, 0.2, false},
    {"soak", 29, 29, &params::n, 0.25, false},
};

params params_for(const workload &w, const options &opt) {
    params pr = opt.smoke ? w.smoke : w.normal;
    if (opt.n > 0) {
        pr.n = opt.n;
    }
    if (opt.window > 0) {
        pr.window = opt.window;
    }
    if (opt.size >= 0) {
        pr.size = opt.size;
    }
    if (opt.content >= 0) {
        pr.content = opt.content;
    }
    if (opt.messages > 0) {
        pr.messages = opt.messages;
    }
    return pr;
}

// The CPUs this process may run on, in increasing order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

pinning pinning_named(const std::string &name) {
    for (pinning p : {pinning::same, pinning::split, pinning::none}) {
        if (name == name_of(p)) {
            return p;
        }
    }
    usage_error("--pin takes same, split or none, not \"%s\"", name.c_str());
}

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
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        const char *path = getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        size_t start = 0;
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
    errno = 0;
    long v = strtol(text, &end, 10);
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

options parse(int argc, char **argv) {
    options opt;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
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
            opt.run_floor = side == "floor";
            opt.run_memq = side == "memq";
            if (!opt.run_floor && !opt.run_memq) {
                usage_error("--only takes memq or floor, not \"%s\"", side.c_str());
            }
        } else if (a == "--wrap") {
            opt.wrap = wrapper_of(value());
        } else if (a == "--pin") {
            std::string list = value();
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
    if (opt.smoke) {
        opt.rounds = 1;
    }
    if (opt.pins.empty()) {
        opt.pins = opt.smoke ? std::vector<pinning>{pinning::none}
                             : std::vector<pinning>{pinning::same, pinning::split};
    }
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

// "40 s", "3.5 min".
std::string duration(double seconds) {
    if (seconds < 10) {
        return format("%.1f s", seconds);
    }
    if (seconds < 90) {
        return format("%.0f s", seconds);
    }
    return format("%.1f min", seconds / 60);
}

// A time that is known only to lie between two bounds; both are the same
// where it is known.
struct span {
    double low = 0;
    double high = 0;

    double middle() const { return (low + high) / 2; }
    span &operator+=(const span &o) {
        low += o.low;
        high += o.high;
        return *this;
    }
};

span operator*(span s, double k) {
    return {s.low * k, s.high * k};
}

// "40 s", or "40 s to 2.5 min" where the bounds read differently.
std::string duration(const span &s) {
    std::string low = duration(s.low);
    std::string high = duration(s.high);
    return low == high ? low : low + " to " + high;
}

// The seconds one run of a workload on one side is expected to take with
// these options under this pinning, on a quiet machine.
span run_seconds(const workload &w, const options &opt, backend_kind kind, pinning pin) {
    for (const estimate &e : ESTIMATES) {
        if (std::string(e.name) != w.name) {
            continue;
        }
        const params normal = w.normal;
        const params pr = params_for(w, opt);
        double scale = normal.*e.grows_with > 0 ? static_cast<double>(pr.*e.grows_with) /
                                                      static_cast<double>(normal.*e.grows_with)
                                                : 1;
        if (e.windowed && pr.window > normal.window) {
            scale /= std::sqrt(static_cast<double>(pr.window) / static_cast<double>(normal.window));
        }
        double share = kind == backend_kind::floor ? e.floor_share : 1 - e.floor_share;
        // Each run also starts and ends a backend.
        double same = e.same_seconds * scale * share + 0.01;
        double split = e.split_seconds * scale * share + 0.01;
        switch (pin) {
            case pinning::same:
                return {same, same};
            case pinning::split:
                return {split, split};
            case pinning::none:
                break;
        }
        return {std::min(same, split), std::max(same, split)};
    }
    return {};
}

// The seconds every round of a workload is expected to take, both sides.
span expected_seconds(const workload &w, const options &opt, pinning pin) {
    span round;
    if (opt.run_floor) {
        round += run_seconds(w, opt, backend_kind::floor, pin);
    }
    if (opt.run_memq) {
        round += run_seconds(w, opt, backend_kind::memq, pin);
    }
    return round * opt.rounds;
}

// Where the run is, on standard error, so that the standard output stays
// results alone: on a pipe, one line as each workload finishes; on a
// terminal, one line rewritten after every run. The time left is what the
// estimates give for the runs still to come, stretched by how long the
// runs so far took against theirs, so that a busy machine's pace counts.
class progress {
  public:
    progress(double total_estimate, size_t workloads)
        : total_(total_estimate),
          workloads_(workloads),
          start_(now()),
          terminal_(isatty(STDERR_FILENO) != 0) {}

    // Takes the line off the terminal before anything else is written.
    void clear() {
        if (shown_) {
            fputs("\r\033[K", stderr);
            shown_ = false;
        }
    }
    // A run expected to take `estimate` seconds has ended.
    void run_done(double estimate, const workload &w, const options &opt, int round) {
        done_ += estimate;
        if (terminal_) {
            clear();
            fprintf(stderr, "memq-bench: %s (%s) round %d/%d; %zu/%zu done, %s", w.name,
                    name_of(opt.pin), round, opt.rounds, finished_, workloads_, times().c_str());
            fflush(stderr);
            shown_ = true;
        }
    }
    void workload_done(const workload &w, const options &opt) {
        finished_++;
        if (!terminal_) {
            fprintf(stderr, "memq-bench: %s (%s) done, %zu of %zu; %s\n", w.name, name_of(opt.pin),
                    finished_, workloads_, times().c_str());
        }
    }

  private:
    std::string times() const {
        double elapsed = now() - start_;
        double left = std::max(total_ - done_, 0.0);
        if (done_ > 0) {
            left *= elapsed / done_;
        }
        return format("%s in, about %s left", duration(elapsed).c_str(), duration(left).c_str());
    }

    double total_;
    size_t workloads_;
    double start_;
    bool terminal_;
    double done_ = 0;
    size_t finished_ = 0;
    bool shown_ = false;
};

void print_result(const char *workload, backend_kind kind, int round, pinning pin,
                  const result &r) {
    printf(
        "result workload=%s backend=%s round=%d pin=%s ops=%ld seconds=%.4f ops_per_s=%.0f "
        "cpu_us_per_op=%.2f rss_kb=%ld hwm_kb=%ld %s\n",
        workload, name_of(kind), round, name_of(pin), r.ops, r.seconds,
        static_cast<double>(r.ops) / r.seconds, r.cpu_seconds * 1e6 / static_cast<double>(r.ops),
        r.rss_kb, r.hwm_kb, r.extra.c_str());
    fflush(stdout);
}

// One run of the workload on one side, its result line, and the progress
// shown after it.
result run_once(const workload &w, const options &opt, backend_kind kind, int round,
                progress &shown) {
    params pr = params_for(w, opt);
    result r;
    {
        Backend b;
        start_backend(b, opt, kind);
        r = w.run(b, pr);
        shown.clear();
        finish(b, opt);
    }
    print_result(w.name, kind, round, opt.pin, r);
    shown.run_done(run_seconds(w, opt, kind, opt.pin).middle(), w, opt, round);
    return r;
}

// Before the first run, on standard error so that the standard output
// stays results alone: what will run, and about how long it will take,
// each regime on its own. The estimate, in seconds.
double announce(const std::vector<const workload *> &chosen, const options &opt) {
    std::string names;
    for (const workload *w : chosen) {
        names += format("%s%s", names.empty() ? "" : " ", w->name);
    }
    span total;
    std::string regimes;
    std::string each;
    for (pinning p : opt.pins) {
        span regime;
        std::string workloads;
        for (const workload *w : chosen) {
            span t = expected_seconds(*w, opt, p);
            regime += t;
            workloads +=
                format("%s%s %s", workloads.empty() ? "" : ", ", w->name, duration(t).c_str());
        }
        total += regime;
        regimes += format("%s%s", regimes.empty() ? "" : ", ", name_of(p));
        each += format("%s%s %s: %s", each.empty() ? "" : "; ", name_of(p),
                       duration(regime).c_str(), workloads.c_str());
    }
    const bool plural = opt.rounds != 1;
    const char *sides = opt.run_floor && opt.run_memq
                            ? (plural ? "floor/memq pairs" : "floor/memq pair")
                        : opt.run_floor ? (plural ? "runs of the floor" : "run of the floor")
                                        : (plural ? "runs of memq" : "run of memq");
    fprintf(stderr, "memq-bench: %zu workload%s (%s), %d %s each%s, pinned: %s\n", chosen.size(),
            chosen.size() == 1 ? "" : "s", names.c_str(), opt.rounds, sides,
            opt.smoke ? ", at smoke sizes" : "", regimes.c_str());
    fprintf(stderr,
            "memq-bench: about %s if the machine is quiet (%s); a busy one takes longer%s\n",
            duration(total).c_str(), each.c_str(),
            opt.wrap.empty() ? "" : ", and so does memq under --wrap");
    if (opt.smoke) {
        fprintf(stderr, "memq-bench: a smoke check: every reply is checked, nothing is measured\n");
    }
    return total.middle();
}

// The ratios of one workload, kept for the table at the end.
struct ratios_of {
    const char *name;
    const char *pin;
    std::vector<double> throughput;
    std::vector<double> cpu;
};

// The median of values; 0 when there are none.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One table for a person at the end; the ratio lines above stay as they
// are, for scripts. A smoke check's table shows that one is made, and says
// that its figures measure nothing.
void print_table(const std::vector<ratios_of> &all, double seconds, bool smoke) {
    if (all.empty()) {
        return;
    }
    if (smoke) {
        printf(
            "\nsummary of the smoke check, in %s: at these sizes and one round the ratios\n"
            "below measure nothing; they show that the table is made\n",
            duration(seconds).c_str());
    } else {
        printf("\nsummary, in %s: memq over the floor, median of each workload's pairs\n",
               duration(seconds).c_str());
    }
    printf("  %-10s %-5s %10s %17s %12s\n", "workload", "pin", "throughput", "pairs",
           "backend CPU");
    for (const ratios_of &r : all) {
        auto [low, high] = std::minmax_element(r.throughput.begin(), r.throughput.end());
        std::string cpu = r.cpu.empty() ? "n/a" : format("%.2f", median(r.cpu));
        printf("  %-10s %-5s %10.2f %17s %12s\n", r.name, r.pin, median(r.throughput),
               format("%.2f to %.2f", *low, *high).c_str(), cpu.c_str());
    }
    printf(
        "throughput: 1 is as fast as the floor, higher is better; backend CPU: per\n"
        "operation, 1 is as much as the floor, lower is better\n");
    fflush(stdout);
}

// The median, then every pair's value.
std::string summary(std::vector<double> values) {
    if (values.empty()) {
        return "n/a";
    }
    std::string each;
    for (double v : values) {
        each += format("%s%.3f", each.empty() ? "" : ",", v);
    }
    std::sort(values.begin(), values.end());
    return format("%.3f(pairs:%s)", values[values.size() / 2], each.c_str());
}

// Every workload chosen, under the regime opt.pin; each one's ratios join
// the table.
void run_regime(const options &opt, const std::vector<const workload *> &chosen,
                std::vector<ratios_of> &table, progress &shown) {
    pin_driver(opt);
    for (const workload *chosen_one : chosen) {
        const workload &w = *chosen_one;
        // Throughput ratios (memq/floor, higher is better) and backend CPU
        // ratios (memq/floor per operation, lower is better), pair by pair.
        std::vector<double> ratios;
        std::vector<double> cpu_ratios;
        for (int round = 1; round <= opt.rounds; round++) {
            result f;
            result m;
            if (opt.run_floor) {
                f = run_once(w, opt, backend_kind::floor, round, shown);
            }
            if (opt.run_memq) {
                m = run_once(w, opt, backend_kind::memq, round, shown);
            }
            if (opt.run_floor && opt.run_memq) {
                ratios.push_back(f.seconds / m.seconds);
                if (f.cpu_seconds > 0 && m.cpu_seconds > 0) {
                    cpu_ratios.push_back(m.cpu_seconds / f.cpu_seconds);
                }
            }
        }
        if (!ratios.empty()) {
            shown.clear();
            printf("ratio workload=%s pin=%s memq/floor=%s cpu_memq/floor=%s\n", w.name,
                   name_of(opt.pin), summary(ratios).c_str(), summary(cpu_ratios).c_str());
            fflush(stdout);
            table.push_back({w.name, name_of(opt.pin), ratios, cpu_ratios});
        }
        shown.workload_done(w, opt);
    }
}

int run(int argc, char **argv) {
    options opt = parse(argc, argv);
    // A backend that goes away must show as a failed send, not kill us.
    signal(SIGPIPE, SIG_IGN);
    // Workloads run in the table's order, whatever the command line's.
    std::vector<const workload *> chosen;
    for (const workload &w : WORKLOADS) {
        if (opt.workloads.empty() ||
            std::find(opt.workloads.begin(), opt.workloads.end(), w.name) != opt.workloads.end()) {
            chosen.push_back(&w);
        }
    }
    progress shown(announce(chosen, opt), chosen.size() * opt.pins.size());
    const double start = now();
    std::vector<ratios_of> table;
    for (pinning p : opt.pins) {
        opt.pin = p;
        run_regime(opt, chosen, table, shown);
    }
    shown.clear();
    print_table(table, now() - start, opt.smoke);
    if (opt.smoke) {
        printf("%ssmoke check passed: every reply was as expected\n", table.empty() ? "" : "\n");
    }
    return 0;
}

}  // namespace

}  // namespace bench

int main(int argc, char **argv) {
    return bench::run(argc, argv);
}
