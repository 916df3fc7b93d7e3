// Whether a test may use root's powers: changing roots and ids, mounting,
// and making the backend's account and spool on the host.
//
// A package build runs the suite as whoever builds, root included, and must
// leave the host as it found it; it sets MEMQ_TEST_UNPRIVILEGED=1, and the
// tests that need root then skip with their reason, as they do for an
// ordinary user in a build chroot.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace testutil {

inline bool have_root() {
    const char *unprivileged = getenv("MEMQ_TEST_UNPRIVILEGED");
    return geteuid() == 0 && (unprivileged == nullptr || *unprivileged == '\0');
}

// Makes the backend's account and its root with "tmp" and "temporary",
// through the set-up script an installation uses (which also serialises
// test binaries running in parallel). Empty on success, else why the test
// must skip.
inline std::string prepare_defaults() {
    if (!have_root()) {
        return geteuid() == 0 ? "needs root, which MEMQ_TEST_UNPRIVILEGED takes away: the "
                                "account and the spool are not created"
                              : "creating the account and the spool needs root";
    }
    if (system(MEMQ_SOURCE_DIR "/scripts/setup-spool.sh >/dev/null") != 0) {
        return "scripts/setup-spool.sh failed";
    }
    return {};
}

}  // namespace testutil
