// memq-bench: drives a queue backend as the mail server's queue process
// does and measures what each workload costs, side by side with the
// transport floor (memq-floor), so that the ratio of the two is measured on
// the same machine at the same moment.
//
// Every reply is checked against what the request must produce; the first
// wrong reply, a backend that dies or exits with a status other than 0, or
// a descriptor left open by a lifecycle ends the run with status 1.
//
// This file holds the run loop: the regimes, and in each the pairs of floor
// and memq runs of every workload chosen. The command line is in options.h,
// the estimate and the progress line in estimate.h, where the processes
// run in pinning.h, what is printed in report.h; the workloads are in
// workloads.h, what they share in harness.h.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "estimate.h"
#include "harness.h"
#include "options.h"
#include "pinning.h"
#include "report.h"
#include "workloads.h"

namespace bench {

namespace {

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
