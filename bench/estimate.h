// How long a run of memq-bench should take, said before it starts and kept
// up to date as it goes: each workload's cost in each regime, scaled by the
// sizes given, and the progress line that stretches what is left by the
// pace so far. Single-threaded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "harness.h"
#include "workloads.h"

namespace bench {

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

// "40 s", "3.5 min".
std::string duration(double seconds);
// "40 s", or "40 s to 2.5 min" where the bounds read differently.
std::string duration(const span &s);

// The seconds one run of a workload on one side is expected to take with
// these options under this pinning, on a quiet machine: a span for none,
// which lands anywhere between the two pinned regimes.
span run_seconds(const workload &w, const options &opt, backend_kind kind, pinning pin);

// Before the first run, on standard error so that the standard output
// stays results alone: what will run, and about how long it will take,
// each regime on its own. The estimate, in seconds.
double announce(const std::vector<const workload *> &chosen, const options &opt);

// Where the run is, on standard error, so that the standard output stays
// results alone: on a pipe, one line as each workload finishes; on a
// terminal, one line rewritten after every run. The time left is what the
// estimates give for the runs still to come, stretched by how long the
// runs so far took against theirs, so that a busy machine's pace counts.
class progress {
  public:
    // The estimate of the whole run, in seconds, and how many workload
    // runs (workloads times regimes) it has.
    progress(double total_estimate, size_t workloads);

    // Takes the line off the terminal before anything else is written.
    void clear();
    // A run expected to take `estimate` seconds has ended.
    void run_done(double estimate, const workload &w, const options &opt, int round);
    // Every round of a workload has ended.
    void workload_done(const workload &w, const options &opt);

  private:
    // "2.6 s in, about 5.7 s left".
    std::string times() const;

    double total_;
    size_t workloads_;
    double start_;
    bool terminal_;
    double done_ = 0;
    size_t finished_ = 0;
    bool shown_ = false;
};

}  // namespace bench
