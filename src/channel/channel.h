// The channel endpoint's inside: its input buffer, its waiting descriptors,
// its send queue, and the operations no user of the channel needs. Internal
// to the channel: only the channel and its tests include this.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "channel/imsg.h"
#include "channel/send_queue.h"

inline constexpr int IMSG_IOV_MAX = 1024;
inline constexpr size_t IMSG_INBUF_LEN = 65535;

// The waiting descriptors: `count` places from `first` on, in order,
// wrapping at the end. A descriptor the kernel could not install holds its
// place with -1, so that the messages after it still pair with their own.
struct imsg_fd_ring {
    int places[IMSG_FD_PLACES];
    size_t first;
    size_t count;
};

// One endpoint. Bytes [0, in_len) of in_buf are received and not yet
// extracted, and always begin at a message boundary. in_payload is not null
// while a message handed out by imsg_get() still sits at the front of
// in_buf. `read_spell` is the spell of receives refused for a moment that
// is in progress.
struct imsg_channel {
    imsg_fd_ring received_fds;
    uint8_t in_buf[IMSG_INBUF_LEN];
    uint8_t *in_payload;
    size_t in_len;
    send_queue out;
    imsg_losses losses;
    imsg_spell read_spell;
    // The inode of the socket at the other end, once imsg_watch_own_end()
    // learned it; 0 until then.
    ino_t peer_end;
    int fd;
    pid_t pid;
};

// Descriptor slots that every read keeps free beyond those it may bring in.
extern uint32_t imsg_fd_reserve;

// As imsg_send() with the payload gathered from pieces in order.
int imsg_sendv(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid, int fd,
               const struct iovec *iov, int iovcnt);

// Drops every queued message (closing their descriptors) and closes every
// received descriptor not handed out. Buffered input and the spare frame
// stay.
void imsg_discard(imsg_channel *ch);

// 0 when `count` descriptors could be opened just now (at most 256), else
// 1. It asks by duplicating descriptor 2, which must be open, and closing
// the copies again: no other object is made, and nothing depends on which
// kinds of file the process may open.
int probe_free_fds(uint32_t count);

// The program's half and the rest of the interface. No program calls
// imsg_sendv() or probe_free_fds(): they are the interface's, kept for it
// and tested by tests/channel/send_test.cc and receive_test.cc. Every read
// adds imsg_fd_reserve to the slots it keeps free, but nothing sets it, in
// a program or a test: it stays 0, and a read keeps free only the slots of
// its own control message.
