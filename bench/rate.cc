// The request-rate workloads: how fast the backend answers small requests,
// one at a time or a window at a time, and what a message's whole life
// costs.
#include <string>
#include <vector>

#include "frame/queue_proto.h"
#include "harness.h"
#include "peer/proc.h"
#include "workloads.h"

namespace bench {

namespace {

// A read of an envelope must bring back exactly the bytes it was given.
peer::StoreExpect read_back(const std::vector<uint8_t> &env) {
    // Only the envelope is set; every other field keeps its default.
    peer::StoreExpect e;
    e.envelope = env;
    return e;
}

}  // namespace

// No hello precedes the timing, because the measured requests are the hellos themselves. Each
// carries QUEUE_API_VERSION and is judged against a default expectation, with pr.window in flight.
result run_hello(Backend &b, const params &pr) {
    Peer &p = b.peer();
    auto version = wire::u32(QUEUE_API_VERSION);
    const peer::StoreExpect empty;
    result res;
    stopwatch watch(b.pid());
    windowed(
        p, pr.n, pr.window, [&](long) { must_queue(p.queue(QUEUE_HELLO, version)); },
        [&](long i, const Reply &r) { judge(QUEUE_HELLO, r, empty, i); });
    watch.stop(res);
    res.ops = pr.n;
    take_memory(res, b.pid());
    res.extra = format("window=%ld", pr.window);
    return res;
}

result run_read(Backend &b, const params &pr) {
    Peer &p = b.peer();
    hello(p);
    // One message and one envelope are made before the timing starts. Every read names that
    // envelope, so the measured phase holds only reads.
    uint32_t msgid = message_new(p);
    std::vector<uint8_t> env = envelope_bytes(pr.size, 1);
    auto evpid = wire::u64(envelope_new(p, msgid, env));
    const peer::StoreExpect read = read_back(env);
    mark_phase(p);
    result res;
    stopwatch watch(b.pid());
    windowed(
        p, pr.n, pr.window, [&](long) { must_queue(p.queue(QUEUE_ENVELOPE_READ, evpid)); },
        [&](long i, const Reply &r) { judge(QUEUE_ENVELOPE_READ, r, read, i); });
    watch.stop(res);
    mark_phase(p);
    res.ops = pr.n;
    take_memory(res, b.pid());
    res.extra = format("window=%ld size=%ld", pr.window, pr.size);
    return res;
}

result run_lifecycle(Backend &b, const params &pr) {
    Peer &p = b.peer();
    hello(p);
    unique_fd content = make_content(static_cast<size_t>(pr.content));
    std::vector<uint8_t> env = envelope_bytes(pr.size, 2);
    const peer::StoreExpect read = read_back(env);
    const peer::StoreExpect removed = peer::expect_result(1);
    int fds_before = peer::backend_fd_count(b.pid());
    result res;
    stopwatch watch(b.pid());
    uint32_t last = 0;
    // Each life's requests go one at a time through call, and each reply is judged before the next
    // request is sent, unlike the windowed workloads.
    for (long i = 0; i < pr.n; i++) {
        uint32_t msgid = message_new(p);
        // The last msgid is kept so that the open after the loop can show that the final removal
        // took the message with it.
        last = msgid;
        store_content(p, msgid, content);
        uint64_t evpid = envelope_new(p, msgid, env);
        judge(QUEUE_ENVELOPE_READ, call(p, QUEUE_ENVELOPE_READ, wire::u64(evpid)), read, i);
        open_and_verify(p, msgid, pr.content, i);
        // The envelope is removed last, after the open, since its removal removes the message as
        // well.
        judge(QUEUE_ENVELOPE_REMOVE, call(p, QUEUE_ENVELOPE_REMOVE, wire::u64(evpid)), removed, i);
    }
    watch.stop(res);
    res.ops = pr.n;
    // The last removal took the message with it.
    judge(QUEUE_MESSAGE_OPEN, call(p, QUEUE_MESSAGE_OPEN, wire::u32(last)), {}, 0);
    // The descriptors are counted after the stopwatch stops, so counting is outside the timing;
    // only growth over the count taken before fails.
    int fds_after = peer::backend_fd_count(b.pid());
    if (fds_after > fds_before) {
        fail("the backend holds %d descriptors after the lifecycles, %d before", fds_after,
             fds_before);
    }
    take_memory(res, b.pid());
    res.extra = format("content=%ld size=%ld", pr.content, pr.size);
    return res;
}

}  // namespace bench
