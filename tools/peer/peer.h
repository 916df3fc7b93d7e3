// The peer side of the queue protocol, for our own tools and tests: starts a
// backend the way the mail server's queue process does (one end of a local
// stream socketpair on the backend's descriptor 0) and exchanges framed
// requests and replies with it over the wire helpers (peer/wire.h), never
// through the backend's own channel code.
//
// Single-threaded. A Peer owns its socket, the descriptors of requests it
// has queued and the backend process; the destructor closes the socket and
// reaps the child. The rest of the toolkit: a started backend with its log
// (peer/backend.h), replies and their meaning (peer/reply.h), one request
// and its answer (peer/requests.h), content for stores (peer/feeder.h), what
// /proc shows of a backend (peer/proc.h), the store's model and the judge of
// replies (peer/model.h, peer/judge.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/feeder.h"
#include "peer/proc.h"
#include "peer/reply.h"
#include "peer/wire.h"
#include "util/unique.h"

namespace peer {

class Peer {
  public:
    Peer() = default;
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts the backend at path with args (argv[0] is the path itself) and
    // the environment envp, ours when it is null. Its stderr goes to err_fd
    // and its stdout to out_fd, each staying ours when -1; the descriptors
    // stay the caller's. False with errno set when the socketpair or the
    // spawn fails.
    bool start(const std::string &path, const std::vector<std::string> &args = {}, int err_fd = -1,
               char *const *envp = nullptr, int out_fd = -1);

    // Queues one request without writing it; fd (or -1) is dup'ed, so the
    // caller keeps its own descriptor.
    bool queue(uint32_t type, std::span<const uint8_t> payload, int fd = -1);
    // As queue(), but takes fd (or -1) over instead of duplicating it: it is
    // closed once sent, or here when queuing fails. Spares a dup per request
    // where the caller made the descriptor for it.
    bool queue_owned(uint32_t type, std::span<const uint8_t> payload, int fd);
    // Writes every queued request: as few send calls as the descriptors
    // allow, each descriptor with the call whose bytes end with its request.
    // False with errno set, ETIMEDOUT when the backend took nothing for as
    // long as the wait limit.
    bool flush();
    bool send(uint32_t type, std::span<const uint8_t> payload, int fd = -1) {
        return queue(type, payload, fd) && flush();
    }
    // Blocks for the next reply. False at the end of the stream or on error
    // (errno 0 for a clean end, EPROTO for bytes that are no frame), and
    // with errno ETIMEDOUT when no whole reply came within the wait limit;
    // the backend is then left running.
    bool receive(Reply &out);
    // Why the last receive() gave no reply, to follow "no reply: ": "the
    // backend closed the connection", what is wrong with bytes that are no
    // frame, or the system's words for the error.
    std::string no_reply_reason() const;
    // One request, one reply.
    std::optional<Reply> call(uint32_t type, std::span<const uint8_t> payload, int fd = -1);

    // The longest wait, in milliseconds, for each reply, for the backend to
    // take a request, and for its exit once finish() has closed the
    // socket; negative, as at the start, waits for ever.
    void set_wait_limit(int ms);
    int wait_limit() const { return wait_limit_ms_; }

    // Closes our end of the socket and waits for the backend; its wait
    // status, or -1 when there is no backend. One still running past the
    // wait limit is killed (SIGKILL) and reaped: killed() then says so.
    int finish();
    // The same without waiting: a backend that has not ended already is
    // killed at once, as one that stopped answering must be.
    int finish_now();
    // Whether the last finish found the backend still running and killed
    // it, and what /proc showed it waiting in (proc.h's proc_waiting_in(),
    // empty when unreadable): finish() looks once the wait limit has
    // passed, finish_now() before it closes the socket, which would wake a
    // backend blocked in reading it, and kills it before that too.
    bool killed() const { return killed_; }
    const std::string &waiting_in() const { return waiting_in_; }

    pid_t pid() const { return pid_; }
    int socket() const { return sock_.get(); }

  private:
    struct Queued {
        wire::Bytes frame;
        unique_fd fd;
    };

    // Closes our end of the socket and forgets what was queued.
    void drop_connection();
    // Waits up to limit_ms for the backend to end; one still running is
    // killed once /proc has said where it waits. Its wait status, or -1
    // when there is no backend.
    int reap_or_kill(int limit_ms);
    // The socket's send timeout, from the wait limit.
    void apply_send_limit();

    unique_fd sock_;
    std::optional<wire::FrameReader> reader_;
    std::vector<Queued> queued_;
    pid_t pid_ = -1;
    int wait_limit_ms_ = -1;
    int receive_errno_ = 0;
    bool killed_ = false;
    std::string waiting_in_;
};

// The argument of a tool's -t/--timeout: seconds above 0 and at most a
// day, digits with at most one point ("10", "0.5"), as milliseconds;
// nothing for anything else.
std::optional<int> wait_ms_of(std::string_view seconds);
// A wait limit as messages give it: "10 s", "0.5 s".
std::string seconds_text(int ms);

}  // namespace peer
