// Whether this system lets the backend ask the kernel which socket is its
// peer's end of the channel (netlink's socket diagnostics): where it does
// not, as under qemu-user, a backend says so in one line before it serves,
// and tests that read its whole log expect that line. On a kernel that
// answers, no line is expected, so a backend that wrote one there fails.
#pragma once

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "channel/imsg.h"

namespace testutil {

// The line, without "NAME[PID]: ", or empty where the kernel answers: the
// channel is asked just as the backend asks it, on a connected pair.
inline std::string own_end_notice() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return "socketpair failed";
    }
    imsg_channel *ch = imsg_setup(sv[1]);
    int asked = ch != nullptr ? imsg_watch_own_end(ch) : -1;
    int err = errno;
    if (ch != nullptr) {
        imsg_teardown(ch);
    }
    close(sv[0]);
    close(sv[1]);
    return asked == 0 ? std::string()
                      : std::string("warn: queue-api: peer's end unknown: ") + strerror(err);
}

// The same as a whole line of the log with this prefix, or empty.
inline std::string own_end_line(const std::string &prefix) {
    std::string notice = own_end_notice();
    return notice.empty() ? notice : prefix + notice + "\n";
}

}  // namespace testutil
