/*
 * Turns each workload's recorded cost into expected seconds, prints the plan before the first run,
 * and keeps a progress line on standard error. run_seconds scales a workload's cost by the sizes
 * chosen against its normal ones and gives one side its share. expected_seconds adds up the sides
 * run over every round, and announce adds that up over workloads and regimes, returning the middle
 * of the total. The progress object starts from that total; each ended run adds its own estimate
 * to done_, and times() stretches what is left by elapsed time over done_.
 */
#include "estimate.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace bench {

namespace {

// Multiplies both bounds, as when one round's span becomes that of every round.
span operator*(span s, double k) {
    return {s.low * k, s.high * k};
}

// The seconds every round of a workload is expected to take, both sides.
span expected_seconds(const workload &w, const options &opt, pinning pin) {
    // Starts at zero, so a side left out by the command line adds nothing.
    span round;
    if (opt.run_floor) {
        round += run_seconds(w, opt, backend_kind::floor, pin);
    }
    if (opt.run_memq) {
        round += run_seconds(w, opt, backend_kind::memq, pin);
    }
    return round * opt.rounds;
}

}  // namespace

// For example, 4.23 reads "4.2 s", 40 reads "40 s", and 150 reads "2.5 min".
std::string duration(double seconds) {
    if (seconds < 10) {
        return format("%.1f s", seconds);
    }
    if (seconds < 90) {
        return format("%.0f s", seconds);
    }
    return format("%.1f min", seconds / 60);
}

std::string duration(const span &s) {
    std::string low = duration(s.low);
    std::string high = duration(s.high);
    // A pinned regime's span has equal bounds, so it reads as a single duration.
    return low == high ? low : low + " to " + high;
}

span run_seconds(const workload &w, const options &opt, backend_kind kind, pinning pin) {
    const pair_cost &c = w.cost;
    const params normal = w.normal;
    const params pr = params_for(w, opt);
    // grows_with picks, through a member pointer, the size the cost grows with: normally n=1000
    // but run at n=4000 gives scale 4. A normal value of 0 keeps scale at 1 rather than dividing
    // by it.
    double scale = normal.*c.grows_with > 0 ? static_cast<double>(pr.*c.grows_with) /
                                                  static_cast<double>(normal.*c.grows_with)
                                            : 1;
    // A window wider than normal shrinks the estimate by the square root of the widening: 64
    // against a normal 16 divides it by 2. A narrower window leaves it alone.
    if (c.windowed && pr.window > normal.window) {
        scale /= std::sqrt(static_cast<double>(pr.window) / static_cast<double>(normal.window));
    }
    double share = kind == backend_kind::floor ? c.floor_share : 1 - c.floor_share;
    // Each run also starts and ends a backend.
    double same = c.same_seconds * scale * share + 0.01;
    double split = c.split_seconds * scale * share + 0.01;
    switch (pin) {
        case pinning::same:
            return {same, same};
        case pinning::split:
            return {split, split};
        case pinning::none:
            break;
    }
    // Unpinned, the run may land anywhere between the two pinned costs.
    return {std::min(same, split), std::max(same, split)};
}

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
    // Picks the singular or plural wording, and says which sides each round runs.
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

progress::progress(double total_estimate, size_t workloads)
    : total_(total_estimate),
      workloads_(workloads),
      start_(now()),
      terminal_(isatty(STDERR_FILENO) != 0) {}

void progress::clear() {
    if (shown_) {
        // Carriage return and erase-to-end-of-line remove the standing line; shown_ keeps this
        // from writing anything when no line stands.
        fputs("\r\033[K", stderr);
        shown_ = false;
    }
}

void progress::run_done(double estimate, const workload &w, const options &opt, int round) {
    // Counts estimated seconds, not wall time, so that times() can compare the two.
    done_ += estimate;
    if (terminal_) {
        clear();
        fprintf(stderr, "memq-bench: %s (%s) round %d/%d; %zu/%zu done, %s", w.name,
                name_of(opt.pin), round, opt.rounds, finished_, workloads_, times().c_str());
        fflush(stderr);
        shown_ = true;
    }
}

void progress::workload_done(const workload &w, const options &opt) {
    finished_++;
    if (!terminal_) {
        fprintf(stderr, "memq-bench: %s (%s) done, %zu of %zu; %s\n", w.name, name_of(opt.pin),
                finished_, workloads_, times().c_str());
    }
}

std::string progress::times() const {
    double elapsed = now() - start_;
    // Clamped at zero once the estimates are used up. With a total of 100, done_ at 20 and 30 s
    // elapsed, left is 80 × 30 / 20 = 120 s.
    double left = std::max(total_ - done_, 0.0);
    if (done_ > 0) {
        left *= elapsed / done_;
    }
    return format("%s in, about %s left", duration(elapsed).c_str(), duration(left).c_str());
}

}  // namespace bench
