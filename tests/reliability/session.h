// What the reliability suites share: a request as the store's model sees it
// (Op), its payload, and a started backend (peer::Backend, as
// common/backend.h starts it) driven one Op at a time, its replies judged
// by the peer toolkit's judge (peer/judge.h) and its log read back as the
// lines the model predicts.
//
// Single-threaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/queue_proto.h"
#include "peer/backend.h"
#include "peer/judge.h"
#include "peer/model.h"

namespace reliability {

using peer::line_matches;
using peer::lines_match;
using peer::Verdict;
using wire::Bytes;

// Every message of the backend starts with its area. Short of memory to join
// them, a warning and its error text come as two lines, the second holding
// the error text alone, and the two may be read apart.
bool starts_with_area(const std::string &line);

// The lines with each such error text joined back to the line before it.
std::vector<std::string> rejoined(const std::vector<std::string> &lines);

// One request of the protocol, with the arguments the model needs.
struct Op {
    Op() = default;
    Op(uint32_t t, uint32_t m = 0, uint64_t e = 0, Bytes d = {})
        : type(t), msgid(m), evpid(e), data(std::move(d)) {}

    uint32_t type = QUEUE_HELLO;
    uint32_t msgid = 0;
    uint64_t evpid = 0;
    Bytes data;  // content for a store, bytes for an envelope
};

// The shared store model, judging replies in a session where a request may
// also fail for want of memory.
class Model {
  public:
    const std::map<uint32_t, peer::StoreMessage> &messages() const { return judge_.messages(); }

    // The reply's verdict; `lines` receives the warnings the backend must log
    // for an exact reply, each matched whole or, ending in '*', by its start.
    Verdict check(const Op &op, const peer::Reply &r, std::vector<std::string> &lines,
                  std::string &why);

    // The envelope id the last exact envelope-new reply brought.
    uint64_t last_evpid = 0;

  private:
    peer::Judge judge_;
};

// The request's payload as the protocol lays it out.
Bytes payload_of(const Op &op);

// The reply to op, or nothing when the backend closed the socket. A store
// passes a fresh descriptor holding the content.
std::optional<peer::Reply> call(peer::Backend &b, const Op &op);

// The lines logged since the last call, without their "memq[PID]: ", each
// error text joined back to its warning. A line not yet ended waits for the
// next call.
std::vector<std::string> new_lines(peer::Backend &b);

// The lines indented, one to a line, for a failure message.
std::string joined(const std::vector<std::string> &lines);

}  // namespace reliability
