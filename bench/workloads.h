// The workloads memq-bench runs, and their table. Each drives one backend
// through a session, checks every reply and returns what its measured phase
// cost; it leaves the session open for the caller to finish.
//
// The request-rate workloads (rate.cc) time small requests one after the
// other or a window at a time; the memory workloads (memory.cc, soak.cc)
// ask what the backend holds for what it stores, and whether it gives it
// back.
#pragma once

#include "harness.h"

namespace bench {

// QUEUE_HELLO, `n` of them, `window` in flight.
result run_hello(Backend &b, const params &pr);
// QUEUE_ENVELOPE_READ of one envelope of `size` bytes, `n` times.
result run_read(Backend &b, const params &pr);
// `n` whole lives of a message of `content` bytes with one envelope.
result run_lifecycle(Backend &b, const params &pr);

// `messages` messages stored, then `n` reads of random envelopes timed.
result run_fill(Backend &b, const params &pr);
// `messages` messages stored and removed, then half of them again.
result run_drain(Backend &b, const params &pr);
// One message of `content` bytes stored and opened.
result run_large(Backend &b, const params &pr);
// `n` requests of a fixed mix on a steady `messages` live messages.
result run_soak(Backend &b, const params &pr);

// How long one floor/memq pair of a workload took at its normal sizes on
// the development machine (2 shared cores, each pair started once the
// machine had been idle for 3 seconds), in each regime, its start and
// set-up included; the size its time grows with; the floor's share of the
// pair; and whether requests in flight shorten it (round trips at window
// 1, by about the square root of the window): what the estimate before a
// run is made of (estimate.cc). On one CPU a pair costs what both sides'
// work adds up to; on two, every round trip also waits for the other CPU
// to wake from idle, so the workloads made of many small round trips take
// up to sixteen times as long. Unpinned, a run lands anywhere between the
// two. The machine's load can double any of them.
struct pair_cost {
    double same_seconds;
    double split_seconds;
    long params::*grows_with;
    double floor_share;
    bool windowed;
};

// One workload: its name, what runs it, its sizes by default and in a
// smoke check, and what a pair of it costs.
struct workload {
    const char *name;
    result (*run)(Backend &, const params &);
    params normal;
    params smoke;
    pair_cost cost;
};

// Every workload, in the order a run takes them.
inline const workload WORKLOADS[] = {
    {"hello",
     run_hello,
     {200000, 1, 0, 0, 0},
     {200, 4, 0, 0, 0},
     {1.7, 27.5, &params::n, 0.5, true}},
    {"read",
     run_read,
     {200000, 1, 512, 0, 0},
     {200, 4, 512, 0, 0},
     {1.7, 27.8, &params::n, 0.5, true}},
    {"lifecycle",
     run_lifecycle,
     {5000, 1, 512, 4096, 0},
     {20, 1, 512, 10000, 0},
     {0.6, 3.8, &params::n, 0.4, false}},
    {"fill",
     run_fill,
     {100000, 1, 512, 4096, 100000},
     {200, 4, 512, 4096, 300},
     {5.2, 17.8, &params::messages, 0.4, false}},
    {"large",
     run_large,
     {1, 1, 0, 64L << 20, 0},
     {1, 1, 0, 3L << 20, 0},
     {0.6, 0.8, &params::content, 0.45, false}},
    {"drain",
     run_drain,
     {0, 1, 512, 4096, 100000},
     {0, 1, 512, 4096, 300},
     {7.0, 7.2, &params::messages, 0.2, false}},
    {"soak",
     run_soak,
     {1000000, 1, 2048, 131072, 10000},
     {2000, 1, 512, 20000, 50},
     {19.8, 55.4, &params::n, 0.25, false}},
};

// The sizes a workload runs with: its defaults (the smoke check's with
// --smoke), or what the command line gives.
params params_for(const workload &w, const options &opt);

}  // namespace bench
