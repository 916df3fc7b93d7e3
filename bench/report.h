// What memq-bench prints on its standard output: a line per run, a line of
// ratios per workload and regime, and the table of their medians at the
// end. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// The result line of one run.
void print_result(const char *workload, backend_kind kind, int round, pinning pin, const result &r);

// The ratios of one workload, kept for the table at the end.
struct ratios_of {
    const char *name;
    const char *pin;
    std::vector<double> throughput;
    std::vector<double> cpu;
};

// The median, then every pair's value: "0.968(pairs:0.996,0.939,...)";
// "n/a" when there are none.
std::string summary(std::vector<double> values);

// One table for a person at the end, headed by the seconds the whole run
// took; the ratio lines above stay as they are, for scripts. A smoke
// check's table shows that one is made, and says that its figures measure
// nothing.
void print_table(const std::vector<ratios_of> &all, double seconds, bool smoke);

}  // namespace bench
