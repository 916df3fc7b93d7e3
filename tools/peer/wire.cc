/*
 * Builds and parses the queue protocol's frames and moves them over a socket together with their
 * descriptors. frame() and the integer builders make outgoing bytes, send_once carries them with
 * an optional SCM_RIGHTS message, and send_all repeats it until every byte has gone. On the
 * receiving side, recv_once collects descriptors into a plain vector, and recv_exact, recv_ready
 * and drain build on it. FrameReader keeps a byte buffer and a descriptor queue between calls,
 * cuts whole frames off the buffer's front, and hands each flagged frame the oldest queued
 * descriptor. The pattern functions share one walk that derives each byte from the seed and its
 * position alone.
 */
#include "peer/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "frame/queue_proto.h"

namespace wire {

namespace {

// Room for one control message of up to this many descriptors.
constexpr size_t MAX_SENT_FDS = 4;
// Room for several of the largest frames in one receive.
constexpr size_t READY_MAX = 128 * 1024;

}  // namespace

Bytes frame(uint32_t type, uint16_t length, uint16_t flags, uint32_t peer_id, int32_t pid,
            std::span<const uint8_t> payload) {
    Header h{type, length, flags, peer_id, pid};
    Bytes out(sizeof h + payload.size());
    // The header is copied raw, in host byte order, and the payload follows it directly with no
    // padding.
    memcpy(out.data(), &h, sizeof h);
    std::copy(payload.begin(), payload.end(), out.begin() + sizeof h);
    return out;
}

Bytes frame(uint32_t type, std::span<const uint8_t> payload, uint16_t flags) {
    // The length counts the header as well: a 4-byte payload gives a length of 20.
    return frame(type, static_cast<uint16_t>(HEADER_LEN + payload.size()), flags, 0, 0, payload);
}

Header header_of(std::span<const uint8_t> bytes, size_t at) {
    Header h;
    // memcpy rather than a cast, because `at` may fall anywhere in the bytes, where a Header need
    // not be aligned.
    memcpy(&h, bytes.data() + at, sizeof h);
    return h;
}

Bytes u32(uint32_t v) {
    Bytes out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

Bytes u64(uint64_t v) {
    Bytes out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

Bytes cat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (std::span<const uint8_t> p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

namespace {

// The stream's bytes come eight at a time, each word a mix of the seed and
// the word's position (splitmix64's finaliser), so that a position is
// reached without the words before it.
uint64_t pattern_word(uint64_t seed, uint64_t index) {
    uint64_t x = (seed ^ 0x6a09e667f3bcc909ULL) * 0x9e3779b97f4a7c15ULL + index;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Calls each(i, byte) for the n bytes of the stream from position from.
template <typename Each>
bool walk_pattern(size_t n, uint64_t seed, uint64_t from, Each each) {
    // The word holding the first byte is made before the loop, so a start in mid-word works. With
    // from 5, byte 5 of word 0 (bits 40 to 47) comes first, and word 1 is made once position 8 is
    // reached.
    uint64_t word = pattern_word(seed, from / 8);
    for (size_t i = 0; i < n; i++) {
        uint64_t at = from + i;
        if (at % 8 == 0) {
            word = pattern_word(seed, at / 8);
        }
        // Byte k of a word is its bits 8k to 8k+7, lowest first. A false from each ends the walk
        // at once, so matches_pattern stops at the first differing byte.
        if (!each(i, static_cast<uint8_t>(word >> (8 * (at % 8))))) {
            return false;
        }
    }
    return true;
}

}  // namespace

Bytes pattern(size_t n, uint64_t seed, uint64_t from) {
    Bytes out(n);
    fill_pattern(out, seed, from);
    return out;
}

void fill_pattern(std::span<uint8_t> out, uint64_t seed, uint64_t from) {
    walk_pattern(out.size(), seed, from, [&](size_t i, uint8_t b) {
        out[i] = b;
        return true;
    });
}

bool matches_pattern(std::span<const uint8_t> in, uint64_t seed, uint64_t from) {
    return walk_pattern(in.size(), seed, from, [&](size_t i, uint8_t b) { return in[i] == b; });
}

namespace {

template <typename T>
std::optional<T> field_at(const Bytes &payload, size_t offset) {
    // A payload too short for the field gives nothing rather than a partial read: result() on a
    // 3-byte payload is empty.
    if (payload.size() < offset + sizeof(T)) {
        return std::nullopt;
    }
    T v;
    memcpy(&v, payload.data() + offset, sizeof v);
    return v;
}

}  // namespace

std::optional<int32_t> Frame::result() const {
    return field_at<int32_t>(payload, 0);
}

std::optional<uint32_t> Frame::u32_at(size_t offset) const {
    return field_at<uint32_t>(payload, offset);
}

std::optional<uint64_t> Frame::u64_at(size_t offset) const {
    return field_at<uint64_t>(payload, offset);
}

ssize_t send_once(int sock, std::span<const uint8_t> bytes, std::span<const int> fds, int flags) {
    // The control buffer below has room for only MAX_SENT_FDS descriptors, so more are refused
    // before any byte is sent.
    if (fds.size() > MAX_SENT_FDS) {
        errno = EINVAL;
        return -1;
    }
    iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The union gives the control bytes the alignment a cmsghdr needs.
    union {
        cmsghdr align;
        uint8_t space[CMSG_SPACE(MAX_SENT_FDS * sizeof(int))];
    } control;
    if (!fds.empty()) {
        memset(&control, 0, sizeof control);
        msg.msg_control = control.space;
        // msg_controllen covers just the descriptors being sent, not the whole buffer.
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process.
    return sendmsg(sock, &msg, flags | MSG_NOSIGNAL);
}

bool send_all(int sock, std::span<const uint8_t> bytes, std::span<const int> fds) {
    if (bytes.empty()) {
        // Nothing to send is done at once; descriptors cannot travel alone.
        if (!fds.empty()) {
            errno = EINVAL;
            return false;
        }
        return true;
    }
    size_t sent = 0;
    do {
        // Descriptors go with the first call only. If that call sends part of the bytes, the rest
        // follow without them, so each descriptor is passed once.
        ssize_t n = send_once(sock, bytes.subspan(sent), sent == 0 ? fds : std::span<const int>{});
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes counts as a failure, which ends the loop instead of repeating it for
        // ever.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    } while (sent < bytes.size());
    return true;
}

ssize_t recv_once(int sock, std::span<uint8_t> buf, std::vector<int> &fds, int flags) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    union {
        cmsghdr align;
        // Room for up to eight descriptors in one receive.
        uint8_t space[CMSG_SPACE(8 * sizeof(int))];
    } control;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof control.space;
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives, so a process
    // started by exec does not inherit it.
    ssize_t n = recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) {
        return n;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The count is the control message's length less its header, divided by the size of an
        // int: a message carrying two descriptors gives 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            // The descriptor data need not be aligned for an int, hence memcpy.
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return n;
}

size_t recv_exact(int sock, std::span<uint8_t> dst, std::vector<int> &fds) {
    size_t got = 0;
    while (got < dst.size()) {
        ssize_t n = recv_once(sock, dst.subspan(got), fds);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A clean end clears errno, so a caller tells it from a failure by errno 0 after a
                // short count.
                errno = 0;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

Received recv_ready(int sock) {
    Received r;
    r.bytes.resize(READY_MAX);
    std::vector<int> fds;
    ssize_t n = recv_once(sock, r.bytes, fds, MSG_DONTWAIT);
    if (n == 0) {
        errno = 0;
    }
    // An error or the end leaves the bytes empty. Any descriptors gathered are still wrapped, so r
    // owns and closes them.
    r.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    for (int fd : fds) {
        r.fds.emplace_back(fd);
    }
    return r;
}

Received drain(int sock) {
    Received all;
    for (;;) {
        Received r = recv_ready(sock);
        // The loop stops at the first receive that brings neither bytes nor descriptors, which
        // covers EAGAIN, the end of the stream and errors alike.
        if (r.bytes.empty() && r.fds.empty()) {
            return all;
        }
        all.bytes.insert(all.bytes.end(), r.bytes.begin(), r.bytes.end());
        for (unique_fd &fd : r.fds) {
            all.fds.push_back(std::move(fd));
        }
    }
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500000000 ns give 2500.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits until sock has something to read, has ended or has failed (the
// receive that follows tells which), or until the deadline on the
// monotonic clock has passed: false then, with errno ETIMEDOUT.
bool readable_by(int sock, int64_t deadline_ms) {
    for (;;) {
        // Once the deadline has passed, poll runs without waiting. After an EINTR, each pass
        // recomputes the time left from the clock.
        int64_t left = std::max<int64_t>(deadline_ms - monotonic_ms(), 0);
        pollfd p{sock, POLLIN, 0};
        // The wait is clamped to INT_MAX because poll takes an int.
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

namespace {

// Bytes with an impossible length are often no frame at all, text say,
// and then their type is usually none that the protocol has either, which
// tells the two cases apart for the reader.
std::string impossible_header(const Header &h) {
    std::string why = "its header gives a length of " + std::to_string(h.length) +
                      " bytes, outside " + std::to_string(HEADER_LEN) + " to " +
                      std::to_string(MAX_FRAME);
    // A type that is neither QUEUE_REPLY nor within the request range is added to the message.
    if (h.type != QUEUE_REPLY && (h.type < QUEUE_HELLO || h.type > QUEUE_MESSAGE_ITERATE)) {
        why += ", and a type no message has (" + std::to_string(h.type) + ")";
    }
    return why;
}

}  // namespace

std::optional<Frame> FrameReader::next(int timeout_ms) {
    problem_.clear();
    // -1 marks no deadline. A timeout of 0 still cuts buffered frames and polls once.
    const int64_t deadline = timeout_ms >= 0 ? monotonic_ms() + timeout_ms : -1;
    for (;;) {
        // Buffered frames are returned before any read, so one receive that brought several frames
        // serves several calls.
        if (buf_.size() >= HEADER_LEN) {
            Header h = header_of(buf_);
            // The length is checked as soon as a header is whole. A bad one could never complete a
            // frame, so the buffer is left as it is, for buffered_bytes().
            if (h.length < HEADER_LEN || h.length > MAX_FRAME) {
                problem_ = impossible_header(h);
                errno = EPROTO;
                return std::nullopt;
            }
            if (buf_.size() >= h.length) {
                Frame f;
                f.header = h;
                // With 36 bytes buffered and a length of 20, the payload is bytes 16 to 19, and 16
                // bytes stay for the next call.
                f.payload.assign(buf_.begin() + HEADER_LEN, buf_.begin() + h.length);
                buf_.erase(buf_.begin(), buf_.begin() + h.length);
                // A flagged frame takes the oldest queued descriptor. When none has arrived yet it
                // is returned without one, and an unflagged frame never takes one.
                if ((h.flags & FLAG_FD) != 0 && !fds_.empty()) {
                    f.fd = std::move(fds_.front());
                    fds_.pop_front();
                }
                return f;
            }
        }
        // When the deadline passes, errno is ETIMEDOUT and buf_ keeps the partial frame.
        if (deadline >= 0 && !readable_by(sock_, deadline)) {
            return std::nullopt;
        }
        uint8_t chunk[65536];
        std::vector<int> arrived;
        ssize_t n;
        do {
            n = recv_once(sock_, chunk, arrived);
        } while (n < 0 && errno == EINTR);
        // Descriptors are queued before n is checked, so the reader owns, and later closes, any
        // that came with the last bytes.
        for (int fd : arrived) {
            fds_.emplace_back(fd);
        }
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            return std::nullopt;
        }
        buf_.insert(buf_.end(), chunk, chunk + n);
    }
}

}  // namespace wire
