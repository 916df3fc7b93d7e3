// Local sockets of the kinds tests hand where a connected one belongs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testutil {

// A local stream socket listening on a name the kernel picks in the
// abstract namespace, so that parallel tests never share one; the caller
// closes it. -1 when it cannot be made.
inline int listening_local_socket() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (s != -1 && (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(sa_family_t)) != 0 ||
                    listen(s, 1) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace testutil
