// The loop at the socket's edge: peers that leave early, a non-blocking
// descriptor 0, sends that cannot go at once, descriptors nobody claims.
// Each case runs the real loop over a socketpair: in this process, or in a
// child where the process itself is the point (its signals, its CPU time).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/local_socket.h"
#include "common/socket_fault.h"
#include "frame/loop_harness.h"
#include "frame/queue_api.h"
#include "frame/queue_proto.h"
#include "peer/feeder.h"

namespace looptest {
namespace {

// The envelope every read hands back, and what the open handler serves.
const Bytes &envelope() {
    static const Bytes e = pattern(QUEUE_ENVELOPE_BUF, 17);
    return e;
}

int full_envelope_read(uint64_t, std::span<uint8_t> buf) {
    memcpy(buf.data(), envelope().data(), envelope().size());
    return static_cast<int>(envelope().size());
}

std::string content_of(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int recording_store(uint32_t msgid, const char *path) {
    record("store %u %s", msgid, content_of(path).c_str());
    return 1;
}

int open_envelope_copy(uint32_t) {
    return peer::content_fd(envelope());
}

// A storage side that removes the copy's name itself.
int store_and_unlink(uint32_t, const char *path) {
    return unlink(path) == 0 ? 1 : 0;
}

int snapshot_fds() {
    record_open_fds();
    return 1;
}

int report_send_faults() {
    return testutil::send_faults_injected();
}

// The signal dispositions as the kernel shows them.
std::string dispositions() {
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0) {
            out += line + " ";
        }
    }
    return out;
}

int record_dispositions() {
    record("%s", dispositions().c_str());
    return 1;
}

// The reply to each request must come, or the test fails instead of
// waiting for ever.
void bound_waits(int sock) {
    timeval tv{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void default_sigpipe() {
    signal(SIGPIPE, SIG_DFL);
}

// The storage side every case serves with; a case may give finish a
// handler of its own, and store another.
queue_handler_table handlers(int (*finish)() = nullptr,
                             int (*store)(uint32_t, const char *) = recording_store) {
    queue_handler_table t{};
    t.finish = finish;
    t.message_store = store;
    t.message_open = open_envelope_copy;
    t.envelope_read = full_envelope_read;
    return t;
}

class Boundary : public ::testing::Test {
  protected:
    void SetUp() override { fds_before_ = testutil::open_fds(); }
    void TearDown() override {
        EXPECT_EQ(testutil::open_fds(), fds_before_) << "descriptor leaked";
    }

    static void expect_reply(const std::optional<peer::Reply> &r, const Bytes &payload) {
        ASSERT_TRUE(r) << "no reply";
        EXPECT_EQ(r->header.type, QUEUE_REPLY);
        EXPECT_EQ(r->payload, payload);
    }

  private:
    std::vector<int> fds_before_;
};

TEST_F(Boundary, APeerThatLeavesWithRepliesUnreadEndsTheServiceNormally) {
    Bytes hellos;
    for (int i = 0; i < 300; i++) {
        hellos = cat({hellos, wire::frame(QUEUE_HELLO, u32(QUEUE_API_VERSION))});
    }
    for (int run = 0; run < 50; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        LoopRun loop(handlers(), default_sigpipe, LoopRun::forked);
        ASSERT_TRUE(send_bytes(loop.sock(), hellos));
        std::string prefix = loop.line_prefix();
        testutil::ChildResult e = loop.wait_exit();
        ASSERT_TRUE(WIFEXITED(e.status)) << "killed by signal " << WTERMSIG(e.status);
        EXPECT_EQ(e.exit_code(), 0);
        // Whichever notices first: the reply that cannot go, or the read.
        EXPECT_TRUE(e.err == prefix + "warn: queue-api: pipe closed\n" ||
                    e.err == prefix + "warn: queue-api: imsg_read: " + strerror(ECONNRESET) + "\n")
            << e.err;
    }
}

// Whether process pid (our child) ends within ms milliseconds; one that
// does not is killed, so that the test goes on. It is left to be reaped.
bool ends_within(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    return false;
}

// A store that waits for content its writer never sends (a writer that
// stays open, a socket holding less than its low-water mark, or a
// descriptor with no writer at all) must not keep the backend past its
// peer: when the peer hangs up, the copy stops, no handler runs, its file
// goes, and the service ends as at any close. The content that arrives
// after the hang-up changes nothing.
TEST_F(Boundary, AStoreWaitingForContentEndsWhenThePeerHangsUp) {
    struct Case {
        const char *what;
        // Makes the content's two ends: [0] for the backend, [1] kept here.
        std::function<bool(int[2])> make;
    };
    const Case cases[] = {
        {"a pipe", [](int ends[2]) { return pipe(ends) == 0; }},
        {"a socket with nothing in it",
         [](int ends[2]) { return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0; }},
        // poll() of a local socket ignores the mark, and a plain read would
        // then wait for the 64 bytes.
        {"a socket holding less than its low-water mark",
         [](int ends[2]) {
             int mark = 64;
             return socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0 &&
                    setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0 &&
                    write(ends[1], "x", 1) == 1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopRun loop(handlers(), default_sigpipe, LoopRun::forked);
        // Made after the loop's child, which must not hold the writing end.
        int ends[2];
        ASSERT_TRUE(c.make(ends));
        loop.send(QUEUE_MESSAGE_STORE, u32(7), ends[0]);
        close(ends[0]);
        // The hang-up must find the copy waiting, not come before it.
        usleep(100 * 1000);
        loop.hang_up();
        EXPECT_TRUE(ends_within(loop.pid(), 5000)) << "the backend outlived its peer";
        std::string prefix = loop.line_prefix();
        testutil::ChildResult e = loop.wait_exit();
        ASSERT_TRUE(WIFEXITED(e.status)) << "killed by signal " << WTERMSIG(e.status);
        EXPECT_EQ(e.exit_code(), 0);
        EXPECT_EQ(e.err, prefix + "warn: queue-api: pipe closed\n");
        EXPECT_EQ(loop.records(), std::vector<std::string>{});
        // An end whose readers have all gone reports an error to its writer.
        pollfd writer{ends[1], POLLOUT, 0};
        ASSERT_EQ(poll(&writer, 1, 0), 1);
        EXPECT_NE(writer.revents & (POLLERR | POLLHUP), 0) << "the backend still holds the content";
        close(ends[1]);
    }
}

// Content from a socket arrives as it comes: a low-water mark above what
// the writer sends at a time holds nothing up, and the store is whole when
// the writer closes. A socket that cannot carry content is answered at
// once, and the service goes on.
TEST_F(Boundary, ContentFromASocketIsTakenAsItComesOrRefusedAtOnce) {
    LoopRun loop(handlers(), default_sigpipe, LoopRun::forked);
    bound_waits(loop.sock());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    int mark = 1 << 20;
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark), 0);
    loop.send(QUEUE_MESSAGE_STORE, u32(7), ends[0]);
    close(ends[0]);
    for (const char *piece : {"in ", "three ", "pieces"}) {
        usleep(20 * 1000);
        ASSERT_EQ(write(ends[1], piece, strlen(piece)), static_cast<ssize_t>(strlen(piece)));
    }
    close(ends[1]);
    expect_reply(loop.reply(), u32(1));
    EXPECT_EQ(loop.records(), std::vector<std::string>{"store 7 in three pieces"});

    struct Unusable {
        const char *what;
        std::function<int()> make;
    };
    const Unusable unusable[] = {
        {"a listening socket", [] { return testutil::listening_local_socket(); }},
        {"a socket never connected", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }},
    };
    std::string prefix = loop.line_prefix();
    std::string log;
    for (const Unusable &u : unusable) {
        SCOPED_TRACE(u.what);
        int fd = u.make();
        ASSERT_NE(fd, -1);
        loop.send(QUEUE_MESSAGE_STORE, u32(8), fd);
        close(fd);
        std::optional<peer::Reply> r = loop.reply();
        if (!r) {
            kill(loop.pid(), SIGKILL);
            FAIL() << "no reply: the copy waits on a socket that can never carry content";
        }
        expect_reply(r, u32(0));
        EXPECT_EQ(loop.records(), std::vector<std::string>{});
        log += prefix + "warn: queue-api: content copy: " + strerror(EINVAL) + "\n";
    }
    expect_reply(loop.request(QUEUE_FINISH, {}), u32(1));
    loop.hang_up();
    testutil::ChildResult e = loop.wait_exit();
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_EQ(e.err, log + prefix + "warn: queue-api: pipe closed\n");
}

// Half-closed, the peer may still read its reply: a slow writer that does
// finish is stored whole and answered.
TEST_F(Boundary, AStoreWaitsOutASlowWriterWhenThePeerOnlyStopsSending) {
    LoopRun loop(handlers(), default_sigpipe, LoopRun::forked);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    loop.send(QUEUE_MESSAGE_STORE, u32(7), p[0]);
    close(p[0]);
    ASSERT_EQ(shutdown(loop.sock(), SHUT_WR), 0);
    usleep(100 * 1000);
    ASSERT_EQ(write(p[1], "late", 4), 4);
    close(p[1]);
    expect_reply(loop.reply(), u32(1));
    EXPECT_EQ(loop.records(), std::vector<std::string>{"store 7 late"});
    EXPECT_EQ(loop.wait_exit().exit_code(), 0);
}

TEST_F(Boundary, NoSignalDispositionChanges) {
    LoopRun loop(
        handlers(record_dispositions),
        [] {
            default_sigpipe();
            record_dispositions();
        },
        LoopRun::forked);
    std::optional<peer::Reply> r = loop.request(QUEUE_FINISH, {});
    expect_reply(r, u32(1));
    std::vector<std::string> seen = loop.records();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], seen[0]);
    std::string prefix = loop.line_prefix();
    testutil::ChildResult e = loop.wait_exit();
    EXPECT_EQ(e.err, prefix + "warn: queue-api: pipe closed\n");
}

// Clock ticks of CPU a process has used, from /proc/PID/stat.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::vector<std::string> fields;
    size_t pos = end + 2;
    while (pos < text.size()) {
        size_t next = text.find(' ', pos);
        fields.push_back(text.substr(pos, next - pos));
        pos = next == std::string::npos ? text.size() : next + 1;
    }
    // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

TEST_F(Boundary, ANonBlockingDescriptorIsServedWithoutSpinningOrStrandedReplies) {
    LoopRun loop(
        handlers(),
        [] {
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
            int small = 4096;
            setsockopt(0, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        },
        LoopRun::forked);
    bound_waits(loop.sock());

    // Idle: an idle backend sleeps.
    usleep(500 * 1000);
    long ticks = cpu_ticks(loop.pid());
    ASSERT_GE(ticks, 0);
    EXPECT_LT(ticks * 1000 / sysconf(_SC_CLK_TCK), 100) << "ms of CPU while idle";

    // 200 reads at once, more than the socket can buffer replies for, and
    // a reader that pauses before it reads any.
    Bytes reads;
    for (int i = 0; i < 200; i++) {
        reads = cat({reads, wire::frame(QUEUE_ENVELOPE_READ, u64(i))});
    }
    ASSERT_TRUE(send_bytes(loop.sock(), reads));
    usleep(100 * 1000);
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE("reply " + std::to_string(i));
        std::optional<peer::Reply> r = loop.reply();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->payload, envelope());
    }

    // Content comes in and goes out as on a blocking socket.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "content", 7), 7);
    close(p[1]);
    expect_reply(loop.request(QUEUE_MESSAGE_STORE, u32(3), p[0]), u32(1));
    close(p[0]);
    EXPECT_EQ(loop.records(), std::vector<std::string>{"store 3 content"});
    std::optional<peer::Reply> opened = loop.request(QUEUE_MESSAGE_OPEN, u32(3));
    ASSERT_NE(opened->fd.get(), -1);
    std::string got = testutil::read_all(opened->fd.get());
    opened->fd.reset();
    EXPECT_EQ(got, std::string(envelope().begin(), envelope().end()));

    std::string prefix = loop.line_prefix();
    testutil::ChildResult e = loop.wait_exit();
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_EQ(e.err, prefix + "warn: queue-api: pipe closed\n");
}

// A spell of refusals is told once, in the words of the receiving side,
// before the reply it held up; a full socket is only waited for.
TEST_F(Boundary, ASendThatCannotGoNowIsTriedAgainBeforeTheNextRequest) {
    for (int err : {EAGAIN, ENOBUFS, ENOMEM}) {
        SCOPED_TRACE(strerror(err));
        LoopRun loop(handlers(report_send_faults));
        // Armed for the loop's end only: the test's own sends must pass.
        int before = testutil::send_faults_injected();
        testutil::send_fault_arm(loop.loop_sock(), err, 3);
        // The peer waits for this reply before it sends anything more.
        expect_reply(loop.request(QUEUE_HELLO, u32(QUEUE_API_VERSION)), {});
        expect_reply(loop.request(QUEUE_FINISH, {}), u32(static_cast<uint32_t>(before + 3)));
        std::string prefix = loop.line_prefix();
        testutil::ChildResult e = loop.wait_exit();
        std::string spell =
            err == EAGAIN
                ? ""
                : prefix + "warn: queue-api: imsg_flush: retrying: " + strerror(err) + "\n";
        EXPECT_EQ(e.err, spell + prefix + "warn: queue-api: pipe closed\n");
    }
}

// The read end of a pipe that holds text and whose writer has gone.
int content_pipe(const std::string &text) {
    int p[2];
    if (pipe(p) != 0) {
        return -1;
    }
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(p[0]);
        p[0] = -1;
    }
    close(p[1]);
    return p[0];
}

// Refusals the kernel gives for a moment, or for one descriptor, must not
// end the service: the whole queue would go with it. A receive short of
// memory or buffers is tried again, told once for the spell; an open whose
// descriptor cannot be passed is answered as the failed open it is.
TEST_F(Boundary, TransientRefusalsAreWaitedOutAndTheServiceGoesOn) {
    for (int err : {ENOMEM, ENOBUFS}) {
        SCOPED_TRACE(strerror(err));
        LoopRun loop(handlers());
        testutil::recv_fault_arm(loop.loop_sock(), err, 3);
        testutil::send_fd_fault_arm(loop.loop_sock(), ETOOMANYREFS, 1);
        int first = content_pipe("first");
        expect_reply(loop.request(QUEUE_MESSAGE_STORE, u32(1), first), u32(1));
        close(first);

        // What the log held when the reply went out.
        struct Seen {
            LoopRun *loop;
            std::string log;
        } seen{&loop, {}};
        testutil::send_watch(
            loop.loop_sock(),
            [](void *arg) {
                auto *s = static_cast<Seen *>(arg);
                s->log = s->loop->log_so_far();
            },
            &seen);
        std::optional<peer::Reply> refused = loop.request(QUEUE_MESSAGE_OPEN, u32(1));
        testutil::send_watch(-1, nullptr, nullptr);
        std::string not_passed = loop.line_prefix() + "warn: queue-api: descriptor not passed: " +
                                 strerror(ETOOMANYREFS) + "\n";
        EXPECT_TRUE(seen.log.size() >= not_passed.size() &&
                    seen.log.compare(seen.log.size() - not_passed.size(), not_passed.size(),
                                     not_passed) == 0)
            << "the refusal is told before its reply goes: " << seen.log;
        expect_reply(refused, {});
        EXPECT_EQ(refused->fd.get(), -1);
        EXPECT_EQ(refused->header.flags, 0) << "a reply that brings no descriptor says so";
        std::optional<peer::Reply> opened = loop.request(QUEUE_MESSAGE_OPEN, u32(1));
        expect_reply(opened, {});
        ASSERT_NE(opened->fd.get(), -1);
        EXPECT_EQ(testutil::read_all(opened->fd.get()),
                  std::string(envelope().begin(), envelope().end()));
        opened->fd.reset();

        int second = content_pipe("second");
        expect_reply(loop.request(QUEUE_MESSAGE_STORE, u32(2), second), u32(1));
        close(second);
        EXPECT_EQ(loop.records(), (std::vector<std::string>{"store 1 first", "store 2 second"}));

        std::string prefix = loop.line_prefix();
        testutil::ChildResult e = loop.wait_exit();
        EXPECT_EQ(loop.last_step(), queue_step::closed);
        EXPECT_EQ(e.err, prefix + "warn: queue-api: imsg_read: retrying: " + strerror(err) + "\n" +
                             prefix +
                             "warn: queue-api: descriptor not passed: " + strerror(ETOOMANYREFS) +
                             "\n" + prefix + "warn: queue-api: pipe closed\n");
    }
}

// Holds an open until the test lets it go, so that the peer can leave
// before its reply is written.
int gate[2] = {-1, -1};

int open_after_gate(uint32_t msgid) {
    char go;
    if (read(gate[0], &go, 1) != 1) {
        return -1;
    }
    return open_envelope_copy(msgid);
}

// A descriptor the kernel refuses, in a reply that then cannot go because
// the peer has left: the refusal is told before the end.
TEST_F(Boundary, ARefusedDescriptorIsToldWhenThePeerHasGoneToo) {
    ASSERT_EQ(pipe(gate), 0);
    queue_handler_table h = handlers();
    h.message_open = open_after_gate;
    LoopRun loop(h);
    testutil::send_fd_fault_arm(loop.loop_sock(), ETOOMANYREFS, 1);
    loop.send(QUEUE_MESSAGE_OPEN, u32(1));
    loop.hang_up();
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    std::string prefix = loop.line_prefix();
    testutil::ChildResult e = loop.wait_exit();
    close(gate[0]);
    close(gate[1]);
    EXPECT_EQ(loop.last_step(), queue_step::closed);
    EXPECT_EQ(e.err, prefix + "warn: queue-api: descriptor not passed: " + strerror(ETOOMANYREFS) +
                         "\n" + prefix + "warn: queue-api: pipe closed\n");
}

// A pipe's read end to send along; every arrival is a new descriptor.
struct SpareFd {
    int fds[2] = {-1, -1};
    SpareFd() { EXPECT_EQ(pipe(fds), 0); }
    ~SpareFd() {
        close(fds[0]);
        close(fds[1]);
    }
    int get() const { return fds[0]; }
};

size_t count_fds(const std::string &record_line) {
    size_t n = 0;
    for (size_t pos = record_line.find(' '); pos != std::string::npos;
         pos = record_line.find(' ', pos + 1)) {
        n++;
    }
    return n;
}

TEST_F(Boundary, UnclaimedDescriptorsBeyondSixteenAreClosedOldestFirst) {
    // The loop serves in this process, whose descriptors the snapshots
    // count too: the peer's are all open before the first.
    SpareFd spare;
    LoopRun loop(handlers(snapshot_fds));
    expect_reply(loop.request(QUEUE_FINISH, {}), u32(1));
    std::vector<std::string> start = loop.records();
    ASSERT_EQ(start.size(), 1u);

    // Every byte of each greeting comes in a send of its own with a
    // descriptor that no message claims.
    const Bytes hello = wire::frame(QUEUE_HELLO, u32(QUEUE_API_VERSION));
    const int greetings = 100000 / static_cast<int>(hello.size());
    for (int i = 0; i < greetings; i++) {
        for (uint8_t byte : hello) {
            ASSERT_TRUE(send_bytes(loop.sock(), Bytes{byte}, spare.get()));
        }
        std::optional<peer::Reply> r = loop.reply();
        ASSERT_TRUE(r) << "greeting " << i;
    }

    expect_reply(loop.request(QUEUE_FINISH, {}), u32(1));
    std::vector<std::string> end = loop.records();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(count_fds(end[0]), count_fds(start[0]) + 16) << start[0] << " / " << end[0];

    // One line per descriptor closed: far more than a pipe holds, which is
    // why the loop's stderr is a file.
    std::string prefix = loop.line_prefix();
    testutil::ChildResult e = loop.wait_exit();
    EXPECT_EQ(loop.last_step(), queue_step::closed);
    const std::string closed = prefix + "warn: queue-proc: unclaimed descriptor closed\n";
    size_t lines = 0;
    for (size_t pos = 0; (pos = e.err.find(closed, pos)) != std::string::npos;
         pos += closed.size()) {
        lines++;
    }
    EXPECT_EQ(lines, static_cast<size_t>(greetings) * hello.size() - 16);
    EXPECT_EQ(e.err.size(),
              lines * closed.size() + (prefix + "warn: queue-api: pipe closed\n").size());
}

// Descriptors may come ahead of the stores that claim them, with the first
// bytes of the batch; within the bound they pair by order, and past it the
// oldest goes.
TEST_F(Boundary, DescriptorsSentAheadPairWithTheirStoresInOrder) {
    for (int ahead : {16, 17}) {
        SCOPED_TRACE(std::to_string(ahead) + " descriptors ahead");
        std::vector<int> contents;
        for (int i = 0; i < ahead; i++) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            std::string text = "content-" + std::to_string(i);
            ASSERT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(p[1]);
            contents.push_back(p[0]);
        }
        Bytes batch;
        for (int i = 0; i < 16; i++) {
            batch = cat({batch, wire::frame(QUEUE_MESSAGE_STORE, u32(i), wire::FLAG_FD)});
        }
        LoopRun loop(handlers());
        for (int i = 0; i < ahead; i++) {
            ASSERT_TRUE(send_bytes(loop.sock(), Bytes{batch[i]}, contents[i]));
            close(contents[i]);
        }
        ASSERT_TRUE(send_bytes(loop.sock(), Bytes(batch.begin() + ahead, batch.end())));
        std::vector<std::string> want;
        for (int i = 0; i < 16; i++) {
            expect_reply(loop.reply(), u32(1));
            want.push_back("store " + std::to_string(i) + " content-" +
                           std::to_string(i + ahead - 16));
        }
        EXPECT_EQ(loop.records(), want);
        std::string prefix = loop.line_prefix();
        std::string lines;
        for (int i = 16; i < ahead; i++) {
            lines += prefix + "warn: queue-proc: unclaimed descriptor closed\n";
        }
        testutil::ChildResult e = loop.wait_exit();
        EXPECT_EQ(e.err, lines + prefix + "warn: queue-api: pipe closed\n");
    }
}

TEST_F(Boundary, ACopyWhoseNameCannotBeRemovedIsReported) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[1]);
    LoopRun loop(handlers(nullptr, store_and_unlink));
    expect_reply(loop.request(QUEUE_MESSAGE_STORE, u32(1), p[0]), u32(1));
    close(p[0]);
    std::string prefix = loop.line_prefix();
    testutil::ChildResult e = loop.wait_exit();
    const std::string start = prefix + "warn: queue-api: unlink: \"/tmp/message.";
    const std::string end = std::string("\": ") + strerror(ENOENT) + "\n";
    ASSERT_EQ(e.err.rfind(start, 0), 0u) << e.err;
    size_t first_end = e.err.find('\n') + 1;
    EXPECT_EQ(first_end, start.size() + strlen("XXXXXXXXXX") + end.size()) << e.err;
    EXPECT_EQ(e.err.substr(first_end), prefix + "warn: queue-api: pipe closed\n");
}

}  // namespace
}  // namespace looptest
