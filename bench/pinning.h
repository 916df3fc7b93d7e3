// Where memq-bench and the backends it starts run: the CPUs this process
// may use, and the driver's own pinning for each regime (the backend's is
// set as it starts, by start_backend()). Single-threaded.
#pragma once

#include <vector>

#include "harness.h"

namespace bench {

// The CPUs this process may run on, in increasing order; empty when they
// cannot be read.
std::vector<int> allowed_cpus();

// Pins this process (the driver) as the regime opt.pin says: to the first
// of opt.cpus, or to all of them for none. A failure ends the run.
void pin_driver(const options &opt);

}  // namespace bench
