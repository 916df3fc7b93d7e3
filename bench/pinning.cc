/*
 * Reads the CPUs this process may use and pins the driver within them, both through the affinity
 * calls on the calling process (pid 0).
 */
#include "pinning.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

namespace bench {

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

void pin_driver(const options &opt) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (opt.pin == pinning::none) {
        for (int cpu : opt.cpus) {
            CPU_SET(cpu, &set);
        }
    } else {
        // parse has already checked that opt.cpus is not empty.
        CPU_SET(opt.cpus.at(0), &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        fail("cannot set the driver's CPUs: %s", strerror(errno));
    }
}

}  // namespace bench
