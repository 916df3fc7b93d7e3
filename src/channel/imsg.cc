#include "channel/channel.h"
#include "channel/peer_end.h"
#include "channel/send_queue.h"
#include "channel/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

uint32_t imsg_fd_reserve = 0;

namespace {

constexpr size_t MAX_PAYLOAD = IMSG_MAX_LEN - IMSG_HDR_LEN;
constexpr uint32_t PROBE_MAX = 256;

// How many more descriptor slots a control area sized for one descriptor can
// fill: the kernel packs as many descriptors as fit, which is two on LP64.
constexpr uint32_t CONTROL_FD_SLOTS =
    static_cast<uint32_t>((CMSG_SPACE(sizeof(int)) - CMSG_SPACE(0)) / sizeof(int));

struct frame_buf_deleter {
    void operator()(frame_buf *buf) const { frame_buf_free(buf); }
};
using unique_frame_buf = std::unique_ptr<frame_buf, frame_buf_deleter>;

// Appends a place at the end of the ring, which must have room.
void ring_push(imsg_fd_ring *ring, int fd) {
    ring->places[(ring->first + ring->count) % IMSG_FD_PLACES] = fd;
    ring->count++;
}

// Takes the oldest place of a ring that holds one.
int ring_pop(imsg_fd_ring *ring) {
    int fd = ring->places[ring->first];
    ring->first = (ring->first + 1) % IMSG_FD_PLACES;
    ring->count--;
    return fd;
}

// Takes the oldest place that holds a descriptor, shifting the places
// behind it forward so that their order stays; -1 when every place is
// empty.
int ring_pop_held(imsg_fd_ring *ring) {
    for (size_t i = 0; i < ring->count; i++) {
        size_t at = (ring->first + i) % IMSG_FD_PLACES;
        int fd = ring->places[at];
        if (fd == -1) {
            continue;
        }
        for (size_t j = i + 1; j < ring->count; j++) {
            size_t next = (ring->first + j) % IMSG_FD_PLACES;
            ring->places[at] = ring->places[next];
            at = next;
        }
        ring->count--;
        return fd;
    }
    return -1;
}

bool ring_holds_fd(const imsg_fd_ring *ring) {
    for (size_t i = 0; i < ring->count; i++) {
        if (ring->places[(ring->first + i) % IMSG_FD_PLACES] != -1) {
            return true;
        }
    }
    return false;
}

// A message handed out by imsg_get() leaves the input only when the channel
// is next asked for more, since its payload lies there until then.
void consume_lent(imsg_channel *ch) {
    if (ch->in_payload == nullptr) {
        return;
    }
    ch->in_payload = nullptr;
    imsg_header hdr;
    memcpy(&hdr, ch->in_buf, sizeof hdr);
    size_t length = hdr.length;
    if (ch->in_len > length) {
        memmove(ch->in_buf, ch->in_buf + length, ch->in_len - length);
        ch->in_len -= length;
    } else {
        ch->in_len = 0;
    }
}

// The complete message at the front of the input: its whole length, with its
// header copied out; 0 when it is not complete yet; -1 with ERANGE for a
// length no frame may have, the header copied all the same.
ssize_t front_message(imsg_channel *ch, imsg_message *msg) {
    if (ch->in_len < IMSG_HDR_LEN) {
        return 0;
    }
    memcpy(&msg->header, ch->in_buf, sizeof msg->header);
    size_t length = msg->header.length;
    if (length < IMSG_HDR_LEN || length > IMSG_MAX_LEN) {
        errno = ERANGE;
        return -1;
    }
    if (ch->in_len < length) {
        return 0;
    }
    return static_cast<ssize_t>(length);
}

// How many of `wanted` descriptor slots (at most PROBE_MAX) are free just
// now, found by duplicating standard error into them and closing the
// copies. A copy of a descriptor already held is the cheapest thing the
// table can be asked to hold; the channel's socket is never the one
// copied, so that no descriptor but the socket itself ever reaches the
// channel, and a sandbox can hold the socket to messages alone.
uint32_t free_slots(uint32_t wanted) {
    int opened[PROBE_MAX];
    uint32_t n = 0;
    while (n < wanted && n < PROBE_MAX) {
        int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (copy == -1) {
            break;
        }
        opened[n++] = copy;
    }
    for (uint32_t i = 0; i < n; i++) {
        close(opened[i]);
    }
    return n;
}

// Whether fd is the socket at the other end of the channel.
bool is_own_end(const imsg_channel *ch, int fd) {
    struct stat st;
    return ch->peer_end != 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
           st.st_ino == ch->peer_end;
}

// Closes the oldest waiting place to free it, and its slot if it held one.
void shed_oldest(imsg_channel *ch) {
    int fd = imsg_take_fd(ch);
    if (fd != -1) {
        close(fd);
        ch->losses.closed_waiting++;
    }
}

// Closes the oldest waiting descriptor to free its slot; false when no
// place holds one. An empty place frees no slot, and it still stands for
// a message on its way, so it stays where it is.
bool shed_oldest_held(imsg_channel *ch) {
    int fd = ring_pop_held(&ch->received_fds);
    if (fd == -1) {
        return false;
    }
    close(fd);
    ch->losses.closed_waiting++;
    return true;
}

// Makes sure, as far as it can, that a receive finds a place and a slot
// for every descriptor it may bring in. When the table is short,
// descriptors that wait unclaimed give way, oldest first: a descriptor that
// comes now belongs to a request on its way, while the oldest has waited
// longest for a message that may never come. What is still missing is left
// to the kernel, which drops a descriptor it cannot install and says so.
//
// With no descriptor waiting there is nothing to give way, so the read
// would go ahead whatever a probe said: the table is not asked, and a
// request costs no system call beyond its receive and its reply.
void make_room(imsg_channel *ch, uint32_t needed) {
    if (ch->received_fds.count == IMSG_FD_PLACES) {
        shed_oldest(ch);
    }
    if (!ring_holds_fd(&ch->received_fds)) {
        return;
    }
    uint32_t free = free_slots(needed);
    while (free < needed && shed_oldest_held(ch)) {
        free = free_slots(needed);
    }
    ch->losses.table_full = free == 0;
}

imsg_header make_header(const imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid) {
    imsg_header hdr{};
    hdr.type = type;
    hdr.peer_id = peer_id;
    hdr.pid = pid == 0 ? ch->pid : pid;
    return hdr;
}

// A frame to build the next message in: the spare, or a new one. Every
// frame the channel makes can hold the largest message, so that whichever
// is kept as the spare, no later message has to grow it.
frame_buf *take_frame(imsg_channel *ch) {
    frame_buf *spare = send_queue_take_spare(&ch->out);
    if (spare != nullptr && spare->capacity == IMSG_MAX_LEN) {
        return spare;
    }
    // A buffer its user put on the queue by hand may be smaller.
    if (spare != nullptr) {
        frame_buf_free(spare);
    }
    return frame_buf_new_fixed(IMSG_MAX_LEN);
}

// Builds and queues one message from the header and the payload pieces,
// whose total the caller has already checked. The descriptor joins the
// buffer only once nothing can fail any more, so a failure leaves it with
// the caller.
int queue_message(imsg_channel *ch, const imsg_header &hdr, int fd, const iovec *iov, int iovcnt) {
    unique_frame_buf buf(take_frame(ch));
    if (buf == nullptr) {
        return -1;
    }
    // The frame is empty and holds IMSG_MAX_LEN bytes, and the caller
    // checked that the message fits, so no append can fail.
    frame_buf_append(buf.get(), &hdr, sizeof hdr);
    for (int i = 0; i < iovcnt; i++) {
        if (iov[i].iov_len != 0) {
            frame_buf_append(buf.get(), iov[i].iov_base, iov[i].iov_len);
        }
    }
    buf->fd = fd;
    imsg_seal(ch, buf.release());
    return 1;
}

}  // namespace

imsg_channel *imsg_setup(int fd) {
    auto *ch = static_cast<imsg_channel *>(calloc(1, sizeof(imsg_channel)));
    if (ch == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    send_queue_init(&ch->out);
    ch->out.spare = frame_buf_new_fixed(IMSG_MAX_LEN);
    if (ch->out.spare == nullptr) {
        free(ch);
        errno = ENOMEM;
        return nullptr;
    }
    ch->out.fd = fd;
    ch->fd = fd;
    ch->pid = getpid();
    return ch;
}

frame_buf *imsg_create(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid,
                       uint16_t size) {
    if (size > MAX_PAYLOAD) {
        errno = ERANGE;
        return nullptr;
    }
    frame_buf *buf = take_frame(ch);
    if (buf == nullptr) {
        return nullptr;
    }
    imsg_header hdr = make_header(ch, type, peer_id, pid);
    frame_buf_append(buf, &hdr, sizeof hdr);
    return buf;
}

int imsg_add(frame_buf *buf, const void *data, uint16_t len) {
    if (len == 0) {
        return 0;
    }
    if (frame_buf_append(buf, data, len) == -1) {
        frame_buf_free(buf);
        return -1;
    }
    return len;
}

void imsg_seal(imsg_channel *ch, frame_buf *buf) {
    imsg_header hdr;
    memcpy(&hdr, buf->data, sizeof hdr);
    hdr.flags &= static_cast<uint16_t>(~IMSG_FLAG_FD);
    if (buf->fd != -1) {
        hdr.flags |= IMSG_FLAG_FD;
    }
    hdr.length = static_cast<uint16_t>(buf->used);  // never above IMSG_MAX_LEN, the limit
    memcpy(buf->data, &hdr, sizeof hdr);
    send_queue_append(&ch->out, buf);
}

int imsg_send(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid, int fd,
              const void *data, uint16_t len) {
    if (len > MAX_PAYLOAD) {
        errno = ERANGE;
        return -1;
    }
    iovec piece{const_cast<void *>(data), len};
    return queue_message(ch, make_header(ch, type, peer_id, pid), fd, &piece, 1);
}

int imsg_sendv(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid, int fd,
               const struct iovec *iov, int iovcnt) {
    size_t payload = 0;
    for (int i = 0; i < iovcnt; i++) {
        // Compared piece by piece so that huge lengths cannot wrap the sum.
        if (iov[i].iov_len > MAX_PAYLOAD - payload) {
            errno = ERANGE;
            return -1;
        }
        payload += iov[i].iov_len;
    }
    return queue_message(ch, make_header(ch, type, peer_id, pid), fd, iov, iovcnt > 0 ? iovcnt : 0);
}

int imsg_watch_own_end(imsg_channel *ch) {
    ino_t peer = 0;
    int r = socket_peer_inode(ch->fd, &peer);
    ch->peer_end = peer;
    return r;
}

int imsg_write_all(imsg_channel *ch) {
    int r = send_queue_flush(&ch->out);
    int saved_errno = errno;
    ch->losses.refused += std::exchange(ch->out.refused, 0);
    if (ch->out.retrying != 0) {
        ch->losses.send_retrying = std::exchange(ch->out.retrying, 0);
    }
    errno = saved_errno;
    return r;
}

void imsg_discard(imsg_channel *ch) {
    send_queue_clear(&ch->out);
    while (ch->received_fds.count > 0) {
        int fd = imsg_take_fd(ch);
        if (fd != -1) {
            close(fd);
        }
    }
}

void imsg_teardown(imsg_channel *ch) {
    imsg_discard(ch);
    frame_buf *spare = send_queue_take_spare(&ch->out);
    if (spare != nullptr) {
        frame_buf_free(spare);
    }
    free(ch);
}

ssize_t imsg_read(imsg_channel *ch) {
    consume_lent(ch);
    union {
        cmsghdr align;
        uint8_t bytes[CMSG_SPACE(sizeof(int))];
    } control;
    iovec iov{ch->in_buf + ch->in_len, IMSG_INBUF_LEN - ch->in_len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;

    ssize_t n;
    for (;;) {
        // Before the receive, so that a descriptor that arrives always has
        // a place to go; failing to keep it afterwards would lose it.
        make_room(ch, imsg_fd_reserve + CONTROL_FD_SLOTS);
        msg.msg_control = control.bytes;
        msg.msg_controllen = sizeof control.bytes;
        n = recvmsg(ch->fd, &msg, 0);
        if (n != -1) {
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking socket with nothing to read: sleep until it
            // has something rather than spin on the receive.
            imsg_wait_ready(ch->fd, POLLIN);
        } else if (errno == ENOMEM || errno == ENOBUFS) {
            // Ending would lose the whole queue for a moment's shortage.
            if (imsg_spell_refused(&ch->read_spell, errno)) {
                ch->losses.read_retrying = ch->read_spell.error;
                errno = EAGAIN;
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
    imsg_spell_end(&ch->read_spell);
    ch->in_len += static_cast<size_t>(n);

    bool received = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        ssize_t count = (static_cast<ssize_t>(c->cmsg_len) - static_cast<ssize_t>(CMSG_LEN(0))) /
                        static_cast<ssize_t>(sizeof(int));
        const uint8_t *fds = CMSG_DATA(c);
        for (ssize_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, fds + static_cast<size_t>(i) * sizeof(int), sizeof fd);
            // One read keeps one descriptor: the pairing by order counts on
            // one descriptor per send call.
            if (!received) {
                if (is_own_end(ch, fd)) {
                    close(fd);
                    fd = -1;
                    ch->losses.own_end++;
                }
                ring_push(&ch->received_fds, fd);
                received = true;
            } else {
                close(fd);
            }
        }
    }
    // The kernel installs what fits in the table and drops the rest,
    // saying only that the control data was cut. A receive brings the
    // descriptors of one send call at most, so when it brought none its
    // descriptor is the one lost, and its place is kept empty.
    if ((msg.msg_flags & MSG_CTRUNC) != 0 && !received) {
        ring_push(&ch->received_fds, -1);
        ch->losses.dropped++;
        ch->losses.table_full = free_slots(1) == 0;
    } else if (received) {
        // A descriptor found its slot, so the table had room.
        ch->losses.table_full = false;
    }
    return n;
}

ssize_t imsg_get(imsg_channel *ch, imsg_message *msg) {
    consume_lent(ch);
    ssize_t length = front_message(ch, msg);
    if (length <= 0) {
        return length;
    }
    ch->in_payload = ch->in_buf + IMSG_HDR_LEN;
    msg->data = ch->in_payload;
    msg->fd = (msg->header.flags & IMSG_FLAG_FD) != 0 ? imsg_take_fd(ch) : -1;
    return length;
}

void imsg_release(imsg_message *msg) {
    msg->data = nullptr;
}

int imsg_take_fd(imsg_channel *ch) {
    return ch->received_fds.count == 0 ? -1 : ring_pop(&ch->received_fds);
}

size_t imsg_fds_waiting(const imsg_channel *ch) {
    return ch->received_fds.count;
}

imsg_losses imsg_take_losses(imsg_channel *ch) {
    imsg_losses taken = ch->losses;
    ch->losses = imsg_losses{};
    ch->losses.table_full = taken.table_full;
    return taken;
}

int probe_free_fds(uint32_t count) {
    return count > PROBE_MAX || free_slots(count) < count ? 1 : 0;
}
