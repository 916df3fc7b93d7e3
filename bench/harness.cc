/*
 * Shared machinery for the workloads: starting and ending a backend, sending requests and judging
 * the replies, reporting failures, building content, and reading clocks and /proc. start_backend
 * records the backend in the file-wide serving record, and finish clears it before stopping the
 * backend. Between the two, fail() stops that backend and shows how it ended and its log. Every
 * check (call, receive, judge, judge_open, expect_drawable) sends a problem through no_reply,
 * wrong_reply or fail, all of which exit, so a return means success. The small request helpers
 * each wrap one request and its judged reply.
 */
#include "harness.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <utility>

#include "frame/queue_proto.h"
#include "peer/judge.h"

namespace bench {

const char *name_of(backend_kind k) {
    return k == backend_kind::floor ? "floor" : "memq";
}

const char *name_of(pinning p) {
    switch (p) {
        case pinning::same:
            return "same";
        case pinning::split:
            return "split";
        case pinning::none:
            break;
    }
    // pinning::none, and any value outside the enum, reads "none".
    return "none";
}

namespace {

// The backend now serving, which a failure stops and shows; null between
// sessions. A workload reaches it only through its Peer, so fail() cannot
// be handed it.
struct serving_backend {
    // Set by start_backend and cleared by finish and fail.
    Backend *backend = nullptr;
    const char *name = "";
    // Whether fail() shows the whole log rather than its last lines; set from -v.
    bool whole_log = false;
};
serving_backend serving;

// The program's name in the peer toolkit's sentences (peer/backend.h).
constexpr const char *TOOL = "memq-bench";

// The log lines a failure shows without -v: enough for the reason, which
// comes last, and what led to it.
constexpr size_t LAST_LINES = 10;

// The backend's standard output and error, all of it or its last lines, under a line
// that says which.
void show_log(const Backend &b, const char *name, bool whole) {
    std::vector<std::string> lines = peer::split_lines(b.log());
    if (lines.empty()) {
        fprintf(stderr, "  %s (pid %d) wrote nothing on its standard output or error\n", name,
                static_cast<int>(b.pid()));
        return;
    }
    // With 25 lines and no -v, from is 15 and the last 10 are shown; with 8 lines, from is 0 and
    // all of them are shown under the plain heading.
    size_t from = whole || lines.size() <= LAST_LINES ? 0 : lines.size() - LAST_LINES;
    if (from == 0) {
        fprintf(stderr, "  the standard output and error of %s (pid %d):\n", name,
                static_cast<int>(b.pid()));
    } else {
        fprintf(stderr,
                "  the last %zu lines of %s's standard output and error (pid %d; -v shows all "
                "%zu):\n",
                lines.size() - from, name, static_cast<int>(b.pid()), lines.size());
    }
    for (size_t i = from; i < lines.size(); i++) {
        fprintf(stderr, "    %s\n", peer::shown_line(lines[i]).c_str());
    }
    std::string hint = peer::confinement_hint(b, TOOL);
    if (!hint.empty()) {
        // The hint points at running without memq, since only memq runs under confinement concerns
        // the toolkit detects.
        fprintf(stderr, "  hint: %s, or give --only floor\n", hint.c_str());
    }
}

// "memq (pid 12) was killed by signal 11 (Segmentation fault)".
std::string ending(const Backend &b, const char *name, int status) {
    return format("%s (pid %d) %s", name, static_cast<int>(b.pid()),
                  peer::ended_how(b, status, "memq-bench").c_str());
}

}  // namespace

[[noreturn]] void fail(const char *fmt, ...) {
    // On a terminal the progress line may stand unfinished; the failure
    // takes its place rather than running on from it.
    if (isatty(STDERR_FILENO) != 0) {
        // The same erase that progress::clear writes; fail() has no way to reach the progress
        // object.
        fputs("\r\033[K", stderr);
    }
    va_list ap;
    va_start(ap, fmt);
    fputs("memq-bench: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    if (serving.backend != nullptr) {
        Backend &b = *serving.backend;
        serving.backend = nullptr;
        // One that stopped answering was stopped already, and the message
        // says how.
        if (!b.stopped()) {
            int status = b.stop();
            fprintf(stderr, "  %s\n", ending(b, serving.name, status).c_str());
        }
        show_log(b, serving.name, serving.whole_log);
    }
    exit(1);
}

[[noreturn]] void no_reply(Peer &p, const std::string &what, bool sent) {
    // A timeout while a backend serves goes to the toolkit, which stops the backend and builds the
    // message from what it saw.
    if (errno == ETIMEDOUT && serving.backend != nullptr) {
        fail("%s", peer::stop_unanswering(*serving.backend, what, sent, TOOL).c_str());
    }
    if (sent) {
        fail("no reply to %s: %s", what.c_str(), p.no_reply_reason().c_str());
    }
    // SIGPIPE is ignored by run(), so a send to a closed backend returns EPIPE or ECONNRESET here
    // instead of killing the process.
    fail("cannot send %s: %s", what.c_str(),
         errno == EPIPE || errno == ECONNRESET ? "the backend has closed the connection"
                                               : strerror(errno));
}

[[noreturn]] void usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("memq-bench: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputs("; see 'memq-bench --help'\n", stderr);
    va_end(ap);
    // Status 2 keeps mistakes on the command line apart from failed runs, which end with status 1.
    exit(2);
}

std::string format(const char *fmt, ...) {
    // vsnprintf cuts longer text to 511 bytes and the terminating NUL.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns read 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

unique_fd make_content(size_t size) {
    // MFD_CLOEXEC keeps the content descriptor from being inherited by the backend processes
    // started later.
    unique_fd fd(memfd_create("memq-bench-content", MFD_CLOEXEC));
    if (!fd.valid()) {
        fail("memfd_create: %s", strerror(errno));
    }
    std::vector<uint8_t> block(1 << 16);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(block.size(), size - done);
        // Passing the offset done keeps the pattern continuous across blocks, so byte i of the
        // memfd is pattern byte i whatever the block size.
        wire::fill_pattern(std::span(block.data(), n), CONTENT_SEED, done);
        // A short write counts as a failure, as an error does.
        if (write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) {
            fail("writing the content: %s", strerror(errno));
        }
        done += n;
    }
    // The write loop leaves the offset at the end; the content is promised at offset 0.
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

int reopen_content(const unique_fd &content) {
    char path[64];
    // Opening the /proc link makes a new open file description with its own offset at 0, where
    // dup() would share the memfd's offset with every copy.
    snprintf(path, sizeof path, "/proc/self/fd/%d", content.get());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        fail("reopening the content: %s", strerror(errno));
    }
    return fd;
}

void start_backend(Backend &b, const options &opt, backend_kind kind) {
    peer::BackendOptions how;
    if (kind == backend_kind::memq) {
        how.wrapper = opt.wrap;
    }
    if (opt.pin == pinning::split) {
        // at() throws std::out_of_range if fewer than two CPUs were recorded.
        how.cpu = opt.cpus.at(1);
    }
    const std::string &path = kind == backend_kind::floor ? opt.floor : opt.memq;
    if (!b.start(path, how)) {
        // A wrapper starts first, and its name is the one the error is about.
        std::string program = how.wrapper.empty() ? path : how.wrapper.front();
        fail("cannot %s (%s): %s", b.failure(), program.c_str(), strerror(errno));
    }
    // Bounds every later wait on this backend's replies by -t.
    b.peer().set_wait_limit(opt.wait_ms);
    // From here until finish(), fail() stops this backend and shows its log.
    serving = {&b, name_of(kind), opt.verbose};
}

void finish(Backend &b, const options &opt) {
    const char *name = serving.name;
    // Cleared before stopping, so that an unclean exit is reported by this function's own message
    // and not by fail().
    serving.backend = nullptr;
    int status = b.stop();
    // A backend the peer had to kill counts as unclean, whatever status it left.
    bool clean = !b.peer().killed() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
        fprintf(stderr, "memq-bench: the session ended, and %s; it must exit with status 0\n",
                ending(b, name, status).c_str());
    }
    if (opt.verbose || !clean) {
        show_log(b, name, opt.verbose);
    }
    if (!clean) {
        // Exits directly: the record is already cleared and the log has already been shown.
        exit(1);
    }
}

Reply receive(Peer &p, uint32_t type) {
    Reply r;
    if (!p.receive(r)) {
        no_reply(p, peer::request_label(type), true);
    }
    return r;
}

Reply call(Peer &p, uint32_t type, std::span<const uint8_t> payload) {
    if (!p.send(type, payload)) {
        no_reply(p, peer::request_label(type), false);
    }
    return receive(p, type);
}

[[noreturn]] void wrong_reply(uint32_t type, long index, const std::string &expected,
                              const std::string &came) {
    fail("wrong reply to %s (request %ld)\n  expected: %s\n  came:     %s",
         peer::request_name(type), index, expected.c_str(), came.c_str());
}

namespace {

// A reply the judge found wrong. Where its shape (type, length, result,
// descriptor) is the one expected, the two descriptions would read alike,
// and the judge's reason says what differs.
[[noreturn]] void misjudged(uint32_t type, long index, const std::string &expected, const Reply &r,
                            const std::string &why) {
    std::string came = peer::describe_received(type, r);
    if (expected.starts_with(peer::describe_shape(type, peer::shape_of(type, r)))) {
        came = peer::cat({came, " (", why, ")"});
    }
    wrong_reply(type, index, expected, came);
}

}  // namespace

uint64_t judge(uint32_t type, const Reply &r, const peer::StoreExpect &want, long index) {
    peer::Judgement j = peer::judge_reply(type, want, r);
    if (j.verdict != peer::Verdict::exact) {
        misjudged(type, index, peer::describe_expected(type, want), r, j.why);
    }
    return j.id;
}

void judge_open(const Reply &r, long size, long index, uint64_t from) {
    // from lets a reply that covers a later part of the content be checked against the right
    // pattern bytes.
    peer::PatternContent want{static_cast<uint64_t>(size), CONTENT_SEED, from};
    peer::Judgement j = peer::judge_open(want, r);
    if (j.verdict != peer::Verdict::exact) {
        misjudged(QUEUE_MESSAGE_OPEN, index, peer::describe_expected(want), r, j.why);
    }
}

void expect_drawable(uint32_t type, uint64_t id, long index, uint32_t msgid) {
    if (peer::drawable_id(type, id, msgid)) {
        return;
    }
    if (type == QUEUE_MESSAGE_NEW) {
        wrong_reply(type, index, "a new msgid the store could draw, neither 0 nor all ones",
                    "msgid " + peer::hex_msgid(id));
    }
    wrong_reply(
        type, index,
        "a new id under msgid " + peer::hex_msgid(msgid) + ", its own half neither 0 nor all ones",
        "id " + peer::hex_evpid(id));
}

void hello(Peer &p) {
    // Setup requests are not part of a numbered stream, so they are judged as request 0.
    judge(QUEUE_HELLO, call(p, QUEUE_HELLO, wire::u32(QUEUE_API_VERSION)), {}, 0);
}

void mark_phase(Peer &p) {
    // The in-memory store answers iterate with -1, so any other result is a wrong reply.
    judge(QUEUE_ENVELOPE_ITERATE, call(p, QUEUE_ENVELOPE_ITERATE, {}), peer::expect_result(-1), 0);
}

uint32_t message_new(Peer &p) {
    uint64_t msgid = judge(QUEUE_MESSAGE_NEW, call(p, QUEUE_MESSAGE_NEW, {}),
                           peer::expect_result(1, peer::StoreExpect::NewId::message), 0);
    expect_drawable(QUEUE_MESSAGE_NEW, msgid, 0);
    // A msgid goes on the wire as 32 bits (wire::u32 in envelope_new), so the id is kept at that
    // width.
    return static_cast<uint32_t>(msgid);
}

uint64_t envelope_new(Peer &p, uint32_t msgid, const std::vector<uint8_t> &env) {
    uint64_t evpid =
        judge(QUEUE_ENVELOPE_NEW, call(p, QUEUE_ENVELOPE_NEW, wire::cat({wire::u32(msgid), env})),
              peer::expect_result(1, peer::StoreExpect::NewId::envelope), 0);
    expect_drawable(QUEUE_ENVELOPE_NEW, evpid, 0, msgid);
    return evpid;
}

void store_content(Peer &p, uint32_t msgid, const unique_fd &content) {
    // The reopened descriptor is handed over with the queued request; the flush sends it, and only
    // then does a reply come.
    must_queue(p.queue_owned(QUEUE_MESSAGE_STORE, wire::u32(msgid), reopen_content(content)));
    if (!p.flush()) {
        no_reply(p, "QUEUE_MESSAGE_STORE", false);
    }
    judge(QUEUE_MESSAGE_STORE, receive(p, QUEUE_MESSAGE_STORE), peer::expect_result(1), 0);
}

void open_and_verify(Peer &p, uint32_t msgid, long size, long index) {
    judge_open(call(p, QUEUE_MESSAGE_OPEN, wire::u32(msgid)), size, index);
}

std::vector<uint8_t> envelope_bytes(long size, uint64_t seed) {
    return wire::pattern(static_cast<size_t>(size), seed);
}

double cpu_seconds(pid_t pid) {
    long long ns;
    // The first field of schedstat is time on a CPU in nanoseconds; -1 makes stopwatch report no
    // CPU figure.
    return peer::proc_leading_number(pid, "schedstat", ns) ? static_cast<double>(ns) / 1e9 : -1;
}

void take_memory(result &res, pid_t pid) {
    res.rss_kb = peer::proc_status_kb(pid, "VmRSS");
    // VmHWM is the peak resident size the kernel recorded for the process.
    res.hwm_kb = peer::proc_status_kb(pid, "VmHWM");
}

long rss_kb(pid_t pid) {
    return peer::proc_status_kb(pid, "VmRSS");
}

}  // namespace bench
