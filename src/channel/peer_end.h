// Which socket is the other end of a connected local socket. Internal to
// the channel: nothing outside it includes this.
#pragma once

#include <sys/types.h>

// The inode of the socket connected to fd, which must be a connected local
// socket; 0 with errno set when the kernel cannot tell (no netlink socket
// may be opened, or the kernel was built without socket diagnostics).
ino_t socket_peer_inode(int fd);
