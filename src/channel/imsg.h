// The message channel: framed messages with descriptor passing over one
// connected local stream socket.
//
// A frame is a 16-byte imsg_header in host byte order followed by its
// payload; `length` counts both and lies in [16, 16384]. A descriptor travels
// as SCM_RIGHTS data on the send call whose bytes end with its message, one
// per call, and the receiver pairs descriptors with messages by order alone.
//
// Single-threaded and not reentrant. The channel never changes the socket's
// blocking mode, never closes the socket itself and never copies it (it
// asks how many descriptor slots are free by duplicating standard error,
// which must be open), and a send to a peer that has gone fails with EPIPE
// instead of raising SIGPIPE. Functions that
// fail return -1 (or null) with errno set, unless noted.
//
// Ownership: a channel owns every frame it hands out and every message it
// hands in. Frames come from the channel (imsg_create, imsg_send), go back
// to it sealed, and once written one of them is kept to build the next
// message in, so a user that writes each message out before it makes the
// next allocates nothing after imsg_setup. A received message's payload is
// lent from the input buffer, and descriptors wait in a fixed ring of
// places inside the channel: no read or extraction allocates.
//
// What the channel must give up on the way (a descriptor the table has no
// slot for, one the kernel will not pass) or must wait out (a spell of
// refusals for want of memory or buffers) it counts in its losses, and a
// read or a write stops, with EAGAIN, before it goes on, so that its user
// can say so in its log in the order things happened.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t IMSG_HDR_LEN = 16;
inline constexpr size_t IMSG_MAX_LEN = 16384;
inline constexpr uint16_t IMSG_FLAG_FD = 1;

// Received descriptors wait, oldest first, in a ring of places inside the
// channel. A user that lets at most IMSG_FD_PLACES - 1 wait between reads
// always leaves a place for the next read; one that lets all of them fill
// loses the oldest when the next read makes room.
inline constexpr size_t IMSG_FD_PLACES = 17;

struct imsg_header {
    uint32_t type;
    uint16_t length;
    uint16_t flags;
    uint32_t peer_id;
    int32_t pid;
};
static_assert(sizeof(imsg_header) == IMSG_HDR_LEN, "the wire header is 16 packed bytes");

// A received message: `data` (length - 16 bytes) is lent by the channel
// (see imsg_get()); `fd` (-1 for none) belongs to the caller for good.
struct imsg_message {
    imsg_header header;
    int fd;
    uint8_t *data;
};

// What the channel gave up or began to wait out since its user last asked
// (imsg_take_losses()), for the user to report.
struct imsg_losses {
    // Unclaimed descriptors closed, oldest first, to make room for a read.
    uint32_t closed_waiting;
    // Descriptors that arrived when the table had no slot for them.
    uint32_t dropped;
    // Descriptors closed on arrival because they were the other end of
    // this channel: holding one would keep the channel open for good.
    uint32_t own_end;
    // Descriptors of replies that went without them (ETOOMANYREFS).
    uint32_t refused;
    // The error of a spell of receives, or of sends, refused for a moment
    // (ENOBUFS, ENOMEM) that began since the last report; 0 when none did.
    int read_retrying;
    int send_retrying;
    // Not a single slot was free when a read last looked, which it does
    // when it sheds waiting descriptors or loses one: no descriptor can be
    // received, and none opened, until one is freed. Cleared once a
    // descriptor is received again.
    bool table_full;
};

// One endpoint, and one outgoing message being built; both opaque.
struct imsg_channel;
struct frame_buf;

// A channel on a socket, with the frame its first message will be built
// in; pid 0 in a message stands for this process's id, taken now. Null
// with ENOMEM when either cannot be had. The caller owns the channel and
// gives it back with imsg_teardown(); the socket stays the caller's.
imsg_channel *imsg_setup(int fd);

// Closes every descriptor the channel still holds (waiting ones, those of
// queued messages) and frees it with all it allocated. A channel that lives
// as long as its process needs no call.
void imsg_teardown(imsg_channel *ch);

// Learns which socket is the other end of the channel, so that a
// descriptor of it that the peer passes is closed on arrival, its place
// kept empty and counted in the losses (own_end): held here, it would keep
// the channel open after the peer closed its end, and a user that waits
// for the close would wait for good. It asks the kernel through a netlink
// socket, so it must come before a sandbox forbids one. 0, also when the
// peer has closed its end already (there is nothing left to pass); -1 with
// the kernel's errno when it cannot tell (EAFNOSUPPORT where netlink
// sockets are refused), and then nothing is checked.
int imsg_watch_own_end(imsg_channel *ch);

// One receive into the channel's input, keeping at most one passed
// descriptor (the rest are closed). Bytes read; 0 when the peer closed;
// -1 with EAGAIN when it stopped, before receiving, at the start of a spell
// of refusals for want of memory or buffers, so that its user can report
// it (read_retrying): the next call waits the spell out, pausing between
// tries; -1 with the receive's error otherwise. Call it only after
// imsg_get() answered 0, so that the input has room. An interrupted receive
// is retried at once; one that would block waits in poll() until the
// socket is readable, so a non-blocking socket reads like a blocking one.
//
// A shortage of descriptor slots never fails the read. Before it receives
// while descriptors wait, the channel makes sure that two slots are free;
// where they are not, it closes waiting descriptors, oldest first, until
// they are or none is left. Then it receives all the same. A descriptor
// that finds no slot is dropped by the kernel, and its place in the order
// is kept empty (fd -1); an empty place holds no slot and is never closed
// to free one. Each loss is counted in the losses.
ssize_t imsg_read(imsg_channel *ch);

// Extracts the next complete message: its whole length; 0 when none is
// complete; -1 with ERANGE for a length outside [16, 16384] (nothing
// consumed, and every later call answers the same). Nothing is allocated
// or copied: msg->data points into the channel's input, where the message
// stays, valid, until the next imsg_get() or imsg_read() on the channel
// consumes it. Its descriptor is the oldest waiting one when its header
// asks for one.
ssize_t imsg_get(imsg_channel *ch, imsg_message *msg);

// Ends the loan of a message's payload (msg->data becomes null); leaves
// msg->fd alone.
void imsg_release(imsg_message *msg);

// Takes the oldest waiting place: its descriptor (now the caller's), or -1
// when the kernel dropped that one or nothing waits.
int imsg_take_fd(imsg_channel *ch);

// How many places wait for a message to claim them, dropped descriptors'
// included: at most IMSG_FD_PLACES. Below that its user decides how many
// may wait.
size_t imsg_fds_waiting(const imsg_channel *ch);

// The losses since the last call, which clears the counts (table_full
// stays as it was last found).
imsg_losses imsg_take_losses(imsg_channel *ch);

// A new message holding only its header, with room for `size` payload bytes
// and more up to 16384 bytes in all; the caller builds it until imsg_seal().
// It is the channel's spare frame when there is one, else a new one. Null
// with ERANGE when 16 + size > 16384, or with the allocator's errno.
frame_buf *imsg_create(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid, uint16_t size);

// Appends len bytes; returns len. On -1 (ENOMEM: the message would pass
// 16384 bytes) the buffer is gone and must not be used again. Adding 0
// bytes changes nothing (data may be null).
int imsg_add(frame_buf *buf, const void *data, uint16_t len);

// Fills in length and flags and hands the buffer back to the channel's
// queue.
void imsg_seal(imsg_channel *ch, frame_buf *buf);

// Queues a whole message; 1 on success. The descriptor (or -1) belongs to
// the channel only on success; after -1 (ERANGE, or the allocator's errno)
// nothing is queued and it is still the caller's.
int imsg_send(imsg_channel *ch, uint32_t type, uint32_t peer_id, pid_t pid, int fd,
              const void *data, uint16_t len);

// Writes the queue out, waiting out a send that cannot go now: EAGAIN in
// poll() until the socket takes more, ENOBUFS and ENOMEM after a short
// back-off. A descriptor the kernel refuses to pass (ETOOMANYREFS) is
// closed and its message will go without it, flag cleared. Returns 0 with
// the queue empty; -1 with EAGAIN when it stopped, before anything more
// went out, so that its user can report what the losses now hold (that
// refused descriptor, or the start of a spell of refusals): call it again
// to go on; -1 with the error of a send that cannot succeed (EPIPE or
// ECONNRESET once the peer has gone), the rest still queued. On a blocking
// socket it costs no call beyond the sends; on an empty queue, none at all.
int imsg_write_all(imsg_channel *ch);
