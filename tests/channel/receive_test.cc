#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "channel/fixture.h"
#include "channel/peer_end.h"
#include "common/child.h"
#include "common/child_check.h"
#include "common/own_end.h"

namespace channeltest {
namespace {

class ReceiveTest : public ChannelTest {
  protected:
    // Extracts the next message and keeps its payload as bytes.
    ssize_t get(imsg_message *msg, Bytes *payload) {
        ssize_t n = imsg_get(ch(), msg);
        if (n > 0) {
            EXPECT_EQ(msg->data, ch()->in_buf + IMSG_HDR_LEN) << "lent, not copied";
            payload->assign(msg->data, msg->data + (n - static_cast<ssize_t>(IMSG_HDR_LEN)));
            imsg_release(msg);
        }
        return n;
    }
};

TEST_F(ReceiveTest, ReadAnswersZeroOnceThePeerHasClosed) {
    ASSERT_TRUE(send_all(peer(), pattern(5, 0)));
    ASSERT_EQ(imsg_read(ch()), 5);
    ASSERT_EQ(shutdown(peer(), SHUT_WR), 0);
    EXPECT_EQ(imsg_read(ch()), 0);
    EXPECT_EQ(ch()->in_len, 5u);
}

TEST_F(ReceiveTest, MessageArrivingByteByByteComesOutOnceComplete) {
    Bytes payload = pattern(20, 9);
    Bytes wire = frame(77, static_cast<uint16_t>(IMSG_HDR_LEN + 20), IMSG_FLAG_FD, 5, 6, payload);
    imsg_message msg;
    Bytes got;
    for (size_t i = 0; i < wire.size(); i++) {
        ASSERT_TRUE(send_all(peer(), Bytes{wire[i]}));
        ASSERT_EQ(imsg_read(ch()), 1);
        ASSERT_EQ(ch()->in_len, i + 1);
        if (i + 1 < wire.size()) {
            ASSERT_EQ(get(&msg, &got), 0) << "with " << i + 1 << " bytes buffered";
        }
    }
    ASSERT_EQ(get(&msg, &got), static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(msg.header.type, 77u);
    EXPECT_EQ(msg.header.length, wire.size());
    EXPECT_EQ(msg.header.flags, IMSG_FLAG_FD);
    EXPECT_EQ(msg.header.peer_id, 5u);
    EXPECT_EQ(msg.header.pid, 6);
    EXPECT_EQ(msg.fd, -1) << "the flag alone brings no descriptor";
    EXPECT_EQ(got, payload);
    EXPECT_EQ(ch()->in_len, wire.size()) << "lent until the next call";
    EXPECT_EQ(imsg_get(ch(), &msg), 0);
    EXPECT_EQ(ch()->in_len, 0u);
}

TEST_F(ReceiveTest, SeveralMessagesInOneReadComeOutInOrder) {
    const Bytes payloads[] = {{}, pattern(20, 1), pattern(IMSG_MAX_LEN - IMSG_HDR_LEN, 2)};
    Bytes wire;
    for (uint32_t i = 0; i < std::size(payloads); i++) {
        wire = cat({wire, frame(i, payloads[i])});
    }
    ASSERT_TRUE(send_all(peer(), wire));
    read_until_buffered(wire.size());
    ASSERT_EQ(ch()->in_len, wire.size());

    imsg_message msg;
    for (uint32_t i = 0; i < std::size(payloads); i++) {
        Bytes got;
        ASSERT_EQ(get(&msg, &got), static_cast<ssize_t>(IMSG_HDR_LEN + payloads[i].size()));
        EXPECT_EQ(msg.header.type, i);
        EXPECT_EQ(got, payloads[i]);
        EXPECT_EQ(msg.fd, -1);
    }
    EXPECT_EQ(imsg_get(ch(), &msg), 0);
}

TEST_F(ReceiveTest, LengthOutsideTheFrameLimitsIsRefusedForGood) {
    for (uint16_t length : {uint16_t{0}, uint16_t{15}, uint16_t{16385}, uint16_t{65535}}) {
        SCOPED_TRACE(length);
        Bytes wire = frame(1, length, 0, 0, 0, pattern(20, 0));
        ASSERT_TRUE(send_all(peer(), wire));
        read_until_buffered(wire.size());
        for (int attempt = 0; attempt < 2; attempt++) {
            imsg_message msg;
            errno = 0;
            EXPECT_EQ(imsg_get(ch(), &msg), -1);
            EXPECT_EQ(errno, ERANGE);
            EXPECT_EQ(msg.header.length, length);
            EXPECT_EQ(ch()->in_len, wire.size()) << "nothing may be consumed";
        }
        ch()->in_len = 0;
    }
}

// A lent payload is the input itself: it stays put, and valid, until the
// channel is next asked for a message or a read, which consume it.
TEST_F(ReceiveTest, ALentMessageStaysInTheInputUntilTheNextCall) {
    Pipe pipe;
    Bytes a = frame(1, pattern(30, 1));
    Bytes b = frame(2, pattern(7, 2), IMSG_FLAG_FD);
    Bytes c = frame(3, pattern(12, 3));
    Bytes wire = cat({a, b, c});
    ASSERT_TRUE(send_all(peer(), wire, std::array{pipe.read_end()}));
    read_until_buffered(wire.size());

    imsg_message msg;
    ASSERT_EQ(imsg_get(ch(), &msg), static_cast<ssize_t>(a.size()));
    EXPECT_EQ(msg.header.type, 1u);
    EXPECT_EQ(msg.data, ch()->in_buf + IMSG_HDR_LEN) << "no copy";
    EXPECT_EQ(Bytes(msg.data, msg.data + 30), pattern(30, 1));
    EXPECT_EQ(msg.fd, -1);
    EXPECT_EQ(ch()->in_len, wire.size()) << "not consumed while lent";

    ASSERT_EQ(imsg_get(ch(), &msg), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(msg.header.type, 2u);
    EXPECT_EQ(ch()->in_len, b.size() + c.size());
    EXPECT_EQ(Bytes(msg.data, msg.data + 7), pattern(7, 2));
    ASSERT_NE(msg.fd, -1) << "a lent message claims its descriptor";
    EXPECT_TRUE(same_file(msg.fd, pipe.read_end()));
    close(msg.fd);

    // Releasing ends the loan; the message still leaves only at the next
    // call.
    imsg_release(&msg);
    EXPECT_EQ(msg.data, nullptr);
    EXPECT_EQ(ch()->in_len, b.size() + c.size());
    Bytes got;
    ASSERT_EQ(get(&msg, &got), static_cast<ssize_t>(c.size()));
    EXPECT_EQ(msg.header.type, 3u);
    EXPECT_EQ(got, pattern(12, 3));
    EXPECT_EQ(imsg_get(ch(), &msg), 0);
    EXPECT_EQ(ch()->in_len, 0u);

    // A read consumes what is lent before it takes in more.
    ASSERT_TRUE(send_all(peer(), a));
    read_until_buffered(a.size());
    ASSERT_EQ(imsg_get(ch(), &msg), static_cast<ssize_t>(a.size()));
    ASSERT_TRUE(send_all(peer(), c));
    ASSERT_EQ(imsg_read(ch()), static_cast<ssize_t>(c.size()));
    EXPECT_EQ(ch()->in_len, c.size());
    ASSERT_EQ(imsg_get(ch(), &msg), static_cast<ssize_t>(c.size()));
    EXPECT_EQ(msg.header.type, 3u);
    EXPECT_EQ(Bytes(msg.data, msg.data + 12), pattern(12, 3));
}

TEST_F(ReceiveTest, DescriptorsPairWithFlaggedMessagesByOrder) {
    Pipe pipe;
    // The descriptor rides with an unflagged message and must wait for the
    // first flagged one; the flagged message after that finds none.
    Bytes a = frame(1, pattern(4, 1));
    Bytes rest = cat({frame(2, pattern(3, 2)), frame(3, pattern(2, 3), IMSG_FLAG_FD),
                      frame(4, {}, IMSG_FLAG_FD)});
    ASSERT_TRUE(send_all(peer(), a, std::array{pipe.read_end()}));
    ASSERT_TRUE(send_all(peer(), rest));
    read_until_buffered(a.size() + rest.size());

    const int wants_fd[] = {false, false, true, false};
    for (uint32_t type = 1; type <= 4; type++) {
        SCOPED_TRACE(type);
        imsg_message msg;
        Bytes got;
        ASSERT_GT(get(&msg, &got), 0);
        EXPECT_EQ(msg.header.type, type);
        if (wants_fd[type - 1]) {
            ASSERT_NE(msg.fd, -1);
            EXPECT_TRUE(same_file(msg.fd, pipe.read_end()));
            close(msg.fd);
        } else {
            EXPECT_EQ(msg.fd, -1);
        }
    }
}

TEST_F(ReceiveTest, OneReadKeepsOnlyTheFirstDescriptor) {
    EXPECT_EQ(imsg_take_fd(ch()), -1);
    for (size_t sent : {size_t{2}, size_t{3}}) {
        SCOPED_TRACE(sent);
        Pipe first, other;
        std::vector<int> fds = {first.read_end(), other.read_end(), other.fds[1]};
        fds.resize(sent);
        ASSERT_TRUE(send_all(peer(), frame(1, {}, IMSG_FLAG_FD), fds));

        std::vector<int> before = testutil::open_fds();
        ASSERT_EQ(imsg_read(ch()), static_cast<ssize_t>(IMSG_HDR_LEN));
        std::vector<int> after = testutil::open_fds();
        std::vector<int> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u) << "every descriptor but the first must be closed";

        int kept = imsg_take_fd(ch());
        EXPECT_EQ(kept, added[0]);
        EXPECT_TRUE(same_file(kept, first.read_end()));
        EXPECT_EQ(imsg_take_fd(ch()), -1);
        close(kept);
        ch()->in_len = 0;
    }
}

TEST_F(ReceiveTest, ChannelsOnBothEndsAgree) {
    imsg_channel *other = imsg_setup(peer());
    ASSERT_NE(other, nullptr);
    Pipe pipe;
    Bytes p = pattern(100, 5);
    ASSERT_EQ(imsg_send(ch(), 1, 2, 0, -1, p.data(), 100), 1);
    ASSERT_EQ(imsg_send(ch(), 3, 4, 0, pipe.release_write_end(), nullptr, 0), 1);
    ASSERT_EQ(imsg_write_all(ch()), 0);

    while (other->in_len < 116 + 16) {
        ASSERT_GT(imsg_read(other), 0);
    }
    imsg_message msg;
    ASSERT_EQ(imsg_get(other, &msg), 116);
    EXPECT_EQ(Bytes(msg.data, msg.data + 100), p);
    EXPECT_EQ(msg.header.peer_id, 2u);
    EXPECT_EQ(msg.header.pid, getpid());
    EXPECT_EQ(msg.fd, -1);
    imsg_release(&msg);
    ASSERT_EQ(imsg_get(other, &msg), 16);
    EXPECT_EQ(msg.header.flags, IMSG_FLAG_FD);
    ASSERT_NE(msg.fd, -1);
    EXPECT_TRUE(same_file(msg.fd, pipe.read_end()));
    close(msg.fd);
    imsg_release(&msg);
    imsg_teardown(other);
}

// Lowers the soft descriptor limit and fills every hole below it, then frees
// exactly `slots` slots again. Meant for a child process.
bool leave_free_slots(uint32_t slots, std::vector<int> *fillers) {
    std::vector<int> open = testutil::open_fds();
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return false;
    }
    rl.rlim_cur = static_cast<rlim_t>(open.back()) + 1 + slots + 8;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return false;
    }
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY);
        if (fd == -1) {
            break;
        }
        fillers->push_back(fd);
    }
    if (errno != EMFILE || fillers->size() < slots) {
        return false;
    }
    for (uint32_t i = 0; i < slots; i++) {
        close(fillers->back());
        fillers->pop_back();
    }
    return true;
}

// The probe duplicates descriptor 0, which a test run may have closed.
bool descriptor_zero_open() {
    return testutil::fd_is_open(0) || ::open("/dev/null", O_RDONLY) == 0;
}

TEST(ProbeTest, AnswersAtTheEdgesOfTheTableAndGivesEverySlotBack) {
    for (uint32_t free : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(free);
        testutil::ChildResult r = testutil::run_in_child([free]() -> int {
            std::vector<int> fillers;
            CHILD_CHECK(descriptor_zero_open());
            CHILD_CHECK(leave_free_slots(free, &fillers));
            std::vector<int> before = testutil::open_fds();
            for (uint32_t count : {1u, 2u, 3u}) {
                testutil::ChildNote note("asking for %u", count);
                CHILD_CHECK_EQ(probe_free_fds(count), count <= free ? 0 : 1);
            }
            CHILD_CHECK_EQ(testutil::open_fds(), before);
            return 0;
        });
        EXPECT_TRUE(testutil::child_passed(r));
    }
}

// One step of a short-table scenario; pipes are named by their place among
// the scenario's four.
struct Step {
    enum Kind {
        leave_free,  // fill the descriptor table but for n slots
        give_back,   // close n of the descriptors that fill it
        send,        // the peer sends bytes with the read end of the pipe
        read,        // one read takes in n bytes
        account,     // the losses since the last account, and n descriptors waiting
        take,        // the oldest waiting descriptor is the pipe's
        next,        // the next message is of type n, with the pipe's descriptor (-1: none)
    };
    static constexpr const char *kind_names[] = {"leave_free", "give_back", "send", "read",
                                                 "account",    "take",      "next"};
    Kind kind;
    size_t n = 0;
    int pipe = -1;
    Bytes bytes = {};
    uint32_t closed_waiting = 0;
    uint32_t dropped = 0;
    bool table_full = false;
};

Step leave_free(size_t slots) {
    return {Step::leave_free, slots};
}
Step give_back(size_t slots) {
    return {Step::give_back, slots};
}
Step peer_sends(const Bytes &bytes, int pipe) {
    return {Step::send, 0, pipe, bytes};
}
Step reads(size_t bytes) {
    return {Step::read, bytes};
}
Step account(uint32_t closed_waiting, uint32_t dropped, bool table_full, size_t waiting) {
    return {Step::account, waiting, -1, {}, closed_waiting, dropped, table_full};
}
Step takes(int pipe) {
    return {Step::take, 0, pipe};
}
Step next(uint32_t type, int pipe) {
    return {Step::next, type, pipe};
}

struct ShortTableCase {
    const char *name;
    std::vector<Step> steps;

    friend void PrintTo(const ShortTableCase &c, std::ostream *os) { *os << c.name; }
};

class ShortTable : public ReceiveTest, public ::testing::WithParamInterface<ShortTableCase> {
  protected:
    // Runs the steps in a child, whose descriptor table they may fill.
    void run_steps(const std::vector<Step> &steps) {
        Pipe pipes[4];
        testutil::ChildResult r = testutil::run_in_child([&]() -> int {
            std::vector<int> fillers;
            for (size_t i = 0; i < steps.size(); i++) {
                const Step &s = steps[i];
                testutil::ChildNote note("step %zu, %s", i + 1, Step::kind_names[s.kind]);
                switch (s.kind) {
                    case Step::leave_free:
                        CHILD_CHECK(leave_free_slots(static_cast<uint32_t>(s.n), &fillers));
                        break;
                    case Step::give_back:
                        CHILD_CHECK_GE(fillers.size(), s.n);
                        for (size_t k = 0; k < s.n; k++) {
                            close(fillers.back());
                            fillers.pop_back();
                        }
                        break;
                    case Step::send:
                        CHILD_CHECK(
                            send_all(peer(), s.bytes, std::array{pipes[s.pipe].read_end()}));
                        break;
                    case Step::read:
                        CHILD_CHECK_EQ(imsg_read(ch()), static_cast<ssize_t>(s.n));
                        break;
                    case Step::account: {
                        imsg_losses lost = imsg_take_losses(ch());
                        CHILD_CHECK_EQ(lost.closed_waiting, s.closed_waiting);
                        CHILD_CHECK_EQ(lost.dropped, s.dropped);
                        CHILD_CHECK_EQ(lost.table_full, s.table_full);
                        CHILD_CHECK_EQ(imsg_fds_waiting(ch()), s.n);
                        break;
                    }
                    case Step::take: {
                        int fd = imsg_take_fd(ch());
                        CHILD_CHECK_NE(fd, -1);
                        CHILD_CHECK(same_file(fd, pipes[s.pipe].read_end()));
                        close(fd);
                        break;
                    }
                    case Step::next: {
                        imsg_message msg;
                        CHILD_CHECK_GT(imsg_get(ch(), &msg), 0);
                        CHILD_CHECK_EQ(msg.header.type, s.n);
                        if (s.pipe == -1) {
                            CHILD_CHECK_EQ(msg.fd, -1);
                        } else {
                            CHILD_CHECK_NE(msg.fd, -1);
                            CHILD_CHECK(same_file(msg.fd, pipes[s.pipe].read_end()));
                            close(msg.fd);
                        }
                        imsg_release(&msg);
                        break;
                    }
                }
            }
            return 0;
        });
        EXPECT_TRUE(testutil::child_passed(r));
    }
};

TEST_P(ShortTable, RunsAsScripted) {
    run_steps(GetParam().steps);
}

Bytes slice(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

// A read needs two free slots; the descriptors that arrive with a message
// it takes in wait in places, oldest first, until claimed.
std::vector<ShortTableCase> short_table_cases() {
    const Bytes stray = frame(1, pattern(2, 1));
    const Bytes claiming = frame(1, pattern(4, 2), IMSG_FLAG_FD);
    const Bytes one = frame(1, pattern(4, 1), IMSG_FLAG_FD);
    const Bytes two = frame(2, pattern(4, 2), IMSG_FLAG_FD);
    const Bytes long_one = frame(1, pattern(40, 1), IMSG_FLAG_FD);
    const Bytes three = frame(3, pattern(4, 3), IMSG_FLAG_FD);
    const Bytes long_one_end = cat({slice(long_one, 30, long_one.size()), two, three});
    return {
        // Short of slots, descriptors that wait unclaimed go first, oldest
        // first, and the read goes ahead. Pipes 0-2 are strays that no
        // message claims, 3 the content of the message that claims one.
        {"ClosesTheOldestWaitingDescriptorsAndReads",
         {peer_sends(stray, 0), peer_sends(stray, 1), peer_sends(stray, 2), peer_sends(claiming, 3),
          reads(stray.size()), reads(stray.size()), reads(stray.size()), account(0, 0, false, 3),
          leave_free(1), reads(claiming.size()), account(1, 0, false, 3),
          // What waits now is the second and third stray, then the content.
          takes(1), takes(2), takes(3), account(0, 0, false, 0)}},

        // With not one slot free the kernel drops the descriptor; its
        // message comes out without one, and the next message still gets
        // its own.
        {"NoFreeSlotKeepsTheDroppedDescriptorsPlaceInTheOrder",
         {peer_sends(one, 0), leave_free(0), reads(one.size()), account(0, 1, true, 1),
          // The peer's next request comes once slots are free again.
          give_back(2), peer_sends(two, 1), reads(two.size()), account(0, 0, false, 2), next(1, -1),
          next(2, 1)}},

        // An empty place frees no slot when the table is short, so it is
        // never closed to make room: were it gone, the message it stands for
        // would take the next request's descriptor, and a store would file
        // another message's content. The first descriptor comes with the
        // first bytes of its message.
        {"KeepsTheEmptyPlaceOfADroppedDescriptor",
         {peer_sends(slice(one, 0, 10), 0), leave_free(0), reads(10), account(0, 1, true, 1),
          // One slot: short of the two a read asks for, enough for the
          // next descriptor.
          give_back(1), peer_sends(cat({slice(one, 10, one.size()), two}), 1),
          reads(one.size() - 10 + two.size()), account(0, 0, false, 2), next(1, -1), next(2, 1)}},

        // The oldest waiting descriptor gives way, not the empty place of
        // one the kernel dropped before it, and the places behind it keep
        // their order. The first message comes in pieces; its own
        // descriptor, with the first piece, finds no slot. Pipe 1 is a
        // stray.
        {"ClosesTheOldestDescriptorAndKeepsThePlacesInOrder",
         {leave_free(0), peer_sends(slice(long_one, 0, 10), 0), reads(10), account(0, 1, true, 1),
          // Three slots: the stray, then the second message's descriptor
          // ahead of it.
          give_back(3), peer_sends(slice(long_one, 10, 20), 1), reads(10),
          peer_sends(slice(long_one, 20, 30), 2), reads(10), account(0, 0, false, 3),
          // One slot left, short of the two a read asks for: the stray goes.
          peer_sends(long_one_end, 3), reads(long_one_end.size()), account(1, 0, false, 3),
          next(1, -1), next(2, 2), next(3, 3), account(0, 0, false, 0)}},
    };
}

INSTANTIATE_TEST_SUITE_P(Receive, ShortTable, ::testing::ValuesIn(short_table_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProbeTest, RefusesCountsAboveTheArray) {
    EXPECT_EQ(probe_free_fds(0), 0);
    EXPECT_EQ(probe_free_fds(257), 1);
    EXPECT_EQ(probe_free_fds(UINT32_MAX), 1);
    std::vector<int> before = testutil::open_fds();
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < before.back() + 1 + 256u) {
        GTEST_SKIP() << "the descriptor limit is too low to open 256 more";
    }
    EXPECT_EQ(probe_free_fds(256), 0);
    EXPECT_EQ(testutil::open_fds(), before);
}

}  // namespace
}  // namespace channeltest

namespace channeltest {
namespace {

// The kernel names the peer of a connected local socket, says that it has
// closed, or gives its own reason why it cannot tell: the backend reports
// that reason, so it must be the kernel's and not one made up here.
TEST(PeerEnd, TheKernelNamesThePeerOrSaysWhyNot) {
    if (std::string why = testutil::own_end_notice(); !why.empty()) {
        GTEST_SKIP() << "the kernel's socket diagnostics cannot be asked here: " << why;
    }
    auto before = testutil::open_fds();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    struct stat other;
    ASSERT_EQ(fstat(sv[0], &other), 0);
    ino_t peer = 1;
    ASSERT_EQ(socket_peer_inode(sv[1], &peer), 0) << strerror(errno);
    EXPECT_EQ(peer, other.st_ino);
    close(sv[0]);
    peer = 1;
    ASSERT_EQ(socket_peer_inode(sv[1], &peer), 0) << strerror(errno);
    EXPECT_EQ(peer, 0u) << "the peer has closed";
    close(sv[1]);

    struct Case {
        const char *what;
        int fd;
        int err;
    };
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const Case cases[] = {
        {"a pipe", p[0], ENOENT},
        {"a socket never connected", socket(AF_UNIX, SOCK_STREAM, 0), ENOTCONN},
        {"no descriptor", -1, EBADF},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(socket_peer_inode(c.fd, &peer), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
    }
    close(p[0]);
    close(p[1]);
    close(cases[1].fd);
    EXPECT_EQ(testutil::open_fds(), before);
}

}  // namespace
}  // namespace channeltest
