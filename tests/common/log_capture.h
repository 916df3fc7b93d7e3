// The log of code that runs in the test process, kept apart from the test's
// own output: for tests of modules that log and go on (the store's
// handlers, the content copies). The test links memq_log.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/child.h"
#include "log/log.h"

namespace testutil {

// Runs fn with the log sent to a file of its own, and returns what fn
// logged there; the log goes back to standard error after.
inline std::string capture_log(const std::function<void()> &fn) {
    int sink = memfd_create("test-log", MFD_CLOEXEC);
    if (sink == -1) {
        ADD_FAILURE() << "cannot make a file for the log";
        return {};
    }
    log_set_output(sink);
    fn();
    log_set_output(STDERR_FILENO);
    lseek(sink, 0, SEEK_SET);
    std::string all = read_all(sink);
    close(sink);
    return all;
}

}  // namespace testutil
