// Whether this system lets the backend ask the kernel which socket is its
// peer's end of the channel (netlink's socket diagnostics): where it does
// not, as under qemu-user, a backend says so in one line before it serves,
// and tests that read its whole log expect that line. On a kernel that
// answers, no line is expected, so a backend that wrote one there fails.
#pragma once

#include <errno.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testutil {

// The line, without "NAME[PID]: ", or empty where the kernel answers.
inline std::string own_end_notice() {
    int diag = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag != -1) {
        close(diag);
        return {};
    }
    return std::string("warn: queue-api: peer's end unknown: ") + strerror(errno);
}

// The same as a whole line of the log with this prefix, or empty.
inline std::string own_end_line(const std::string &prefix) {
    std::string notice = own_end_notice();
    return notice.empty() ? notice : prefix + notice + "\n";
}

}  // namespace testutil
