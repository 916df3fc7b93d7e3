/*
 * Turns fuzzer bytes into queue requests and checks the backend's replies and log against the
 * model. next_send draws one send per call, taking descriptor contents from content_from and ids
 * from Known. check_reply judges each reply through Model and adds any new id to Known, so later
 * sends can name it. check_log compares captured stderr line by line.
 */
#include "queue_model.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace fuzzmodel {

// Reading stops when read returns 0 or -1; an error ends it quietly, and the bytes read so far are
// returned.
Bytes read_fd(int fd) {
    Bytes out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Bytes content_from(FuzzInput &in) {
    size_t len = in.byte();
    if (len == 255) {
        // Large content crosses the loop's 8192-byte blocks; a pattern
        // keeps the input small.
        len = in.u16() % 40000;
        return wire::pattern(len, len);
    }
    return in.bytes(len);
}

Send next_send(FuzzInput &in, const Known &known) {
    Send s;
    uint8_t op = in.byte();
    // FdKind has seven values, so the low three bits 0 to 6 map to themselves and 7 folds to none.
    s.kind = static_cast<FdKind>((op & 7) % 7);
    bool raw = (op & 0x08) != 0;
    if (raw) {
        s.data = in.bytes(in.byte());
    } else {
        uint8_t t = in.byte();
        // Types with the top bit set pass through unchanged as 128 to 255; all others fold into 0
        // to 15.
        uint32_t type = (t & 0x80) != 0 ? t : t % 16;
        size_t len = in.byte();
        Bytes payload;
        if (len == 255) {
            // Envelopes around the 8192-byte limit and frames near the
            // largest one.
            len = 8180 + in.u16() % 8200;
            payload.assign(len, static_cast<uint8_t>(len));
        } else {
            payload = in.bytes(len);
            // The resize makes the payload exactly len bytes, whatever bytes() returned.
            payload.resize(len);
        }
        if ((op & 0x20) != 0) {
            uint8_t which = in.byte();
            bool envelope = type == QUEUE_ENVELOPE_REMOVE || type == QUEUE_ENVELOPE_READ ||
                            type == QUEUE_ENVELOPE_REPLACE;
            // Envelope requests get a 64-bit evpid in their first 8 bytes, and all others a 32-bit
            // msgid in their first 4. The id is known[which % count]. Nothing is patched when no
            // id is known or the payload is too short.
            if (envelope && !known.evpids.empty() && payload.size() >= 8) {
                uint64_t id = known.evpids[which % known.evpids.size()];
                std::memcpy(payload.data(), &id, 8);
            } else if (!envelope && !known.msgids.empty() && payload.size() >= 4) {
                uint32_t id = known.msgids[which % known.msgids.size()];
                std::memcpy(payload.data(), &id, 4);
            }
        }
        // For HELLO, bit 0x40 keeps the input's own version instead of forcing a false length.
        if (type == QUEUE_HELLO && (op & 0x40) == 0 && payload.size() == 4) {
            // A good version most of the time.
            std::memcpy(payload.data(), &QUEUE_API_VERSION, 4);
        }
        wire::Header h{};
        h.type = type;
        h.length =
            static_cast<uint16_t>(std::min(wire::HEADER_LEN + payload.size(), size_t{65535}));
        if ((op & 0x40) != 0 && type != QUEUE_HELLO) {
            h.length = in.u16();
        }
        h.flags = (op & 0x10) != 0 ? wire::FLAG_FD : 0;
        s.data.resize(sizeof h);
        std::memcpy(s.data.data(), &h, sizeof h);
        s.data.insert(s.data.end(), payload.begin(), payload.end());
    }
    if (s.kind == FdKind::regular || s.kind == FdKind::pipe || s.kind == FdKind::socket ||
        s.kind == FdKind::two) {
        s.content = content_from(in);
    }
    // A send that passes a descriptor always carries at least one byte with it.
    if (s.data.empty() && s.kind != FdKind::none) {
        s.data.push_back(0);
    }
    return s;
}

void check_log(const std::string &log, pid_t pid, const std::vector<std::string> &want) {
    if (log.empty() && want.empty()) {
        return;  // most requests log nothing
    }
    // A non-empty log must end in a newline, so no line is cut off.
    FUZZ_CHECK(log.empty() || log.back() == '\n');
    std::string prefix = peer::log_prefix(pid, program_invocation_short_name);
    std::vector<std::string> lines = peer::split_lines(log);
    // The line counts must agree first. Then each line must start with the process prefix, and the
    // rest must match its wanted text.
    bool ok = lines.size() == want.size();
    for (size_t i = 0; ok && i < lines.size(); ++i) {
        ok = lines[i].compare(0, prefix.size(), prefix) == 0 &&
             peer::line_matches(std::string_view(lines[i]).substr(prefix.size()), want[i]);
    }
    if (!ok) {
        std::fprintf(stderr, "log:\n%s\nexpected:\n", log.c_str());
        for (const std::string &w : want) {
            std::fprintf(stderr, "  %s\n", w.c_str());
        }
    }
    FUZZ_CHECK(ok);
}

void check_reply(const wire::Frame &r, const Expect &e, pid_t pid, Model &model, Known &known) {
    FUZZ_CHECK(r.header.pid == pid);
    peer::Judgement j = model.judge(r, e);
    if (j.verdict != peer::Verdict::exact) {
        std::fprintf(stderr, "wrong reply: %s\n", j.why.c_str());
    }
    FUZZ_CHECK(j.verdict == peer::Verdict::exact);
    // An id is recorded only when the model expected the reply to create one. A message id is cut
    // to 32 bits.
    if (e.store.new_id == peer::StoreExpect::NewId::message) {
        known.msgids.push_back(static_cast<uint32_t>(j.id));
    } else if (e.store.new_id == peer::StoreExpect::NewId::envelope) {
        known.evpids.push_back(j.id);
    }
}

}  // namespace fuzzmodel
