// A test peer for the dispatch loop: runs the loop on one end of a
// socketpair with a handler table of the test's own, and speaks the wire
// protocol to it from the test, with the wire helpers (peer/wire.h) rather
// than the channel the loop itself uses.
//
// By default the loop is set up in this process and does nothing until the
// test steps it: on this one thread the test sends a frame, steps the loop
// (serve() or reply()) and reads what came back. Its log goes to a file of
// its own (log_set_output()), and it ends without an exit: the step that
// ended it says whether the channel closed or a fatal condition stopped it.
// The test must only step the loop when it has something to read (a frame,
// a close): with nothing, the step waits for it. Where a real process is
// the point (confinement, signals, CPU time, limits on the process, a loop
// that must wait while the test goes on), LoopRun::forked runs
// queue_api_run() in a child with the same table, serving descriptor 0,
// with no change of root and no account unless its setup says otherwise.
// Either way handlers report their calls as text lines through record(),
// which the test reads back with records(). One loop runs at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/child.h"
#include "frame/queue_api.h"
#include "frame/queue_loop.h"
#include "peer/reply.h"
#include "peer/wire.h"

namespace looptest {

using wire::Bytes;
using wire::cat;
using wire::pattern;
using wire::u32;
using wire::u64;

// Reads one reply, header first and then payload, and nothing of the next,
// so that a reply that lies about its length or never ends shows as such;
// nothing when the stream ended before a single byte of one. Of the
// descriptors that come with it the first is kept and any others closed.
std::optional<peer::Reply> recv_reply(int sock);

// Sends all of data with fd (or none for -1) on the first send call.
bool send_bytes(int sock, std::span<const uint8_t> data, int fd = -1);

// A handler's report, one line; the loop's side only.
void record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The open descriptors of the process the loop serves in, as one record
// line, "fds 0 2 5".
void record_open_fds();

class LoopRun {
  public:
    enum Where { in_process, forked };

    // Sets the loop up with handlers (copied); setup runs first, where the
    // loop will run (here, or in the child before queue_api_run()).
    explicit LoopRun(const queue_handler_table &handlers,
                     const std::function<void()> &setup = nullptr, Where where = in_process);
    LoopRun(const LoopRun &) = delete;
    LoopRun &operator=(const LoopRun &) = delete;
    ~LoopRun();

    // The process the loop serves in; the pid its replies carry.
    pid_t pid() const { return pid_; }
    // The test's end of the socket, and the loop's (in this process only).
    int sock() const { return sock_; }
    int loop_sock() const { return loop_sock_; }

    // One step of an in-process loop.
    queue_step step();
    // Steps an in-process loop until it has answered a request or ended,
    // and says which; a forked loop serves on its own (served).
    queue_step serve();

    void send(uint32_t type, const Bytes &payload, int fd = -1);
    // The next reply: the loop served first when it runs here.
    std::optional<peer::Reply> reply();
    // send(), then reply().
    std::optional<peer::Reply> request(uint32_t type, const Bytes &payload, int fd = -1);

    // Every record line written since the last call. The handlers write
    // before the loop replies, so after a reply its records are all here.
    std::vector<std::string> records();

    // Closes the peer's end while the loop goes on, as a peer that leaves
    // without reading its replies does.
    void hang_up();

    // Closes the peer's end (unless it is closed already), lets the loop
    // end, and gives how it ended with its log in `err`. A forked loop's
    // process is waited for: its pid and wait status. A loop in this process
    // has none (pid -1): last_step() says how it ended.
    testutil::ChildResult wait_exit();

    // The last step of an in-process loop: once it has ended, closed or
    // fatal. A forked loop takes no step here, and says served.
    queue_step last_step() const { return last_; }

    // The text that starts each of the loop's log lines.
    std::string line_prefix() const;

    // What an in-process loop has logged so far; a forked one's log is
    // read at its end alone.
    std::string log_so_far() const;

  private:
    void start_child(const std::function<void()> &setup, int err_end);

    Where where_;
    queue_handler_table handlers_;
    // An in-process loop, and its owner while it runs.
    queue_loop loop_{};
    queue_loop_owner running_;
    queue_step last_ = queue_step::served;
    pid_t pid_ = -1;
    int sock_ = -1;
    int loop_sock_ = -1;
    // Where the loop's log goes: an anonymous file in this process, a pipe
    // from a child (which a file-size limit of the child's own must not cut
    // short).
    int err_ = -1;
    int rec_ = -1;
    int proc_fd_dir_ = -1;
    bool done_ = false;
};

}  // namespace looptest
