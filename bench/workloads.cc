/*
 * Picks a workload's normal or smoke sizes, then replaces each with any command-line value given.
 */
#include "workloads.h"

namespace bench {

params params_for(const workload &w, const options &opt) {
    params pr = opt.smoke ? w.smoke : w.normal;
    if (opt.n > 0) {
        pr.n = opt.n;
    }
    if (opt.window > 0) {
        pr.window = opt.window;
    }
    // Zero counts as a given size or content, unlike for n, window and messages.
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

}  // namespace bench
