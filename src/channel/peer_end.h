// Which socket is the other end of a connected local socket. Internal to
// the channel: nothing outside it includes this.
#pragma once

#include <sys/types.h>

// Writes to *peer the inode of the socket connected to fd, which must be a
// local socket, or 0 when that socket has been closed. 0; -1 with errno
// when the kernel cannot tell: the error of the netlink socket or of the
// kernel's answer (EAFNOSUPPORT where netlink sockets are refused, ENOENT
// for a descriptor that is no local socket, ENOTCONN for one never
// connected), EPROTO for an answer of the wrong shape.
int socket_peer_inode(int fd, ino_t *peer);
