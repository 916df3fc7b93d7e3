// Outgoing messages: the buffer a message is built in, and the queue of
// sealed ones that the channel writes out. Internal to the channel: only
// the channel and its tests include this.
//
// A buffer grows only to the exact size an append needs, never past its
// limit (ENOMEM); a failed append or reserve leaves it as it was.
// Single-threaded.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

// One outgoing message. Invariant: used <= capacity <= limit, and while
// queued, sent < used. `fd` (or -1) is owned by the buffer once set.
struct frame_buf {
    TAILQ_ENTRY(frame_buf) entry;
    uint8_t *data;
    size_t capacity;
    size_t limit;
    size_t used;
    size_t sent;
    int fd;
};
TAILQ_HEAD(frame_buf_list, frame_buf);

// A pause for a refusal the kernel gives only while its buffers or memory
// run short (ENOBUFS, ENOMEM), which nothing signals the end of: each wait
// is twice the last, from 1 ms up to 64 ms. Zeroed, it starts afresh.
struct imsg_backoff {
    int last_ms;
};
void imsg_backoff_wait(imsg_backoff *b);

// A spell of such refusals: its error while it lasts (0 when none), and
// its pause. The first refusal of a spell is handed to the user to report
// before any wait.
struct imsg_spell {
    int error;
    imsg_backoff backoff;
};
// Notes a refusal of that kind: true when it begins a spell, which the
// caller hands to its user before anything waits; otherwise waits the
// spell's next pause.
bool imsg_spell_refused(imsg_spell *s, int err);
// Ends the spell, if one lasted: the call went through.
void imsg_spell_end(imsg_spell *s);

// FIFO of sealed messages; the head may be partly written. `spare` is a
// written buffer kept, emptied, for the next message rather than freed
// (null when there is none). `refused` counts the descriptors
// send_queue_flush() closed unsent because the kernel would not pass them
// (ETOOMANYREFS); `retrying` holds the error of a spell of sends refused
// for a moment that has begun and not yet been taken (0 when none).
struct send_queue {
    frame_buf_list pending;
    frame_buf *spare;
    uint32_t count;
    uint32_t refused;
    int retrying;
    imsg_spell spell;
    int fd;
};

// An empty buffer owned by the caller (free with frame_buf_free), fd -1. A
// limit of 0 means the size. Null when the limit is below the size (errno
// untouched) or with the allocator's errno.
frame_buf *frame_buf_new(size_t size, size_t limit);
// A buffer that never grows: its limit is its capacity.
frame_buf *frame_buf_new_fixed(size_t capacity);
int frame_buf_append(frame_buf *buf, const void *data, size_t n);
// Reallocates data to exactly used + n bytes (which may shrink it).
int frame_buf_grow(frame_buf *buf, size_t n);
// Claims n uninitialised bytes at the end; their position, or null.
void *frame_buf_reserve(frame_buf *buf, size_t n);
// A view of n written bytes at pos, valid until the next growth; null when
// they are not all written.
void *frame_buf_at(frame_buf *buf, size_t pos, size_t n);
size_t frame_buf_size(const frame_buf *buf);
size_t frame_buf_room(const frame_buf *buf);
// Frees data and record; does not close buf->fd.
void frame_buf_free(frame_buf *buf);

// Empty, with no socket (fd -1) and no spare.
void send_queue_init(send_queue *q);
// Takes ownership of a buffer with used > 0, descriptor included.
void send_queue_append(send_queue *q, frame_buf *buf);
// One sendmsg from the head, through the first buffer carrying a descriptor.
// 1 after progress; 0 with errno 0 when nothing was written; -1 on error
// (ENOBUFS reported as EAGAIN), the queue unchanged.
int send_queue_write(send_queue *q);
// Writes until the queue is empty, waiting out sends that cannot go now, as
// imsg_write_all() describes; it stops with EAGAIN after counting a
// refused descriptor in `refused` or setting `retrying` at a spell's start.
int send_queue_flush(send_queue *q);
// As send_queue_write() with writev and no descriptor passing.
int send_queue_writev(send_queue *q);
// Marks n bytes from the head as written, removing (and closing the
// descriptors of) the buffers that are now complete.
void send_queue_consume(send_queue *q, size_t n);
// Unlinks buf and closes its descriptor; keeps it, emptied, as the spare
// when the queue has none, and frees it otherwise.
void send_queue_remove(send_queue *q, frame_buf *buf);
// Removes every buffer as send_queue_remove() does.
void send_queue_clear(send_queue *q);
// The spare, emptied, now the caller's; null when there is none.
frame_buf *send_queue_take_spare(send_queue *q);

// The program's half and the rest of the interface. The channel makes
// every frame with frame_buf_new_fixed(), whose limit is its size, so no
// buffer of a program ever grows: the growing branch of frame_buf_reserve()
// never runs, and no program calls frame_buf_new() with a limit above the
// size or frame_buf_grow(). Nor does any program call frame_buf_at(),
// frame_buf_size(), frame_buf_room(), send_queue_write() or
// send_queue_writev(): the channel appends, and writes through
// send_queue_flush(). They are the interface's, kept for it and tested by
// tests/channel/send_test.cc (send_queue_write() in wait_test.cc too).
