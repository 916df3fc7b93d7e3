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

// One workload: its name, what runs it, and its sizes by default and in a
// smoke check.
struct workload {
    const char *name;
    result (*run)(Backend &, const params &);
    params normal;
    params smoke;
};

// Every workload, in the order a run takes them.
inline const workload WORKLOADS[] = {
    {"hello", run_hello, {200000, 1, 0, 0, 0}, {200, 4, 0, 0, 0}},
    {"read", run_read, {200000, 1, 512, 0, 0}, {200, 4, 512, 0, 0}},
    {"lifecycle", run_lifecycle, {5000, 1, 512, 4096, 0}, {20, 1, 512, 10000, 0}},
    {"fill", run_fill, {100000, 1, 512, 4096, 100000}, {200, 4, 512, 4096, 300}},
    {"large", run_large, {1, 1, 0, 64L << 20, 0}, {1, 1, 0, 3L << 20, 0}},
    {"drain", run_drain, {0, 1, 512, 4096, 100000}, {0, 1, 512, 4096, 300}},
    {"soak", run_soak, {1000000, 1, 2048, 131072, 10000}, {2000, 1, 512, 20000, 50}},
};

// The sizes a workload runs with: its defaults (the smoke check's with
// --smoke), or what the command line gives.
params params_for(const workload &w, const options &opt);

}  // namespace bench
