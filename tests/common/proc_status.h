// What /proc shows of a process's status, for tests of its ids, limits and
// filters.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testutil {

// The value of the line "NAME:\tVALUE" of /proc/PID/status, tabs inside it
// kept; empty when there is none or the file cannot be read.
inline std::string status_field(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":\t", 0) == 0) {
            return line.substr(name.size() + 2);
        }
    }
    return "";
}

}  // namespace testutil
