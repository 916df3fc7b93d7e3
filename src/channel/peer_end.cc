/*
 * Asks the kernel's socket diagnostics which socket inode is connected to a local socket
 * descriptor. It reads the descriptor's own inode with fstat, opens a netlink socket for this one
 * query, sends one SOCK_DIAG_BY_FAMILY request for AF_UNIX asking for the peer, then reads one
 * answer and walks its attributes for UNIX_DIAG_PEER. A kernel error reply becomes errno; an
 * answer of the wrong shape becomes EPROTO.
 */
#include "channel/peer_end.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "util/unique.h"

namespace {

// The netlink header followed directly by its body, so one send carries the whole request and
// nlmsg_len covers both.
struct diag_request {
    nlmsghdr header;
    unix_diag_req body;
};

}  // namespace

// The kernel's socket diagnostics name a local socket's peer by inode; a
// descriptor says nothing of its peer otherwise.
int socket_peer_inode(int fd, ino_t *peer) {
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return -1;
    }
    unique_fd diag(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid()) {
        return -1;
    }
    diag_request req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.body.sdiag_family = AF_UNIX;
    // Every state bit is set, so the lookup does not filter sockets by state.
    req.body.udiag_states = ~0u;
    req.body.udiag_ino = static_cast<uint32_t>(st.st_ino);
    req.body.udiag_show = UDIAG_SHOW_PEER;
    // An all-ones cookie tells the kernel not to match by cookie, so the inode alone picks the
    // socket.
    req.body.udiag_cookie[0] = req.body.udiag_cookie[1] = ~0u;
    if (send(diag.get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
        return -1;
    }

    // Aligned so that the start can be read as an nlmsghdr; only the first message of the answer
    // is read.
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = recv(diag.get(), answer, sizeof answer, 0);
    if (n == -1) {
        return -1;
    }
    auto *reply = reinterpret_cast<nlmsghdr *>(answer);
    if (!NLMSG_OK(reply, static_cast<size_t>(n))) {
        errno = EPROTO;
        return -1;
    }
    // The kernel answers a request it cannot serve with its own error.
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto *failure = static_cast<const nlmsgerr *>(NLMSG_DATA(reply));
        // An error reply too short to hold an nlmsgerr yields EPROTO rather than a read past its
        // end.
        bool whole = reply->nlmsg_len >= NLMSG_LENGTH(sizeof *failure);
        errno = whole && failure->error < 0 ? -failure->error : EPROTO;
        return -1;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        errno = EPROTO;
        return -1;
    }
    auto *msg = static_cast<unix_diag_msg *>(NLMSG_DATA(reply));
    // The attribute bytes that follow unix_diag_msg; RTA_NEXT lowers this count as the loop
    // advances.
    int left = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
    for (auto *a = reinterpret_cast<rtattr *>(msg + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
            uint32_t inode;
            memcpy(&inode, RTA_DATA(a), sizeof inode);
            *peer = inode;
            return 0;
        }
    }
    errno = ENOTCONN;
    return -1;
}
