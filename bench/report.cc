/*
 * Writes results to standard output: print_result writes a line per run, and print_table writes
 * the closing table from the collected ratios_of entries. summary renders a list of ratios as its
 * median followed by every value. Both printers flush stdout after writing, so lines appear as
 * they are made even through a pipe.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "estimate.h"

namespace bench {

namespace {

// The median of values; 0 when there are none.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values: 0.9, 1.0, 1.1, 1.2 gives
    // 1.1.
    return values[values.size() / 2];
}

}  // namespace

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

std::string summary(std::vector<double> values) {
    if (values.empty()) {
        return "n/a";
    }
    std::string each;
    // The values are listed in their given order before sorting, since the sort then reorders this
    // copy.
    for (double v : values) {
        each += format("%s%.3f", each.empty() ? "" : ",", v);
    }
    std::sort(values.begin(), values.end());
    return format("%.3f(pairs:%s)", values[values.size() / 2], each.c_str());
}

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
        // A workload without CPU ratios shows n/a rather than a median of 0.
        std::string cpu = r.cpu.empty() ? "n/a" : format("%.2f", median(r.cpu));
        printf("  %-10s %-5s %10.2f %17s %12s\n", r.name, r.pin, median(r.throughput),
               format("%.2f to %.2f", *low, *high).c_str(), cpu.c_str());
    }
    printf(
        "throughput: 1 is as fast as the floor, higher is better; backend CPU: per\n"
        "operation, 1 is as much as the floor, lower is better\n");
    fflush(stdout);
}

}  // namespace bench
