// What every workload of memq-bench stands on: the command line's settings,
// the backend under test, content whose bytes can be checked without a copy
// of them, the exchange of requests with replies checked one by one, and
// the clocks and /proc readings a result is made of.
//
// Single-threaded. A failed system call, a missing reply or a wrong one
// ends the run at once with status 1 through fail(), so callers see only
// success. Replies are judged by the peer toolkit's judge (peer/judge.h),
// as memq-peer check and the tests judge them. A failure while a backend
// serves also shows how it ended and its last lines on standard error:
// what went wrong is usually there.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "peer/backend.h"
#include "peer/model.h"
#include "peer/peer.h"
#include "peer/reply.h"
#include "peer/wire.h"
#include "util/unique.h"

namespace bench {

using peer::Backend;
using peer::Peer;
using peer::Reply;

enum class backend_kind { floor, memq };

const char *name_of(backend_kind k);

// Where the driver and the backends run. With both processes on one CPU a
// request's cost is all that counts, whatever the scheduler does; on two,
// what a peer waits for; unpinned, whatever the scheduler chooses, which on
// a small machine swings between the two from run to run.
enum class pinning { same, split, none };

const char *name_of(pinning p);

struct options {
    std::string memq = MEMQ_DEFAULT_BACKEND;
    std::string floor = MEMQ_DEFAULT_FLOOR;
    std::vector<std::string> wrap;  // prefix command for memq only
    bool run_floor = true;
    bool run_memq = true;
    bool smoke = false;
    bool verbose = false;
    int rounds = 3;
    // The longest wait for a reply, for the backend to take a request, and
    // for its exit once its socket is closed (-t).
    int wait_ms = 10000;
    long n = -1;
    long window = -1;
    long size = -1;
    long content = -1;
    long messages = -1;
    std::vector<std::string> workloads;  // empty: all
    std::vector<pinning> pins;           // empty: same and split (none with --smoke)
    pinning pin = pinning::none;         // the regime being run
    // The CPUs this process may run on, as it started: pinning puts the
    // driver on the first and, split, the backends on the second.
    std::vector<int> cpus;
};

// The sizes one workload runs with: the defaults, or the command line's.
struct params {
    long n = 0;
    long window = 1;
    long size = 512;
    long content = 0;
    long messages = 0;
};

struct result {
    long ops = 0;
    double seconds = 0;
    double cpu_seconds = -1;  // the backend's own, over the measured phase
    long rss_kb = -1;
    long hwm_kb = -1;
    std::string extra;
};

// Prints "memq-bench: " and the message to stderr and exits with status 1.
// While a backend serves (between start_backend() and finish()), it is
// stopped first, and how it ended and its last lines (with -v, all of
// them) follow the message, with a hint where its log shows that it could
// not confine itself.
[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the run over a request (`what`: "QUEUE_HELLO", "request 12") that
// went unanswered (`sent`) or could not be sent, errno saying why: for one
// the backend did not take or answer within the wait limit, where /proc
// showed it blocked before it was stopped.
[[noreturn]] void no_reply(Peer &p, const std::string &what, bool sent);
// A mistake on the command line: one line that names it and points at
// --help; exits with status 2.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The formatted text, cut at 511 bytes.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Seconds on the monotonic clock.
double now();

// Contents and envelopes are the peer toolkit's pattern (wire::pattern), so
// that every reply can be checked without keeping a copy of what was sent.
inline constexpr uint64_t CONTENT_SEED = 0x6d656d71;

// A memfd holding `size` pattern bytes of CONTENT_SEED, at offset 0; the
// caller owns it.
unique_fd make_content(size_t size);
// A descriptor of its own (own offset, at 0) on the content, for one
// QUEUE_MESSAGE_STORE: requests in flight together must not share an offset.
// The caller owns it (Peer::queue_owned takes it over).
int reopen_content(const unique_fd &content);

// A small fast generator; the order of requests must not depend on the
// backend.
inline uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Starts the backend of this kind for one session on a socketpair, its
// stderr kept aside; split pinning moves it to the second CPU before it has
// served anything. A failure ends the run. b must stay until finish().
void start_backend(Backend &b, const options &opt, backend_kind kind);
// Ends the session; the backend must exit with status 0. Its stderr is
// shown when it did not, or with -v.
void finish(Backend &b, const options &opt);

// The next reply, to a request of this type; a missing one ends the run.
Reply receive(Peer &p, uint32_t type);
// One request, one reply; a missing reply ends the run.
Reply call(Peer &p, uint32_t type, std::span<const uint8_t> payload);

// Ends the run over a wrong reply to request number `index`, of this type:
// what was expected and what came, each in words.
[[noreturn]] void wrong_reply(uint32_t type, long index, const std::string &expected,
                              const std::string &came);
// Ends the run unless r, the reply to request `index` of this type, is
// what `want` says it must be, as the toolkit's judge holds it
// (peer::judge_reply). The new id an exact reply brought, else 0.
uint64_t judge(uint32_t type, const Reply &r, const peer::StoreExpect &want, long index);
// The same for the reply to an open, whose content must be `size` bytes of
// the content pattern from offset `from` of the content on, checked as it
// is read (peer::judge_open).
void judge_open(const Reply &r, long size, long index, uint64_t from = 0);
// Ends the run unless id, the new id that the reply to request `index`
// brought, is one the store could have drawn (peer::drawable_id): for
// QUEUE_ENVELOPE_NEW, under msgid.
void expect_drawable(uint32_t type, uint64_t id, long index, uint32_t msgid = 0);

inline void must_queue(bool ok) {
    if (!ok) {
        fail("queueing a request: %s", strerror(errno));
    }
}

// Requests in flight while a workload sets up or tears down its messages.
inline constexpr long FILL_WINDOW = 64;

// Keeps up to `window` requests in flight: queue(i) queues request i,
// check(i, reply) judges its reply. Replies come back in request order.
// Once half the window has been answered it is filled again with one send
// call, so that the backend can find many requests in one receive rather
// than the trickle a send per reply would give it.
template <class Queue, class Check>
void windowed(Peer &p, long n, long window, Queue queue, Check check) {
    long sent = 0;
    while (sent < n && sent < window) {
        queue(sent++);
    }
    if (!p.flush()) {
        no_reply(p, "request 0", false);
    }
    Reply r;
    for (long done = 0; done < n; done++) {
        if (!p.receive(r)) {
            no_reply(p, "request " + std::to_string(done), true);
        }
        check(done, r);
        if (sent < n && sent - (done + 1) <= window / 2) {
            long target = done + 1 + window;
            const long first = sent;
            while (sent < n && sent < target) {
                queue(sent++);
            }
            if (!p.flush()) {
                no_reply(p, "request " + std::to_string(first), false);
            }
        }
    }
}

// Requests one at a time, each reply checked as it comes.
void hello(Peer &p);
// QUEUE_ENVELOPE_ITERATE marks the start and end of a measured phase: the
// in-memory store answers it with -1 at once, and a profiler told to dump
// its counters at the iterate handler splits the run exactly there.
void mark_phase(Peer &p);
// The new message's id.
uint32_t message_new(Peer &p);
// The new envelope's id.
uint64_t envelope_new(Peer &p, uint32_t msgid, const std::vector<uint8_t> &env);
// Stores the whole content through a descriptor of its own.
void store_content(Peer &p, uint32_t msgid, const unique_fd &content);
// Opens a message and checks that the descriptor holds exactly the first
// `size` content bytes.
void open_and_verify(Peer &p, uint32_t msgid, long size, long index);
// `size` pattern bytes of seed.
std::vector<uint8_t> envelope_bytes(long size, uint64_t seed);

// The time the process has spent on a CPU, user and kernel, from
// /proc/PID/schedstat (nanoseconds, unlike the tick counts of /proc/PID/stat);
// -1 when unreadable. Machine noise stretches wall time but hardly this.
double cpu_seconds(pid_t pid);

// Brackets a measured phase: wall time and the backend's CPU time.
class stopwatch {
  public:
    explicit stopwatch(pid_t pid) : pid_(pid), wall_(now()), cpu_(cpu_seconds(pid)) {}
    void stop(result &res) const {
        res.seconds = now() - wall_;
        double cpu = cpu_seconds(pid_);
        res.cpu_seconds = cpu >= 0 && cpu_ >= 0 ? cpu - cpu_ : -1;
    }

  private:
    pid_t pid_;
    double wall_;
    double cpu_;
};

// The backend's resident size now, in kB, or -1.
long rss_kb(pid_t pid);
// The backend's resident size and its peak into res.
void take_memory(result &res, pid_t pid);

}  // namespace bench
