// The peer toolkit's judge: a reply held against what the store's model
// expects, the model following only what was answered as expected, and the
// loop's rules in front of the store.
#include "peer/judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/child.h"
#include "frame/queue_proto.h"
#include "peer/wire.h"

namespace {

using peer::expect_result;
using peer::Judgement;
using peer::Reply;
using peer::StoreExpect;
using peer::Verdict;
using wire::Bytes;
using wire::cat;
using wire::u32;
using wire::u64;

// Other header fields keep Reply's defaults, which tests change to build headers no reply has.
Reply reply_with(Bytes payload) {
    Reply r;
    r.header.type = QUEUE_REPLY;
    r.payload = std::move(payload);
    return r;
}

// data is a span over the caller's bytes; the Judge test checks that the judge copies them.
peer::StoreRequest request(uint32_t type, uint32_t msgid = 0, uint64_t evpid = 0,
                           std::span<const uint8_t> data = {}) {
    return {type, msgid, evpid, data};
}

// A nameless file holding content, at offset `at`.
unique_fd content_file(const Bytes &content, off_t at = 0) {
    // MFD_CLOEXEC keeps the descriptor from being inherited. The offset is left at `at`, so a
    // nonzero value builds a file that is not read from its start.
    unique_fd fd(memfd_create("judge-test", MFD_CLOEXEC));
    EXPECT_EQ(write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    lseek(fd.get(), at, SEEK_SET);
    return fd;
}

// failure marks a reply the store may give when it runs out of resources (0 or -1 where 1 was
// expected); wrong marks one that contradicts the model; id is the new id read from an exact
// reply, else 0.
TEST(JudgeReply, HoldsEachShapeAndResultToTheExpectation) {
    StoreExpect envelope;
    envelope.envelope = wire::pattern(30, 1);
    struct Case {
        const char *what;
        uint32_t type;
        StoreExpect want;
        Reply reply;
        Verdict verdict;
        uint64_t id;
    } cases[] = {
        {"the result expected", QUEUE_MESSAGE_STORE, expect_result(1), reply_with(u32(1)),
         Verdict::exact, 0},
        {"0 for a store the model takes", QUEUE_MESSAGE_STORE, expect_result(1), reply_with(u32(0)),
         Verdict::failure, 0},
        {"-1: the loop could not copy", QUEUE_MESSAGE_STORE, expect_result(1),
         reply_with(u32(static_cast<uint32_t>(-1))), Verdict::failure, 0},
        {"1 where 0 belongs", QUEUE_MESSAGE_REMOVE, expect_result(0), reply_with(u32(1)),
         Verdict::wrong, 0},
        {"a result with a byte more", QUEUE_FINISH, expect_result(1),
         reply_with(cat({u32(1), Bytes{0}})), Verdict::wrong, 0},
        {"a new msgid", QUEUE_MESSAGE_NEW, expect_result(1, StoreExpect::NewId::message),
         reply_with(cat({u32(1), u32(42)})), Verdict::exact, 42},
        {"1 without its msgid", QUEUE_MESSAGE_NEW, expect_result(1, StoreExpect::NewId::message),
         reply_with(u32(1)), Verdict::wrong, 0},
        {"a new envelope id", QUEUE_ENVELOPE_NEW, expect_result(1, StoreExpect::NewId::envelope),
         reply_with(cat({u32(1), u64(0x2a00000007)})), Verdict::exact, 0x2a00000007},
        {"no envelope for want of memory", QUEUE_ENVELOPE_NEW,
         expect_result(1, StoreExpect::NewId::envelope), reply_with(u32(0)), Verdict::failure, 0},
        {"0 for a replace the model refuses too", QUEUE_ENVELOPE_REPLACE, expect_result(0),
         reply_with(u32(0)), Verdict::exact, 0},
        {"the envelope's bytes", QUEUE_ENVELOPE_READ, envelope, reply_with(wire::pattern(30, 1)),
         Verdict::exact, 0},
        {"other bytes", QUEUE_ENVELOPE_READ, envelope, reply_with(wire::pattern(30, 2)),
         Verdict::wrong, 0},
        {"a hello with a payload", QUEUE_HELLO, StoreExpect{}, reply_with(u32(0)), Verdict::wrong,
         0},
        {"an empty hello", QUEUE_HELLO, StoreExpect{}, reply_with({}), Verdict::exact, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The type selects the reply shape, for example result alone, result plus a 4-byte msgid,
        // or result plus an 8-byte envelope id.
        Judgement j = peer::judge_reply(c.type, c.want, c.reply);
        EXPECT_EQ(j.verdict, c.verdict) << j.why;
        EXPECT_EQ(j.id, c.id);
        // Every verdict other than exact must carry a reason, and exact must carry none.
        EXPECT_EQ(j.why.empty(), c.verdict == Verdict::exact) << j.why;
    }
}

// A report of a wrong reply gives what was expected and what came in the
// same words: the shape (type, length, result, descriptor), then what the
// reply carries beyond it.
TEST(JudgeReply, WhatWasExpectedAndWhatCameAreToldAlike) {
    StoreExpect content;
    content.content = Bytes(5, 'x');
    StoreExpect envelope;
    envelope.envelope = Bytes(3, 'e');
    struct Expected {
        uint32_t type;
        StoreExpect e;
        const char *text;
    } expected[] = {
        {QUEUE_MESSAGE_STORE, expect_result(1),
         "a reply of 4 bytes, result 1 (stored), no descriptor"},
        {QUEUE_ENVELOPE_NEW, expect_result(1, StoreExpect::NewId::envelope),
         "a reply of 12 bytes, result 1 (done), no descriptor: a new id"},
        {QUEUE_MESSAGE_OPEN, content, "a reply of 0 bytes, a descriptor on 5 bytes of content"},
        {QUEUE_MESSAGE_OPEN, StoreExpect(), "a reply of 0 bytes, no descriptor"},
        {QUEUE_ENVELOPE_READ, envelope, "a reply of 3 bytes, no descriptor: the envelope's bytes"},
    };
    for (const Expected &c : expected) {
        // 12 bytes for a new envelope id is the 4-byte result plus an 8-byte id; an open carries
        // no payload, only a descriptor.
        EXPECT_EQ(peer::describe_expected(c.type, c.e), c.text);
    }
    // Only the length of a pattern run shows in the text, so it reads the same as the 5 literal
    // bytes.
    EXPECT_EQ(peer::describe_expected(peer::PatternContent{5, 1, 2}),
              peer::describe_expected(QUEUE_MESSAGE_OPEN, content));

    Reply not_a_reply = reply_with(cat({u32(1), u32(42)}));
    // A header type other than QUEUE_REPLY is named in the text as "not a reply".
    not_a_reply.header.type = QUEUE_HELLO;
    Reply with_fd;
    with_fd.fd = content_file(Bytes(1, 'x'));
    struct Came {
        uint32_t type;
        Reply reply;
        const char *text;
    } came[] = {
        {QUEUE_MESSAGE_STORE, reply_with(u32(0)),
         "a reply of 4 bytes, result 0 (not stored), no descriptor"},
        {QUEUE_MESSAGE_NEW, std::move(not_a_reply),
         "a message of type 2, not a reply, of 8 bytes, result 1 (done), no descriptor: msgid "
         "0x0000002a"},
        {QUEUE_ENVELOPE_READ, reply_with(Bytes{'a', '\n'}),
         "a reply of 2 bytes, no descriptor: \"a\\n\""},
        {QUEUE_MESSAGE_OPEN, std::move(with_fd), "a reply of 0 bytes, a descriptor"},
        {QUEUE_HELLO, reply_with(Bytes(1, 0)), "a reply of 1 byte, no descriptor"},
    };
    for (const Came &c : came) {
        // Payload bytes are quoted with escapes, a msgid is printed as eight hex digits (42 is
        // 0x0000002a), and one byte is "1 byte".
        EXPECT_EQ(peer::describe_received(c.type, c.reply), c.text);
    }
}

TEST(JudgeReply, RefusesAHeaderNoReplyHas) {
    Reply typed = reply_with(u32(1));
    typed.header.type = QUEUE_HELLO;
    Reply from_a_peer = reply_with(u32(1));
    from_a_peer.header.peer_id = 3;
    Reply flag_alone = reply_with(u32(1));
    flag_alone.header.flags = wire::FLAG_FD;
    Reply with_fd = reply_with(u32(1));
    with_fd.header.flags = wire::FLAG_FD;
    with_fd.fd = content_file({});
    // Each reply has the right payload for a finish, but its header has a wrong type, a nonzero
    // peer id, a descriptor flag with no descriptor, or a descriptor where none belongs; all must
    // be wrong.
    for (const Reply *r : {&typed, &from_a_peer, &flag_alone, &with_fd}) {
        Judgement j = peer::judge_reply(QUEUE_FINISH, expect_result(1), *r);
        EXPECT_EQ(j.verdict, Verdict::wrong);
        EXPECT_FALSE(j.why.empty());
    }
}

// judge_open() holds an open to the same as judge_reply(), with the content
// given as the run of the pattern it is rather than as its bytes.
TEST(JudgeReply, AnOpenedContentMustBeExactlyTheStoredBytesInANamelessFileAtItsStart) {
    // Compared at the end, so every descriptor the cases open must be closed again.
    std::vector<int> before = testutil::open_fds();
    // The run is longer than 65536 bytes, so a change at index 65536 lies past the first 64 KiB.
    const peer::PatternContent run{70000, 4, 3};
    const Bytes stored = wire::pattern(70000, 4, 3);
    StoreExpect want;
    want.content = stored;
    auto judge_both = [&](const Reply &r) {
        // Both judges see the same reply; the cases below require the same verdict and the same
        // reason from each.
        return std::pair(peer::judge_reply(QUEUE_MESSAGE_OPEN, want, r), peer::judge_open(run, r));
    };
    auto opened = [](unique_fd fd) {
        Reply r = reply_with({});
        // The flag is set only with a valid descriptor, so the no-descriptor case carries neither.
        r.header.flags = fd.valid() ? wire::FLAG_FD : 0;
        r.fd = std::move(fd);
        return r;
    };
    {
        Reply r = opened(content_file(stored));
        auto [as_bytes, as_run] = judge_both(r);
        EXPECT_EQ(as_bytes.verdict, Verdict::exact) << as_bytes.why;
        EXPECT_EQ(as_run.verdict, Verdict::exact) << as_run.why;
        // The offset must still be 0 after both judges read the file.
        EXPECT_EQ(lseek(r.fd.get(), 0, SEEK_CUR), 0) << "judging moved the reader's offset";
    }
    {
        Bytes changed = stored;
        changed[65536] ^= 1;
        Bytes longer = stored;
        longer.push_back(0);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // With the write end closed, the read end is a descriptor with no stored bytes behind it.
        close(p[1]);
        struct Case {
            const char *what;
            Reply reply;
            Verdict verdict;
        } cases[] = {
            {"one byte changed past the first block", opened(content_file(changed)),
             Verdict::wrong},
            {"a byte short", opened(content_file(Bytes(stored.begin(), stored.end() - 1))),
             Verdict::wrong},
            {"a byte more", opened(content_file(longer)), Verdict::wrong},
            {"the run from another position", opened(content_file(wire::pattern(70000, 4))),
             Verdict::wrong},
            {"not at its start", opened(content_file(stored, 1)), Verdict::wrong},
            {"a pipe", opened(unique_fd(p[0])), Verdict::wrong},
            {"no descriptor, as when memory runs out", opened(unique_fd()), Verdict::failure},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            auto [as_bytes, as_run] = judge_both(c.reply);
            EXPECT_EQ(as_bytes.verdict, c.verdict) << as_bytes.why;
            EXPECT_EQ(as_run.verdict, c.verdict) << as_run.why;
            EXPECT_FALSE(as_bytes.why.empty());
            EXPECT_EQ(as_run.why, as_bytes.why);
        }
        Judgement none =
            peer::judge_reply(QUEUE_MESSAGE_OPEN, StoreExpect{}, opened(content_file({})));
        // StoreExpect{} means no message, so even an empty file is a wrong reply.
        EXPECT_EQ(none.verdict, Verdict::wrong) << "a descriptor for a message that is not there";
    }
    {
        // An empty content: the file must hold nothing at all.
        StoreExpect empty;
        // An assigned empty content differs from StoreExpect{}: here an empty file is exact.
        empty.content = Bytes();
        const peer::PatternContent no_run{0, 4, 0};
        for (auto [held, verdict] :
             {std::pair(Bytes(), Verdict::exact), std::pair(Bytes(1, 'x'), Verdict::wrong)}) {
            Reply r = opened(content_file(held));
            EXPECT_EQ(peer::judge_reply(QUEUE_MESSAGE_OPEN, empty, r).verdict, verdict);
            EXPECT_EQ(peer::judge_open(no_run, r).verdict, verdict);
        }
    }
    EXPECT_EQ(testutil::open_fds(), before);
}

TEST(Model, ANewIdIsOneTheStoreCanDraw) {
    // An envelope id carries its msgid in the high 32 bits; 5 << 32 is 0x500000000.
    const uint64_t under_5 = uint64_t{5} << 32;
    struct Case {
        uint32_t type;
        uint64_t id;
        uint32_t msgid;
        bool drawable;
    } cases[] = {
        {QUEUE_MESSAGE_NEW, 1, 0, true},
        {QUEUE_MESSAGE_NEW, UINT32_MAX - 1, 0, true},
        {QUEUE_MESSAGE_NEW, 0, 0, false},
        {QUEUE_MESSAGE_NEW, UINT32_MAX, 0, false},
        {QUEUE_MESSAGE_NEW, uint64_t{1} << 32 | 1, 0, false},
        {QUEUE_ENVELOPE_NEW, under_5 | 1, 5, true},
        {QUEUE_ENVELOPE_NEW, under_5 | 1, 6, false},
        {QUEUE_ENVELOPE_NEW, under_5, 5, false},
        {QUEUE_ENVELOPE_NEW, under_5 | UINT32_MAX, 5, false},
        {QUEUE_MESSAGE_STORE, 1, 0, false},
    };
    // A drawable msgid lies in 1..UINT32_MAX-1; an envelope id needs the request's msgid above a
    // low half in that same range, so under_5 | 1 passes under 5 but not under 6. A store draws no
    // id at all.
    for (const Case &c : cases) {
        EXPECT_EQ(peer::drawable_id(c.type, c.id, c.msgid), c.drawable)
            << c.type << " " << std::hex << c.id << " under " << c.msgid;
    }
}

// The model follows exact replies only, and holds new ids to what the
// store could have drawn.
TEST(Judge, FollowsWhatWasAnsweredAsExpectedAndRefusesIdsTheStoreCannotDraw) {
    peer::Judge judge;
    auto ask = [&](const peer::StoreRequest &r, Reply reply) {
        // expect() records the pending request and returns what the model expects; judge() judges
        // the reply and updates the model only on exact.
        judge.expect(r);
        return judge.judge(reply);
    };
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_NEW), reply_with(cat({u32(1), u32(5)}))).verdict,
              Verdict::exact);
    // The first exact reply took msgid 5, so the model refuses it again.
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_NEW), reply_with(cat({u32(1), u32(5)}))).verdict,
              Verdict::wrong)
        << "a msgid already taken";
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_NEW), reply_with(cat({u32(1), u32(0)}))).verdict,
              Verdict::wrong);
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_NEW), reply_with(cat({u32(1), u32(UINT32_MAX)}))).verdict,
              Verdict::wrong);
    {
        // The judge keeps its own copy of what the request carries.
        Bytes envelope = wire::pattern(10, 9);
        judge.expect(request(QUEUE_ENVELOPE_NEW, 5, 0, envelope));
        // Overwritten after expect() so that only a copy held by the judge could still match.
        envelope.assign(10, 0);
    }
    EXPECT_EQ(judge.judge(reply_with(cat({u32(1), u64(uint64_t{6} << 32 | 1)}))).verdict,
              Verdict::wrong)
        << "an envelope id under another message";
    judge.expect(request(QUEUE_ENVELOPE_NEW, 5, 0, wire::pattern(10, 9)));
    EXPECT_EQ(judge.judge(reply_with(cat({u32(1), u64(uint64_t{5} << 32 | 1)}))).verdict,
              Verdict::exact);
    // expect() alone shows what the model holds: the envelope recorded under the id from the exact
    // reply.
    EXPECT_EQ(judge.expect(request(QUEUE_ENVELOPE_READ, 0, uint64_t{5} << 32 | 1)).envelope,
              wire::pattern(10, 9));

    // A store that failed for want of memory leaves the content as it was.
    const Bytes content = wire::pattern(100, 1);
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_STORE, 5, 0, content), reply_with(u32(0))).verdict,
              Verdict::failure);
    // The failed store left message 5 with the empty content it had when created.
    EXPECT_EQ(judge.expect(request(QUEUE_MESSAGE_OPEN, 5)).content, Bytes{});
    EXPECT_EQ(ask(request(QUEUE_MESSAGE_STORE, 5, 0, content), reply_with(u32(1))).verdict,
              Verdict::exact);
    EXPECT_EQ(judge.expect(request(QUEUE_MESSAGE_OPEN, 5)).content, content);
    EXPECT_EQ(judge.judge(reply_with({})).verdict, Verdict::failure) << "the open brought none";
    // Judging clears the pending request, so a second reply has nothing to match.
    EXPECT_EQ(judge.judge(reply_with({})).verdict, Verdict::wrong) << "no request is pending";
}

TEST(LoopModel, EndsAtAFrameTheLoopRefusesWithItsTwoLines) {
    struct Case {
        uint32_t type;
        Bytes payload;
        std::vector<std::string> lines;
    } cases[] = {
        {1, {}, {"warn: queue-api: bad message 1", "fatal: queue-api: exiting"}},
        {16, u32(1), {"warn: queue-api: bad message 16", "fatal: queue-api: exiting"}},
        {QUEUE_MESSAGE_NEW,
         Bytes{0},
         {"warn: queue-proc: bogus data", "fatal: queue-proc: exiting"}},
        {QUEUE_ENVELOPE_READ,
         wire::pattern(7, 1),
         {"warn: queue-proc: bad msg len", "fatal: queue-proc: exiting"}},
        {QUEUE_HELLO, u32(3), {"warn: queue-api: bad API version", "fatal: queue-api: exiting"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        peer::LoopModel loop;
        // Each refused frame gives a warning and a fatal line: types 1 and 16 are unknown, the
        // new-message payload has a stray byte, the envelope read payload has a bad length, and
        // the hello carries a version the loop refuses.
        peer::LoopExpect e = loop.serve(c.type, c.payload, false);
        EXPECT_TRUE(e.fatal);
        EXPECT_EQ(e.lines, c.lines);
    }
    peer::LoopModel loop;
    // A hello with the right version gives no line, and only an empty reply matches it.
    peer::LoopExpect hello = loop.serve(QUEUE_HELLO, u32(QUEUE_API_VERSION), false);
    EXPECT_FALSE(hello.fatal);
    EXPECT_TRUE(hello.lines.empty());
    EXPECT_EQ(loop.judge(reply_with({}), hello).verdict, Verdict::exact);
}

TEST(LoopModel, KeepsSixteenWaitingDescriptorsAndCopiesContentBeforeTheStore) {
    peer::LoopModel loop;
    std::vector<std::string> lines;
    for (int i = 0; i < 17; i++) {
        loop.receive_fd({peer::PassedFd::Kind::directory, {}}, lines);
    }
    // Seventeen descriptors arrive, 16 are kept, and the one over the limit is closed with one
    // warning.
    EXPECT_EQ(loop.fds.size(), peer::MAX_WAITING_FDS);
    EXPECT_EQ(lines, std::vector<std::string>{"warn: queue-proc: unclaimed descriptor closed"});

    // The last argument says the frame carries a descriptor; the waiting one is a directory, so
    // the copy fails with a line and the loop answers 0.
    peer::LoopExpect dir = loop.serve(QUEUE_MESSAGE_STORE, u32(5), true);
    EXPECT_EQ(dir.loop_result, 0);
    EXPECT_EQ(dir.lines, std::vector<std::string>{"warn: queue-api: content copy: Is a directory"});
    EXPECT_EQ(loop.judge(reply_with(u32(0)), dir).verdict, Verdict::exact);
    loop.fds.clear();

    loop.receive_fd({peer::PassedFd::Kind::unreadable, {}}, lines);
    peer::LoopExpect unreadable = loop.serve(QUEUE_MESSAGE_STORE, u32(5), true);
    // An unreadable descriptor makes the loop answer -1 with no line, so a reply of 0 is wrong.
    EXPECT_EQ(unreadable.loop_result, -1);
    EXPECT_TRUE(unreadable.lines.empty());
    EXPECT_EQ(loop.judge(reply_with(u32(0)), unreadable).verdict, Verdict::wrong);

    peer::LoopExpect none = loop.serve(QUEUE_MESSAGE_STORE, u32(5), true);
    EXPECT_EQ(none.loop_result, -1) << "a flag that finds no descriptor";

    // The readable content is copied first, then the store refuses because the model has no
    // message 5, so a reply of 0 with its warning is exact.
    loop.receive_fd({peer::PassedFd::Kind::readable, wire::pattern(9, 1)}, lines);
    peer::LoopExpect absent = loop.serve(QUEUE_MESSAGE_STORE, u32(5), true);
    EXPECT_FALSE(absent.loop_result);
    EXPECT_EQ(absent.store.result, 0);
    EXPECT_EQ(absent.lines, std::vector<std::string>{"warn: msgid not found"});
    EXPECT_EQ(loop.judge(reply_with(u32(0)), absent).verdict, Verdict::exact);
}

}  // namespace
