/*
 * Tests a queue backend's request loop, run through `LoopRun` against a test peer over a socket.
 * Each test builds a table of storage handlers that write one record line per call and answer
 * fixed values, then sends framed requests. It checks the exact reply frames, the set of handler
 * calls seen through `child.records()`, the step the loop ended on or the child's exit status, and
 * the child's stderr. The usual order is to construct `LoopRun`, send or request, check replies
 * and records, then finish with `expect_clean_end`. The fixture also compares this process's open
 * descriptors before and after each test, and several tests compare the child's descriptors
 * through a snapshot taken by the finish handler.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/root.h"
#include "common/temp_dir.h"
#include "frame/loop_harness.h"
#include "frame/queue_api.h"
#include "frame/queue_proto.h"
#include "peer/feeder.h"

namespace looptest {
namespace {

// Turns content into short text so record lines stay small and comparable. An FNV-1a style hash,
// xor then multiply for each byte, is paired with the length, so equal content always gives equal
// text.
std::string digest(const uint8_t *data, size_t n) {
    uint64_t h = 0xcbf29ce484222325;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ data[i]) * 0x100000001b3;
    }
    // The longest text is "size=" plus 20 digits plus " hash=" plus 16 hex digits, 47 characters,
    // so 64 leaves room.
    char text[64];
    snprintf(text, sizeof text, "size=%zu hash=%016" PRIx64, n, h);
    return text;
}

// Overloads let both owned `Bytes` and spans handed to handlers be digested the same way.
std::string digest(const Bytes &b) {
    return digest(b.data(), b.size());
}

std::string digest(std::span<const uint8_t> b) {
    return digest(b.data(), b.size());
}

// Places bytes in a handler's buffer and answers n.
int place(std::span<uint8_t> buf, const Bytes &out, int n) {
    // Only min(room, size) bytes are copied, yet n is returned unchanged. A handler can therefore
    // claim more than it placed, e.g. 8193 after placing the 8192 bytes of `full()`. This is how
    // the tests feed the loop out-of-range results.
    if (!out.empty()) {
        memcpy(buf.data(), out.data(), std::min(buf.size(), out.size()));
    }
    return n;
}

// The content at path, with its digest and the path in the record.
int record_store(uint32_t msgid, const char *path, int result) {
    // The content stays empty when the file cannot be opened, and the record then names
    // "unreadable" instead of the path.
    Bytes content;
    int fd = open(path, O_RDONLY);
    if (fd != -1) {
        // The read stops at 64 << 20 = 67108864 bytes. The largest stored content in the tests is
        // 5 MiB, well below it.
        content.resize(64 << 20);
        size_t got = 0;
        ssize_t n;
        // A read error ends the loop just like end of file; whatever was read so far is kept.
        while ((n = read(fd, content.data() + got, content.size() - got)) > 0) {
            got += static_cast<size_t>(n);
        }
        content.resize(got);
        close(fd);
    }
    // `parse_store_record` splits this line on spaces into the id, "size=N", "hash=H" and the
    // path.
    record("message_store %u %s %s", msgid, digest(content).c_str(),
           fd == -1 ? "unreadable" : path);
    return result;
}

// Used as the finish handler. A FINISH request then leaves one record line listing the child's
// open descriptors, so two FINISH requests around a batch compare the descriptor sets.
int snapshot_fds() {
    record_open_fds();
    return 1;
}

// Each records its call as a line and answers as told.
int rec_finish(int result) {
    record("finish");
    return result;
}
int rec_message_new(uint32_t *msgid, uint32_t given, int result) {
    // The given id is written even when the result is 0 or 2. This lets the tests show that the
    // loop leaves the id out of the reply for such results.
    record("message_new");
    *msgid = given;
    return result;
}
int rec_message(const char *call, uint32_t msgid, int result) {
    record("%s %u", call, msgid);
    return result;
}
int rec_envelope_new(uint32_t msgid, std::span<const uint8_t> data, uint64_t *evpid, uint64_t given,
                     int result) {
    record("envelope_new %u %s", msgid, digest(data).c_str());
    *evpid = given;
    return result;
}
int rec_envelope_remove(uint64_t evpid, int result) {
    record("envelope_remove %" PRIx64, evpid);
    return result;
}
int rec_envelope_replace(uint64_t evpid, std::span<const uint8_t> data, int result) {
    record("envelope_replace %" PRIx64 " %s", evpid, digest(data).c_str());
    return result;
}
int rec_envelope_read(uint64_t evpid, std::span<uint8_t> buf, const Bytes &out, int result) {
    // The room is recorded so the tests can check the buffer size the loop hands to the handler,
    // 8192 in every case here.
    record("envelope_read %" PRIx64 " room=%zu", evpid, buf.size());
    return place(buf, out, result);
}
int rec_envelope_iterate(uint64_t *evpid, std::span<uint8_t> buf, uint64_t given, const Bytes &out,
                         int result) {
    record("envelope_iterate room=%zu", buf.size());
    *evpid = given;
    return place(buf, out, result);
}
int rec_message_iterate(uint64_t *id, std::span<uint8_t> buf, uint32_t value, int a, int b,
                        uint64_t given, const Bytes &out, int result) {
    // The value and the two ints are recorded as received, so a test can see how the loop decoded
    // the request payload.
    record("message_iterate room=%zu value=%u %d %d", buf.size(), value, a, b);
    *id = given;
    return place(buf, out, result);
}

// A storage side that records every call and answers 1; a test replaces
// the slots whose answers it cares about.
queue_handler_table recording_handlers() {
    // Designated initializers must follow the declaration order of `queue_handler_table`'s fields.
    // `finish` is left empty so the loop's own answer for a missing finish handler is what the
    // tests see.
    return {
        .finish = nullptr,
        .message_new = [](uint32_t *msgid) { return rec_message_new(msgid, 0, 1); },
        .message_store = [](uint32_t msgid,
                            const char *path) { return record_store(msgid, path, 1); },
        .message_remove = [](uint32_t msgid) { return rec_message("message_remove", msgid, 1); },
        .message_open =
            [](uint32_t msgid) {
                // The 0 passed here only fills the record call; the slot's answer is the
                // descriptor below.
                rec_message("message_open", msgid, 0);
                // The answer is a descriptor on empty content.
                return peer::content_fd({});
            },
        .message_mark = [](uint32_t msgid) { return rec_message("message_mark", msgid, 1); },
        .message_unmark = [](uint32_t msgid) { return rec_message("message_unmark", msgid, 1); },
        .envelope_new = [](uint32_t msgid, std::span<const uint8_t> data,
                           uint64_t *evpid) { return rec_envelope_new(msgid, data, evpid, 0, 1); },
        .envelope_remove = [](uint64_t evpid) { return rec_envelope_remove(evpid, 1); },
        .envelope_replace =
            [](uint64_t evpid, std::span<const uint8_t> data) {
                return rec_envelope_replace(evpid, data, 1);
            },
        .envelope_read =
            [](uint64_t evpid, std::span<uint8_t> buf) {
                // Answering 0 with nothing placed gives an envelope_read reply with an empty
                // payload.
                return rec_envelope_read(evpid, buf, {}, 0);
            },
        .envelope_iterate =
            [](uint64_t *evpid, std::span<uint8_t> buf) {
                return rec_envelope_iterate(evpid, buf, 0, {}, 0);
            },
        .message_iterate =
            [](uint64_t *id, std::span<uint8_t> buf, uint32_t value, int a, int b) {
                return rec_message_iterate(id, buf, value, a, b, 0, {}, 0);
            },
    };
}

// recording_handlers() with one slot replaced.
template <class Slot, class Fn>
queue_handler_table with(Slot queue_handler_table::*slot, Fn fn) {
    // A fresh table is built for each call, so replacing one slot never affects another test's
    // table. `fn` must convert to the slot's type; the lambdas passed here capture nothing.
    queue_handler_table t = recording_handlers();
    t.*slot = fn;
    return t;
}

// Fixture holding descriptor bookkeeping and the common reply and ending checks.
class Loop : public ::testing::Test {
  protected:
    // The snapshot covers this test process only; `TearDown` fails the test if any descriptor
    // opened by the test or by `LoopRun` is still open.
    void SetUp() override { fds_before_ = testutil::open_fds(); }
    void TearDown() override {
        EXPECT_EQ(testutil::open_fds(), fds_before_) << "descriptor leaked";
    }

    // The peer closes; the loop says so and ends for the closed channel: a
    // forked backend exits with status 0.
    static void expect_clean_end(LoopRun &child, const std::string &earlier_lines = "") {
        // Like every caller, this reads the prefix before waiting for the child to end.
        std::string prefix = child.line_prefix();
        testutil::ChildResult e = child.wait_exit();
        // When `wait_exit` reports no pid, the loop did not run in a forked child. The step it
        // ended on is checked in place of an exit status.
        if (e.pid != -1) {
            EXPECT_EQ(e.exit_code(), 0);
        } else {
            EXPECT_EQ(child.last_step(), queue_step::closed);
        }
        // `e.err` is the whole stderr. `earlier_lines` lets a caller add warnings printed before
        // the close line.
        EXPECT_EQ(e.err, earlier_lines + prefix + "warn: queue-api: pipe closed\n");
    }

    // A plain reply has a header-only length plus the payload, no flags, peer id 0, the child's
    // pid and no descriptor.
    static void expect_plain_reply(const std::optional<peer::Reply> &r, const LoopRun &child,
                                   const Bytes &payload) {
        // A failed ASSERT here returns only from this helper, so the caller's later checks still
        // run.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.type, QUEUE_REPLY);
        EXPECT_EQ(r->header.length, wire::HEADER_LEN + payload.size());
        EXPECT_EQ(r->header.flags, 0);
        EXPECT_EQ(r->header.peer_id, 0u);
        EXPECT_EQ(r->header.pid, child.pid());
        EXPECT_EQ(r->fd.get(), -1);
        EXPECT_EQ(r->payload, payload);
    }

  private:
    std::vector<int> fds_before_;
};

// No request is sent, so no handler may run and the records stay empty.
TEST_F(Loop, PeerClosingFirstEndsTheLoopNormally) {
    LoopRun child(recording_handlers());
    expect_clean_end(child);
    EXPECT_TRUE(child.records().empty());
}

// One malformed request and the warning line it must produce.
struct BadRequest {
    uint32_t type;
    Bytes payload;
    const char *warning;
};

// These are compared by pointer at the `peer_fault` line. A case must use these constants
// themselves, not a literal with the same text, or it is judged as the wrong kind of fault.
constexpr const char *SHORT = "warn: queue-proc: bad msg len";
constexpr const char *EXTRA = "warn: queue-proc: bogus data";

TEST_F(Loop, MalformedRequestEndsTheBackendBeforeAnyHandler) {
    // `finish` is set so that a FINISH request that wrongly reached a handler would leave a
    // record.
    const queue_handler_table handlers =
        with(&queue_handler_table::finish, [] { return rec_finish(1); });
    // The sizes trace each request's layout. HELLO must be exactly a 4-byte version equal to 2.
    // Requests that take no payload must get 0 bytes. ENVELOPE_REMOVE and ENVELOPE_READ need
    // exactly 8 bytes. ENVELOPE_NEW needs at least 4 and ENVELOPE_REPLACE at least 8.
    // MESSAGE_ITERATE needs exactly 4. Unknown types are logged as signed, so 0xffffffff shows as
    // -1. Type 1 is unknown even with a HELLO-shaped payload.
    std::vector<BadRequest> cases = {
        {QUEUE_HELLO, {}, SHORT},
        {QUEUE_HELLO, pattern(3, 1), SHORT},
        {QUEUE_HELLO, cat({u32(2), pattern(1, 1)}), EXTRA},
        {QUEUE_HELLO, u32(1), "warn: queue-api: bad API version"},
        {QUEUE_HELLO, u32(3), "warn: queue-api: bad API version"},
        {QUEUE_FINISH, pattern(1, 1), EXTRA},
        {QUEUE_MESSAGE_NEW, pattern(1, 1), EXTRA},
        {QUEUE_ENVELOPE_ITERATE, pattern(1, 1), EXTRA},
        {QUEUE_ENVELOPE_NEW, {}, SHORT},
        {QUEUE_ENVELOPE_NEW, pattern(3, 1), SHORT},
        {QUEUE_ENVELOPE_REMOVE, pattern(7, 1), SHORT},
        {QUEUE_ENVELOPE_REMOVE, pattern(9, 1), EXTRA},
        {QUEUE_ENVELOPE_READ, pattern(7, 1), SHORT},
        {QUEUE_ENVELOPE_READ, pattern(9, 1), EXTRA},
        {QUEUE_ENVELOPE_REPLACE, {}, SHORT},
        {QUEUE_ENVELOPE_REPLACE, pattern(7, 1), SHORT},
        {QUEUE_MESSAGE_ITERATE, pattern(3, 1), SHORT},
        {QUEUE_MESSAGE_ITERATE, pattern(5, 1), EXTRA},
        {0, {}, "warn: queue-api: bad message 0"},
        {1, u32(2), "warn: queue-api: bad message 1"},
        {16, {}, "warn: queue-api: bad message 16"},
        {0xffffffff, {}, "warn: queue-api: bad message -1"},
    };
    // Each message-id request must carry exactly 4 bytes; 0 and 3 are short and 5 is extra.
    for (uint32_t type : {QUEUE_MESSAGE_REMOVE, QUEUE_MESSAGE_STORE, QUEUE_MESSAGE_OPEN,
                          QUEUE_MESSAGE_MARK, QUEUE_MESSAGE_UNMARK}) {
        cases.push_back({type, {}, SHORT});
        cases.push_back({type, pattern(3, 1), SHORT});
        cases.push_back({type, pattern(5, 1), EXTRA});
    }

    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.payload.size()) +
                     " bytes");
        // A fresh child per case, since every case must end the backend.
        LoopRun child(handlers);
        child.send(c.type, c.payload);
        EXPECT_FALSE(child.reply()) << "no reply to a malformed request";
        std::string prefix = child.line_prefix();
        // Length faults are reported by queue-proc, while a bad version or an unknown type is
        // reported by queue-api. The fatal line names the same side as the warning.
        bool peer_fault = c.warning == SHORT || c.warning == EXTRA;
        testutil::ChildResult e = child.wait_exit();
        // A malformed request ends at the fatal step, not at closed as a peer hang-up does.
        EXPECT_EQ(child.last_step(), queue_step::fatal);
        EXPECT_EQ(e.err, prefix + c.warning + "\n" + prefix + "fatal: " +
                             (peer_fault ? "queue-proc: exiting" : "queue-api: exiting") + "\n");
        EXPECT_TRUE(child.records().empty()) << "a handler saw a malformed request";
    }
}

// A header length outside what a frame may claim ends the loop through the read path, at the
// closed step with an ERANGE warning, not at fatal.
TEST_F(Loop, HeaderLengthOutsideTheFrameLimitsEndsTheLoopNormally) {
    for (uint16_t length : {0, 15, 16385, 65535}) {
        SCOPED_TRACE("length " + std::to_string(length));
        LoopRun child(recording_handlers());
        // `wire::frame` is given an explicit length field here, which does not match the 4-byte
        // payload actually sent.
        ASSERT_TRUE(send_bytes(child.sock(), wire::frame(QUEUE_HELLO, length, 0, 0, 0, u32(2))));
        EXPECT_FALSE(child.reply());
        std::string prefix = child.line_prefix();
        testutil::ChildResult e = child.wait_exit();
        EXPECT_EQ(child.last_step(), queue_step::closed);
        EXPECT_EQ(e.err, prefix + "warn: queue-api: imsg_get: " + strerror(ERANGE) + "\n");
    }
}

// One well-formed request, the handlers to run it, the exact reply payload and the record lines in
// call order.
struct ReplyCase {
    const char *name;
    queue_handler_table handlers;
    uint32_t type;
    Bytes payload;
    Bytes reply;
    std::vector<std::string> calls;
};

// Both 32-bit halves are nonzero, so a reply that drops or swaps a half differs. Printed with
// PRIx64 it reads "700000009", with no leading zeros, as the expected record lines show.
constexpr uint64_t EVPID = 0x0000000700000009;

// What the handlers below place in their buffers.
const Bytes &five() {
    // Statics built once. The handler lambdas capture nothing, so the bytes they place come from
    // these functions.
    static const Bytes b = pattern(5, 90);
    return b;
}
const Bytes &full() {
    static const Bytes b = pattern(QUEUE_ENVELOPE_BUF, 3);
    return b;
}
const Bytes &three() {
    static const Bytes b = pattern(3, 200);
    return b;
}

TEST_F(Loop, EachRequestGetsItsExactReply) {
    using table = queue_handler_table;
    const Bytes envelope = pattern(3, 40);
    // The 4-byte message id plus this envelope fill a frame of `MAX_FRAME` exactly.
    const Bytes largest_new = pattern(wire::MAX_FRAME - wire::HEADER_LEN - 4, 1);
    // Same idea for REPLACE, whose envelope follows an 8-byte envelope id.
    const Bytes largest_replace = pattern(wire::MAX_FRAME - wire::HEADER_LEN - 8, 1);

    // Reply shapes under test: HELLO gets an empty payload. FINISH with no handler gets 1 and no
    // call. MESSAGE_NEW appends the id only for result 1, so results 0 and 2 give just the result.
    // Results are sent as 32-bit words, so -5 goes out as 0xfffffffb.
    const std::vector<ReplyCase> cases = {
        {"hello", recording_handlers(), QUEUE_HELLO, u32(QUEUE_API_VERSION), {}, {}},
        {"finish, empty slot", recording_handlers(), QUEUE_FINISH, {}, u32(1), {}},
        {"finish, slot set",
         with(&table::finish, [] { return rec_finish(7); }),
         QUEUE_FINISH,
         {},
         u32(7),
         {"finish"}},
        {"message_new 1",
         with(&table::message_new, [](uint32_t *m) { return rec_message_new(m, 0xdeadbeef, 1); }),
         QUEUE_MESSAGE_NEW,
         {},
         cat({u32(1), u32(0xdeadbeef)}),
         {"message_new"}},
        {"message_new 0",
         with(&table::message_new, [](uint32_t *m) { return rec_message_new(m, 9, 0); }),
         QUEUE_MESSAGE_NEW,
         {},
         u32(0),
         {"message_new"}},
        {"message_new 2",
         with(&table::message_new, [](uint32_t *m) { return rec_message_new(m, 9, 2); }),
         QUEUE_MESSAGE_NEW,
         {},
         u32(2),
         {"message_new"}},
        {"message_remove",
         with(&table::message_remove,
              [](uint32_t m) { return rec_message("message_remove", m, 0); }),
         QUEUE_MESSAGE_REMOVE,
         u32(42),
         u32(0),
         {"message_remove 42"}},
        {"message_mark",
         with(&table::message_mark, [](uint32_t m) { return rec_message("message_mark", m, 1); }),
         QUEUE_MESSAGE_MARK,
         u32(43),
         u32(1),
         {"message_mark 43"}},
        {"message_unmark",
         with(&table::message_unmark,
              [](uint32_t m) { return rec_message("message_unmark", m, -5); }),
         QUEUE_MESSAGE_UNMARK,
         u32(0xfffffffe),
         u32(static_cast<uint32_t>(-5)),
         {"message_unmark 4294967294"}},
        {"envelope_new 1",
         with(&table::envelope_new,
              [](uint32_t m, std::span<const uint8_t> d, uint64_t *e) {
                  // With result 1 the reply is the result followed by the 8-byte envelope id.
                  return rec_envelope_new(m, d, e, EVPID, 1);
              }),
         QUEUE_ENVELOPE_NEW,
         cat({u32(7), envelope}),
         cat({u32(1), u64(EVPID)}),
         {"envelope_new 7 " + digest(envelope)}},
        {"envelope_new 0, empty envelope",
         with(&table::envelope_new,
              [](uint32_t m, std::span<const uint8_t> d, uint64_t *e) {
                  // With result 0 the id the handler wrote is not sent. The handler still gets an
                  // empty span for an envelope of 0 bytes.
                  return rec_envelope_new(m, d, e, EVPID, 0);
              }),
         QUEUE_ENVELOPE_NEW,
         u32(7),
         u32(0),
         {"envelope_new 7 " + digest(Bytes{})}},
        {"envelope_new, largest envelope",
         with(&table::envelope_new,
              [](uint32_t m, std::span<const uint8_t> d, uint64_t *e) {
                  return rec_envelope_new(m, d, e, EVPID, 1);
              }),
         QUEUE_ENVELOPE_NEW,
         cat({u32(7), largest_new}),
         cat({u32(1), u64(EVPID)}),
         {"envelope_new 7 " + digest(largest_new)}},
        {"envelope_remove",
         recording_handlers(),
         QUEUE_ENVELOPE_REMOVE,
         u64(0x1122334455667788),
         u32(1),
         {"envelope_remove 1122334455667788"}},
        {"envelope_replace, empty envelope",
         with(&table::envelope_replace,
              [](uint64_t e, std::span<const uint8_t> d) { return rec_envelope_replace(e, d, 0); }),
         QUEUE_ENVELOPE_REPLACE,
         u64(EVPID),
         u32(0),
         {"envelope_replace 700000009 " + digest(Bytes{})}},
        {"envelope_replace, largest envelope",
         recording_handlers(),
         QUEUE_ENVELOPE_REPLACE,
         cat({u64(EVPID), largest_replace}),
         u32(1),
         {"envelope_replace 700000009 " + digest(largest_replace)}},
        {"envelope_read",
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) { return rec_envelope_read(e, b, five(), 5); }),
         QUEUE_ENVELOPE_READ,
         u64(EVPID),
         five(),
         {"envelope_read 700000009 room=8192"}},
        {"envelope_read, none",
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) { return rec_envelope_read(e, b, five(), 0); }),
         QUEUE_ENVELOPE_READ,
         u64(EVPID),
         {},
         {"envelope_read 700000009 room=8192"}},
        {"envelope_read, full buffer",
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) {
                  // A result equal to the buffer's room is accepted, and the reply is the whole
                  // buffer with no result word.
                  return rec_envelope_read(e, b, full(), 8192);
              }),
         QUEUE_ENVELOPE_READ,
         u64(EVPID),
         full(),
         {"envelope_read 700000009 room=8192"}},
        {"envelope_iterate 3",
         with(&table::envelope_iterate,
              [](uint64_t *e, std::span<uint8_t> b) {
                  // An envelope_iterate reply is the result, the envelope id, then exactly n bytes
                  // from the buffer, here 4 + 8 + 3 bytes.
                  return rec_envelope_iterate(e, b, EVPID, three(), 3);
              }),
         QUEUE_ENVELOPE_ITERATE,
         {},
         cat({u32(3), u64(EVPID), three()}),
         {"envelope_iterate room=8192"}},
        {"envelope_iterate 0",
         with(&table::envelope_iterate,
              [](uint64_t *e, std::span<uint8_t> b) {
                  // A result of 0 sends neither the id nor the placed bytes.
                  return rec_envelope_iterate(e, b, EVPID, three(), 0);
              }),
         QUEUE_ENVELOPE_ITERATE,
         {},
         u32(0),
         {"envelope_iterate room=8192"}},
        {"envelope_iterate -1",
         with(&table::envelope_iterate,
              [](uint64_t *e, std::span<uint8_t> b) {
                  // A negative result is sent on its own as a 32-bit word, like 0.
                  return rec_envelope_iterate(e, b, EVPID, three(), -1);
              }),
         QUEUE_ENVELOPE_ITERATE,
         {},
         u32(static_cast<uint32_t>(-1)),
         {"envelope_iterate room=8192"}},
        {"message_iterate full buffer",
         with(&table::message_iterate,
              [](uint64_t *id, std::span<uint8_t> b, uint32_t v, int x, int y) {
                  // The request's 4 bytes become the value 77, and both ints reach the handler as
                  // 0. The reply is the result, the 64-bit id and all 8192 bytes.
                  return rec_message_iterate(id, b, v, x, y, 0xffffffff00000001, full(), 8192);
              }),
         QUEUE_MESSAGE_ITERATE,
         u32(77),
         cat({u32(8192), u64(0xffffffff00000001), full()}),
         {"message_iterate room=8192 value=77 0 0"}},
        {"message_iterate -1",
         with(&table::message_iterate,
              [](uint64_t *id, std::span<uint8_t> b, uint32_t v, int x, int y) {
                  // The value 0xffffffff reaches the handler unchanged, and -1 again gives a
                  // result-only reply.
                  return rec_message_iterate(id, b, v, x, y, EVPID, three(), -1);
              }),
         QUEUE_MESSAGE_ITERATE,
         u32(0xffffffff),
         u32(static_cast<uint32_t>(-1)),
         {"message_iterate room=8192 value=4294967295 0 0"}},
    };

    // Each case uses its own child, so records and the ending check see only that request.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopRun child(c.handlers);
        // `request` sends one frame and waits for one reply.
        std::optional<peer::Reply> r = child.request(c.type, c.payload);
        expect_plain_reply(r, child, c.reply);
        EXPECT_EQ(child.records(), c.calls);
        expect_clean_end(child);
    }
}

const Bytes &opened_content() {
    static const Bytes b = pattern(20000, 11);
    return b;
}

// MESSAGE_OPEN's answer is a descriptor passed with the reply, not payload bytes.
TEST_F(Loop, MessageOpenPassesTheHandlersDescriptorWithAnEmptyPayload) {
    LoopRun child(with(&queue_handler_table::message_open, [](uint32_t m) {
        rec_message("message_open", m, 0);
        return peer::content_fd(opened_content());
    }));
    std::optional<peer::Reply> r = child.request(QUEUE_MESSAGE_OPEN, u32(31));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.type, QUEUE_REPLY);
    EXPECT_EQ(r->header.length, wire::HEADER_LEN);
    EXPECT_EQ(r->header.flags, wire::FLAG_FD);
    ASSERT_NE(r->fd.get(), -1);
    // One extra byte of room lets the read count show the descriptor holds the content and nothing
    // more.
    Bytes content(opened_content().size() + 1);
    EXPECT_EQ(read(r->fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(opened_content().size()));
    content.resize(opened_content().size());
    EXPECT_EQ(content, opened_content());
    // The received descriptor is closed before the ending check so the fixture's descriptor
    // comparison in `TearDown` passes.
    r->fd.reset();
    EXPECT_EQ(child.records(), std::vector<std::string>{"message_open 31"});
    expect_clean_end(child);

    // A handler answering -1 gets a plain reply with an empty payload and no descriptor.
    LoopRun failing(with(&queue_handler_table::message_open,
                         [](uint32_t m) { return rec_message("message_open", m, -1); }));
    expect_plain_reply(failing.request(QUEUE_MESSAGE_OPEN, u32(32)), failing, {});
    EXPECT_EQ(failing.records(), std::vector<std::string>{"message_open 32"});
    expect_clean_end(failing);
}

// Three frames go out in one send. The loop must answer them in arrival order, and the HELLO in
// the middle adds a reply but no record.
TEST_F(Loop, RequestsSentTogetherAreAnsweredInOrder) {
    LoopRun child(with(&queue_handler_table::message_new,
                       [](uint32_t *m) { return rec_message_new(m, 0x55, 1); }));
    Bytes together = cat({wire::frame(QUEUE_MESSAGE_NEW, {}), wire::frame(QUEUE_HELLO, u32(2)),
                          wire::frame(QUEUE_MESSAGE_REMOVE, u32(9))});
    ASSERT_TRUE(send_bytes(child.sock(), together));
    // The replies are read in order: the message_new reply with id 0x55, HELLO's empty reply, then
    // the default remove result 1.
    expect_plain_reply(child.reply(), child, cat({u32(1), u32(0x55)}));
    expect_plain_reply(child.reply(), child, {});
    expect_plain_reply(child.reply(), child, u32(1));
    EXPECT_EQ(child.records(), (std::vector<std::string>{"message_new", "message_remove 9"}));
    expect_clean_end(child);
}

// A request, handlers whose result is out of range for that request, and the warning that must
// name it.
struct BadResult {
    uint32_t type;
    Bytes payload;
    queue_handler_table handlers;
    const char *warning;
};

// A storage side that answers what no handler may must not make the loop
// send bytes it does not have or mark a reply as carrying a descriptor; the
// peer gets no reply rather than a false one.
TEST_F(Loop, ResultOutsideWhatAHandlerMayGiveEndsTheBackend) {
    using table = queue_handler_table;
    // Out-of-range results: envelope_read below 0 or above the 8192-byte room, envelope_iterate
    // and message_iterate above the room, and message_open answers other than a descriptor or -1.
    const std::vector<BadResult> cases = {
        {QUEUE_ENVELOPE_READ, u64(1),
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) { return rec_envelope_read(e, b, full(), -1); }),
         "warn: queue-api: envelope_read returned -1"},
        {QUEUE_ENVELOPE_READ, u64(1),
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) {
                  // One byte more than the room the handler was given.
                  return rec_envelope_read(e, b, full(), 8193);
              }),
         "warn: queue-api: envelope_read returned 8193"},
        {QUEUE_ENVELOPE_READ, u64(1),
         with(&table::envelope_read,
              [](uint64_t e, std::span<uint8_t> b) {
                  // The most negative int must be rejected as well as -1.
                  return rec_envelope_read(e, b, full(), INT32_MIN);
              }),
         "warn: queue-api: envelope_read returned -2147483648"},
        {QUEUE_ENVELOPE_ITERATE,
         {},
         with(&table::envelope_iterate,
              [](uint64_t *e, std::span<uint8_t> b) {
                  return rec_envelope_iterate(e, b, 0, full(), 8193);
              }),
         "warn: queue-api: envelope_iterate returned 8193"},
        {QUEUE_MESSAGE_ITERATE, u32(0),
         with(&table::message_iterate,
              [](uint64_t *id, std::span<uint8_t> b, uint32_t v, int x, int y) {
                  // 16000 is well past the room of 8192.
                  return rec_message_iterate(id, b, v, x, y, 0, full(), 16000);
              }),
         "warn: queue-api: message_iterate returned 16000"},
        {QUEUE_MESSAGE_OPEN, u32(1),
         with(&table::message_open, [](uint32_t m) { return rec_message("message_open", m, -2); }),
         "warn: queue-api: message_open returned -2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        LoopRun child(c.handlers);
        // The greeting behind it would be answered by a loop that went on.
        ASSERT_TRUE(send_bytes(
            child.sock(), cat({wire::frame(c.type, c.payload), wire::frame(QUEUE_HELLO, u32(2))})));
        // No reply at all, not even to the HELLO behind the bad request, shows the loop stopped at
        // the first request.
        EXPECT_FALSE(child.reply());
        std::string prefix = child.line_prefix();
        testutil::ChildResult e = child.wait_exit();
        EXPECT_EQ(child.last_step(), queue_step::fatal);
        // Result checks live in queue-api, so the fatal line always names it here.
        EXPECT_EQ(e.err, prefix + c.warning + "\n" + prefix + "fatal: queue-api: exiting\n");
    }
}

// A pipe's read end, for requests to carry; the write end is closed.
int spare_descriptor() {
    // Returns -1 when no pipe can be made.
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    // With the write end closed, a read on the returned end sees end of file at once.
    close(p[1]);
    return p[0];
}

// Requests carry a descriptor even when their type takes none, and the child's descriptor set must
// match before and after.
TEST_F(Loop, EveryDescriptorARequestBringsIsClosedByItsReply) {
    // The finish handler snapshots the child's descriptors, so the FINISH requests around the
    // batch bracket it.
    LoopRun child(with(&queue_handler_table::finish, snapshot_fds));
    expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
    std::vector<std::string> before = child.records();
    ASSERT_EQ(before.size(), 1u);

    // Each request carries a pipe read end. MESSAGE_STORE copies an empty content, and
    // MESSAGE_OPEN's reply brings back a descriptor of its own.
    const std::vector<std::pair<uint32_t, Bytes>> requests = {
        {QUEUE_HELLO, u32(2)},         {QUEUE_MESSAGE_REMOVE, u32(1)},
        {QUEUE_MESSAGE_OPEN, u32(1)},  {QUEUE_ENVELOPE_NEW, cat({u32(1), pattern(4, 1)})},
        {QUEUE_ENVELOPE_READ, u64(1)}, {QUEUE_ENVELOPE_ITERATE, {}},
        {QUEUE_MESSAGE_STORE, u32(1)},
    };
    for (const auto &[type, payload] : requests) {
        SCOPED_TRACE("type " + std::to_string(type));
        int fd = spare_descriptor();
        std::optional<peer::Reply> r = child.request(type, payload, fd);
        // Only this process's copy is closed here; the child's copy is what the second snapshot
        // checks.
        close(fd);
        ASSERT_TRUE(r);
        r->fd.reset();
    }

    // Handler calls in the batch also write records, so the snapshot is the last line, not the
    // only one.
    expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
    std::vector<std::string> after = child.records();
    ASSERT_FALSE(after.empty());
    // Equal snapshot lines mean every descriptor the batch brought into the child was closed.
    EXPECT_EQ(after.back(), before.front());
    expect_clean_end(child);
}

// Fields parsed from a message_store record; the digest is kept in `digest()`'s text form.
struct StoredRecord {
    uint32_t msgid = 0;
    std::string digest;
    std::string path;
};

// When the line does not match, the defaults are returned, id 0 and empty strings, so the caller's
// checks fail instead of reading unset arrays.
StoredRecord parse_store_record(const std::string &line) {
    StoredRecord s;
    char size[64], hash[64], path[256];
    // The widths keep each field within its array.
    if (sscanf(line.c_str(), "message_store %u %63s %63s %255s", &s.msgid, size, hash, path) == 4) {
        // `digest()` text holds one space, which `sscanf` splits, so the two parts are joined back
        // the same way.
        s.digest = std::string(size) + " " + hash;
        s.path = path;
    }
    return s;
}

// A descriptor on content, positioned `skip` bytes before it.
int content_descriptor(const Bytes &content, size_t skip = 0) {
    // The file holds `skip` junk bytes then the content, and the offset is left at `skip`. A
    // reader that starts at the current offset sees only the content. For "past a skipped start"
    // that is the last 100 of 4100 bytes.
    int fd = memfd_create("request", 0);
    Bytes junk = pattern(skip, 250);
    if (write(fd, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size()) ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        close(fd);
        return -1;
    }
    // For "descriptor at its end" the content is empty, so the offset lands at the end of the 300
    // junk bytes and the expected copy is empty.
    lseek(fd, static_cast<off_t>(skip), SEEK_SET);
    return fd;
}

// A pipe holding content, already closed by its writer.
int piped_content(const Bytes &content) {
    // Returns -1 if the pipe cannot be made or the content is not written whole.
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    // The capacity is raised so the whole content fits before anyone reads; the write would
    // otherwise wait on a reader that does not exist yet.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    bool ok = write(p[1], content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The writer closes before returning, so the reader sees end of file right after the content.
    close(p[1]);
    if (!ok) {
        close(p[0]);
        return -1;
    }
    return p[0];
}

// Contents sit around block boundaries (1, 8192 and 8193 bytes), at an offset, empty, and several
// MiB. The handler must see each whole in a temporary file, and that file must be gone once the
// reply arrives.
TEST_F(Loop, StoredContentReachesTheHandlerWholeAndLeavesNoFile) {
    struct Content {
        const char *name;
        Bytes data;
        bool piped;
        size_t skip;
    };
    const std::vector<Content> contents = {
        {"descriptor at its end", {}, false, 300},
        {"empty pipe", {}, true, 0},
        {"one byte", pattern(1, 1), false, 0},
        {"one block", pattern(8192, 5), false, 0},
        {"one block and a byte", pattern(8193, 6), true, 0},
        {"past a skipped start", pattern(100, 7), false, 4000},
        {"several MiB", pattern(5 << 20, 8), false, 0},
    };

    // Both handler results are tried, to show the file is removed whether or not the store
    // succeeds.
    for (int result : {1, 0}) {
        SCOPED_TRACE("handler result " + std::to_string(result));
        queue_handler_table handlers = with(&queue_handler_table::finish, snapshot_fds);
        // The unary `+` turns each lambda into a function pointer, giving the conditional one
        // type; two distinct lambda types cannot be its operands.
        handlers.message_store =
            result == 1 ? +[](uint32_t m, const char *p) { return record_store(m, p, 1); }
                        : +[](uint32_t m, const char *p) { return record_store(m, p, 0); };
        LoopRun child(handlers);
        expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
        std::vector<std::string> fds_before = child.records();

        // The id grows with each content, so each record can be tied to its request.
        uint32_t msgid = 100;
        for (const auto &c : contents) {
            SCOPED_TRACE(c.name);
            int fd = c.piped ? piped_content(c.data) : content_descriptor(c.data, c.skip);
            ASSERT_NE(fd, -1);
            std::optional<peer::Reply> r = child.request(QUEUE_MESSAGE_STORE, u32(msgid), fd);
            close(fd);
            expect_plain_reply(r, child, u32(static_cast<uint32_t>(result)));
            std::vector<std::string> calls = child.records();
            ASSERT_EQ(calls.size(), 1u);
            StoredRecord s = parse_store_record(calls[0]);
            EXPECT_EQ(s.msgid, msgid);
            EXPECT_EQ(s.digest, digest(c.data));
            // `rfind` at position 0 is a starts-with test.
            EXPECT_EQ(s.path.rfind("/tmp/message.", 0), 0u) << s.path;
            // The same length as the template means the placeholder was filled in, not left in
            // place or cut.
            EXPECT_EQ(s.path.size(), strlen("/tmp/message.XXXXXXXXXX"));
            // By the time the reply arrives the file must no longer exist.
            EXPECT_NE(access(s.path.c_str(), F_OK), 0) << s.path << " was left behind";
            msgid++;
        }

        expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
        // After all stores the child holds the same descriptors as before them.
        EXPECT_EQ(child.records(), fds_before);
        expect_clean_end(child);
    }
}

// A directory to serve as the child's root, with a "tmp" anyone may write
// in when asked.
class TempRoot {
  public:
    // `with_tmp` false leaves the root without "tmp", which the mkstemp case relies on.
    explicit TempRoot(bool with_tmp) : dir_("memq-root") {
        if (with_tmp && !dir_.path().empty()) {
            // Mode 01777 makes the directory world-writable with the sticky bit set.
            mkdir((dir_.path() + "/tmp").c_str(), 01777);
        }
    }
    const std::string &path() const { return dir_.path(); }
    std::vector<std::string> tmp_entries() const { return testutil::dir_entries(path() + "/tmp"); }

  private:
    testutil::TempDir dir_;
};

// `fd_flag` is the header's descriptor flag, set apart from whether a descriptor is actually sent.
// `file_size_limit` becomes the child's RLIMIT_FSIZE. `result` is the reply word expected without
// the handler running.
struct FailedCopy {
    const char *name;
    bool with_tmp;
    std::function<int()> descriptor;  // what the request carries, or -1
    bool fd_flag;
    rlim_t file_size_limit;
    int32_t result;
    std::string warning;     // the one line logged, if any
    bool full_disk = false;  // "/tmp" under the root holds one page
};

// Every case must give a reply without calling the handler. The child's descriptors must stay as
// they were, and no file may remain under the root's "tmp".
TEST_F(Loop, ContentThatCannotBeCopiedIsNeverStoredAndLeavesNothing) {
    if (!testutil::have_root()) {
        GTEST_SKIP() << "needs root to give the child a root directory of its own";
    }
    const rlim_t unlimited = RLIM_INFINITY;
    // When no usable descriptor arrives, or no file can be made, the result is -1. When a copy
    // starts and then fails, it is 0 with a warning naming the errno. At an 8192-byte limit, the
    // 8193-byte case fails on its last byte.
    const std::vector<FailedCopy> cases = {
        {"no descriptor", true, [] { return -1; }, false, unlimited, -1, ""},
        {"descriptor promised, none came", true, [] { return -1; }, true, unlimited, -1, ""},
        {"descriptor not readable", true,
         [] {
             int p[2];
             if (pipe(p) != 0) {
                 return -1;
             }
             close(p[0]);
             return p[1];
         },
         true, unlimited, -1, ""},
        {"read error", true, [] { return open("/", O_RDONLY | O_DIRECTORY); }, true, unlimited, 0,
         std::string("warn: queue-api: content copy: ") + strerror(EISDIR)},
        {"no room under the file-size limit", true, [] { return piped_content(pattern(100, 1)); },
         true, 0, 0, std::string("warn: queue-api: content copy: ") + strerror(EFBIG)},
        {"second block past the file-size limit", true,
         [] { return piped_content(pattern(20000, 1)); }, true, 8192, 0,
         std::string("warn: queue-api: content copy: ") + strerror(EFBIG)},
        {"last byte past the file-size limit", true, [] { return piped_content(pattern(8193, 1)); },
         true, 8192, 0, std::string("warn: queue-api: content copy: ") + strerror(EFBIG)},
        // A page goes out in the first write, and the write of the rest
        // fails.
        {"disk full", true, [] { return piped_content(pattern(5000, 1)); }, true, unlimited, 0,
         std::string("warn: queue-api: content copy: ") + strerror(ENOSPC), true},
        {"no /tmp under the root", false, [] { return piped_content(pattern(10, 1)); }, true,
         unlimited, -1, std::string("warn: queue-api: mkstemp: ") + strerror(ENOENT)},
    };

    const queue_handler_table handlers = with(&queue_handler_table::finish, snapshot_fds);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root(c.with_tmp);
        ASSERT_FALSE(root.path().empty());
        rlim_t limit = c.file_size_limit;
        bool full_disk = c.full_disk;
        // The setup lambda runs in the forked child before the loop, so the root, mount and limit
        // apply to the child only.
        LoopRun child(
            handlers,
            [&] {
                queue_api_set_root_dir(root.path().c_str());
                // A new mount namespace with private propagation keeps the tmpfs mount out of the
                // parent's view. Any failing step ends the child at once.
                if (full_disk && (unshare(CLONE_NEWNS) != 0 ||
                                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                  mount("memq-test", (root.path() + "/tmp").c_str(), "tmpfs", 0,
                                        "size=4k") != 0)) {
                    _exit(77);
                }
                if (limit != RLIM_INFINITY) {
                    // SIGXFSZ keeps its default action, which would end the
                    // backend: the copy must stop short of the limit.
                    signal(SIGXFSZ, SIG_DFL);
                    rlimit rl{limit, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &rl);
                }
            },
            LoopRun::forked);
        // The first snapshot is taken after the child's setup, so descriptors opened by that setup
        // count as a baseline.
        expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
        std::vector<std::string> fds_before = child.records();
        ASSERT_EQ(fds_before.size(), 1u);
        // A real descriptor list is required; otherwise the later comparison could match on the
        // failure text alone.
        ASSERT_NE(fds_before[0], "fds unreadable");

        int fd = c.descriptor();
        // The flag and the descriptor are set apart, so "descriptor promised, none came" sets the
        // flag while passing -1.
        ASSERT_TRUE(send_bytes(
            child.sock(), wire::frame(QUEUE_MESSAGE_STORE, u32(5), c.fd_flag ? wire::FLAG_FD : 0),
            fd));
        if (fd != -1) {
            close(fd);
        }
        // The result comes back in a plain reply even though the handler never runs.
        expect_plain_reply(child.reply(), child, u32(static_cast<uint32_t>(c.result)));

        expect_plain_reply(child.request(QUEUE_FINISH, {}), child, u32(1));
        // Only the snapshot line may appear: a message_store record would mean the handler ran,
        // and a different list would mean a descriptor stayed open.
        EXPECT_EQ(child.records(), fds_before)
            << "the handler was called or a descriptor stayed open";
        EXPECT_TRUE(root.tmp_entries().empty()) << "a content copy was left behind";
        std::string prefix = child.line_prefix();
        // A case's warning is printed before the pipe-closed line, so it goes in as the earlier
        // line.
        expect_clean_end(child, c.warning.empty() ? "" : prefix + c.warning + "\n");
    }
}

}  // namespace
}  // namespace looptest
