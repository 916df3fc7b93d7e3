/*
 * Drives the backend for the reliability suites one Op at a time. payload_of lays out a request's
 * bytes, and call sends them, passing a content descriptor for a store. Model::check has the judge
 * predict and then judge the reply, and new_lines reads the log back with split error texts
 * rejoined. check updates last_evpid only on an exact reply that brings an envelope id, so later
 * ops can name that envelope.
 */
#include "reliability/session.h"

#include "peer/feeder.h"
#include "util/unique.h"

namespace reliability {

bool starts_with_area(const std::string &line) {
    for (const char *area : {"warn: ", "fatal: ", "queue-api: ", "queue-proc: ", "memq: "}) {
        // rfind from position 0 matches only at the start, so this is a prefix test: "x warn: a"
        // does not count.
        if (line.rfind(area, 0) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> rejoined(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        // A line with no known area is taken as error text split from the line before. A first
        // line has nothing to join to and is kept as is, so {"warn: fopen", "No such file"}
        // becomes {"warn: fopen: No such file"}.
        if (!out.empty() && !starts_with_area(line)) {
            out.back() += ": " + line;
        } else {
            out.push_back(line);
        }
    }
    return out;
}

Verdict Model::check(const Op &op, const peer::Reply &r, std::vector<std::string> &lines,
                     std::string &why) {
    // judge() receives only the reply, so the op reaches the judge through this expect call, which
    // therefore comes first.
    const peer::StoreExpect e = judge_.expect({op.type, op.msgid, op.evpid, op.data});
    peer::Judgement j = judge_.judge(r);
    why = j.why;
    // Cleared on every path, so a verdict other than exact leaves the caller no expected warnings.
    lines.clear();
    if (j.verdict == Verdict::exact) {
        if (e.new_id == peer::StoreExpect::NewId::envelope) {
            last_evpid = j.id;
        }
        lines = e.lines;
    }
    return j.verdict;
}

Bytes payload_of(const Op &op) {
    switch (op.type) {
        case QUEUE_HELLO:
            return wire::u32(QUEUE_API_VERSION);
        case QUEUE_MESSAGE_REMOVE:
        case QUEUE_MESSAGE_STORE:
        case QUEUE_MESSAGE_OPEN:
        case QUEUE_MESSAGE_MARK:
        case QUEUE_MESSAGE_UNMARK:
            return wire::u32(op.msgid);
        case QUEUE_MESSAGE_ITERATE:
            return wire::u32(0);
        case QUEUE_ENVELOPE_NEW:
            return wire::cat({wire::u32(op.msgid), op.data});
        case QUEUE_ENVELOPE_REMOVE:
        case QUEUE_ENVELOPE_READ:
            return wire::u64(op.evpid);
        case QUEUE_ENVELOPE_REPLACE:
            return wire::cat({wire::u64(op.evpid), op.data});
        default:
            return {};
    }
}

std::optional<peer::Reply> call(peer::Backend &b, const Op &op) {
    unique_fd fd;
    if (op.type == QUEUE_MESSAGE_STORE) {
        fd.reset(peer::content_fd(op.data));
        // A content descriptor that could not be made is reported as no reply, the same as a
        // closed socket.
        if (!fd.valid()) {
            return std::nullopt;
        }
    }
    return b.peer().call(op.type, payload_of(op), fd.get());
}

std::vector<std::string> new_lines(peer::Backend &b) {
    return rejoined(b.new_lines());
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += "  " + l + "\n";
    }
    return out;
}

}  // namespace reliability
