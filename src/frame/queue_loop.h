// The dispatch loop as one object: what a running loop needs to serve the
// queue protocol on one socket, passed to every step of a request's life
// (get, decode, serve, handler call, reply).
//
// The backend runs one, inside queue_api_run(); tests and fuzzers run their
// own in-process, with a handler table, a fatal hook and a log descriptor
// of their own, one step at a time, and see how each step ended as a value.
// Single-threaded. The loop owns its channel, and with it every descriptor
// it received and every reply it queued.
#pragma once

#include <cstdint>
#include <memory>

#include "channel/imsg.h"
#include "frame/queue_handlers.h"
#include "frame/queue_proto.h"

// Called after the cause line of a fatal condition with the closing text
// ("queue-api: exiting", "queue-proc: exiting"). The backend's is die():
// the fatal line, then exit status 1. A hook that returns stops the loop,
// which then does nothing more and answers queue_step::fatal.
using queue_fatal_hook = void (*)(const char *closing);

// The hook for a loop inside a process that must go on (a test, a fuzz
// target): the fatal line die() writes, without the exit.
void queue_fatal_line_only(const char *closing);

struct queue_loop {
    imsg_channel *channel;
    // The socket the channel serves on, watched while a store waits for
    // content.
    int fd;
    // The request being served; its payload is lent by the channel until
    // the next request is taken.
    imsg_message request;
    // The reply being built, null between requests.
    frame_buf *pending_reply;
    // Room for an envelope on the way back, and one block of a message's
    // content on the way in.
    uint8_t work_buf[QUEUE_ENVELOPE_BUF];
    const queue_handler_table *handlers;
    queue_fatal_hook fatal;
    // Whether a full descriptor table has been told, once for as long as it
    // lasts.
    bool table_full_told;
    // A fatal condition was met and its hook returned.
    bool failed;
    // The channel has ended (told): the peer closed it, or reading or
    // writing failed.
    bool closed;
};

// What one step of the loop did.
enum class queue_step {
    served,       // answered one request
    needs_input,  // had no complete request, and read the socket once
    closed,       // the channel has ended (logged)
    fatal,        // a fatal condition, after its lines and the hook
};

// Sets up the loop on socket fd (which stays the caller's); the handlers
// (which must outlive the loop) answer its requests, and a fatal condition
// calls fatal (null for die()). False with ENOMEM when the channel and the
// frame replies are built in could not be made: the loop allocates nothing
// once it serves, so it must not serve without them.
bool queue_loop_setup(queue_loop *loop, int fd, const queue_handler_table *handlers,
                      queue_fatal_hook fatal);

// Serves the one complete request that is buffered, reply written, or,
// when none is, reads the socket once (waiting for it). Once the channel
// has ended or a fatal condition stopped the loop, every later step says
// so again and does nothing.
queue_step queue_loop_step(queue_loop *loop);

// Steps until the channel ends ("warn: queue-api: pipe closed", or the
// read or write error, logged) or a fatal condition whose hook returned:
// queue_step::closed or queue_step::fatal.
queue_step queue_loop_serve(queue_loop *loop);

// Closes every descriptor the loop still holds (waiting ones, those of
// queued replies) and frees its channel and frames. A loop that lives as
// long as its process needs no call.
void queue_loop_teardown(queue_loop *loop);

struct queue_loop_teardown_deleter {
    void operator()(queue_loop *loop) const { queue_loop_teardown(loop); }
};

// A set-up loop that is torn down when its owner goes or is reset, for a
// loop that ends before its process (a test's, a fuzz target's). The owner
// frees nothing else: the loop object stays wherever the caller keeps it.
using queue_loop_owner = std::unique_ptr<queue_loop, queue_loop_teardown_deleter>;
