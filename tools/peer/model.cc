/*
 * Predicts how the in-memory store answers each request and keeps the messages and envelopes that
 * answers imply. store_request() turns a frame's payload into a StoreRequest. StoreModel::expect()
 * reads messages_ to say what the reply and log lines must be, changing nothing.
 * StoreModel::apply() is meant to run after a reply matched that expectation, and it updates
 * messages_ the same way, rejecting drawn ids the store could not produce. line_matches() and
 * lines_match() compare logged lines with expected ones.
 */
#include "peer/model.h"

#include <string.h>

#include "frame/queue_proto.h"

namespace peer {

namespace {

// A bare result with no new id, plus the lines the backend must log with it.
StoreExpect result(int32_t r, std::vector<std::string> lines = {}) {
    StoreExpect e = expect_result(r);
    e.lines = std::move(lines);
    return e;
}

// An envelope a reply could not bring back whole is refused before
// anything is looked up.
bool too_large(std::span<const uint8_t> envelope) {
    return envelope.size() > QUEUE_ENVELOPE_BUF;
}

// The drawn half is the low 32 bits: for example 0 and 0xffffffff are refused, and 1 is accepted.
bool drawn_half_ok(uint32_t v) {
    return v != 0 && v != UINT32_MAX;
}

}  // namespace

StoreExpect expect_result(int32_t result, StoreExpect::NewId new_id) {
    StoreExpect e;
    e.result = result;
    e.new_id = new_id;
    return e;
}

bool drawable_id(uint32_t type, uint64_t id, uint32_t msgid) {
    if (type == QUEUE_MESSAGE_NEW) {
        // A message id must fit in 32 bits, so 0x100000005 is refused even though its low half is
        // 5.
        return id <= UINT32_MAX && drawn_half_ok(static_cast<uint32_t>(id));
    }
    // An envelope id carries its message in the high half: under msgid 7, 0x0000000700000003
    // passes and 0x0000000800000003 fails. Any other type is never drawable.
    return type == QUEUE_ENVELOPE_NEW && id >> 32 == msgid &&
           drawn_half_ok(static_cast<uint32_t>(id));
}

StoreRequest store_request(uint32_t type, std::span<const uint8_t> payload,
                           std::span<const uint8_t> content) {
    StoreRequest r;
    r.type = type;
    // The fixed field, when the payload holds it; with_rest: the bytes after
    // it are the request's data.
    auto take = [&](auto &field, bool with_rest) {
        // A payload too short for the field leaves it 0 and data empty, so a malformed frame still
        // yields a request.
        if (payload.size() >= sizeof field) {
            memcpy(&field, payload.data(), sizeof field);
            if (with_rest) {
                r.data = payload.subspan(sizeof field);
            }
        }
    };
    switch (type) {
        case QUEUE_MESSAGE_REMOVE:
        case QUEUE_MESSAGE_STORE:
        case QUEUE_MESSAGE_OPEN:
        case QUEUE_MESSAGE_MARK:
        case QUEUE_MESSAGE_UNMARK:
        case QUEUE_ENVELOPE_NEW:
            take(r.msgid, type == QUEUE_ENVELOPE_NEW);
            break;
        case QUEUE_ENVELOPE_REMOVE:
        case QUEUE_ENVELOPE_READ:
        case QUEUE_ENVELOPE_REPLACE:
            take(r.evpid, type == QUEUE_ENVELOPE_REPLACE);
            break;
        default:
            break;
    }
    // A store's data is the descriptor's content, not the bytes after its msgid.
    if (type == QUEUE_MESSAGE_STORE) {
        r.data = content;
    }
    return r;
}

StoreExpect StoreModel::expect(const StoreRequest &r) const {
    // Both lookups run for every type: owner is the message named by evpid's high half, so evpid
    // 0x0000000700000003 looks up message 7.
    auto msg = messages_.find(r.msgid);
    bool has_msg = msg != messages_.end();
    auto owner = messages_.find(static_cast<uint32_t>(r.evpid >> 32));
    bool has_owner = owner != messages_.end();
    bool has_envelope = has_owner && owner->second.envelopes.count(r.evpid) != 0;

    switch (r.type) {
        case QUEUE_HELLO:
            // With no result set, the judge wants an empty payload.
            return {};
        case QUEUE_FINISH:
            return result(1);
        case QUEUE_MESSAGE_NEW:
            return expect_result(1, StoreExpect::NewId::message);
        case QUEUE_MESSAGE_REMOVE:
        case QUEUE_MESSAGE_MARK:
            // Found or not, the result is 0; only the log line differs.
            return has_msg ? result(0) : result(0, {"warn: not found"});
        case QUEUE_MESSAGE_UNMARK:
            return result(0);
        case QUEUE_MESSAGE_STORE:
            return has_msg ? result(1) : result(0, {"warn: msgid not found"});
        case QUEUE_MESSAGE_OPEN: {
            StoreExpect e;
            if (!has_msg) {
                e.lines = {"warn: not found"};
            } else if (!opens_work_) {
                e.lines = {"warn: queue-api: cannot create temporary file *", "warn: mktmpfile: *"};
            } else {
                // Even empty content is set, so a descriptor is still expected.
                e.content = msg->second.content;
            }
            return e;
        }
        case QUEUE_ENVELOPE_NEW: {
            // Size is checked before the lookup, so an oversized envelope for an unknown message
            // logs only "envelope too large".
            if (too_large(r.data)) {
                return result(0, {"warn: envelope too large"});
            }
            if (!has_msg) {
                return result(0, {"warn: message not found"});
            }
            return expect_result(1, StoreExpect::NewId::envelope);
        }
        case QUEUE_ENVELOPE_REMOVE:
            if (!has_owner) {
                return result(0, {"warn: message not found"});
            }
            return has_envelope ? result(1) : result(0, {"warn: not found"});
        case QUEUE_ENVELOPE_READ: {
            StoreExpect e;
            if (!has_owner) {
                e.lines = {"warn: message not found"};
            } else if (!has_envelope) {
                e.lines = {"warn: not found"};
            } else {
                e.envelope = owner->second.envelopes.at(r.evpid);
            }
            return e;
        }
        case QUEUE_ENVELOPE_REPLACE:
            if (too_large(r.data)) {
                return result(0, {"warn: envelope too large"});
            }
            if (!has_owner) {
                return result(0, {"warn: message not found"});
            }
            return has_envelope ? result(1) : result(0, {"warn: not found"});
        case QUEUE_ENVELOPE_ITERATE:
        case QUEUE_MESSAGE_ITERATE:
            // The in-memory store offers no walk.
            return result(-1);
        default:
            return {};
    }
}

bool StoreModel::apply(const StoreRequest &r, uint64_t id) {
    auto msg = messages_.find(r.msgid);
    auto owner = messages_.find(static_cast<uint32_t>(r.evpid >> 32));
    switch (r.type) {
        case QUEUE_MESSAGE_NEW:
            // drawable_id() has already confirmed the id fits in 32 bits, so the casts lose
            // nothing.
            if (!drawable_id(r.type, id) || messages_.count(static_cast<uint32_t>(id)) != 0) {
                return false;
            }
            // operator[] inserts an empty message: no content, no envelopes.
            messages_[static_cast<uint32_t>(id)];
            return true;
        case QUEUE_MESSAGE_REMOVE:
        case QUEUE_MESSAGE_MARK:
            if (msg != messages_.end()) {
                // A missing message changes nothing and still counts as followed.
                messages_.erase(msg);
            }
            return true;
        case QUEUE_MESSAGE_STORE:
            if (msg != messages_.end()) {
                msg->second.content.assign(r.data.begin(), r.data.end());
            }
            return true;
        case QUEUE_ENVELOPE_NEW:
            // These are the cases expect() answered with 0 and no id, so nothing is added and id
            // is not checked.
            if (too_large(r.data) || msg == messages_.end()) {
                return true;
            }
            // A reused envelope id under the same message is refused, as in the QUEUE_MESSAGE_NEW
            // case.
            if (!drawable_id(r.type, id, r.msgid) || msg->second.envelopes.count(id) != 0) {
                return false;
            }
            msg->second.envelopes[id].assign(r.data.begin(), r.data.end());
            return true;
        case QUEUE_ENVELOPE_REMOVE:
            // The message goes with its last envelope.
            if (owner != messages_.end() && owner->second.envelopes.erase(r.evpid) != 0 &&
                owner->second.envelopes.empty()) {
                // A message that never had an envelope is not erased here.
                messages_.erase(owner);
            }
            return true;
        case QUEUE_ENVELOPE_REPLACE:
            // Same conditions as expect(): a replace it predicted to fail leaves the envelope
            // untouched.
            if (!too_large(r.data) && owner != messages_.end()) {
                auto env = owner->second.envelopes.find(r.evpid);
                if (env != owner->second.envelopes.end()) {
                    env->second.assign(r.data.begin(), r.data.end());
                }
            }
            return true;
        default:
            return true;
    }
}

bool line_matches(std::string_view line, std::string_view want) {
    // A trailing '*' makes the rest a prefix: "warn: mktmpfile: *" matches "warn: mktmpfile: No
    // space left on device", and a lone "*" matches any line.
    if (!want.empty() && want.back() == '*') {
        want.remove_suffix(1);
        return line.substr(0, want.size()) == want;
    }
    return line == want;
}

bool lines_match(const std::vector<std::string> &got, const std::vector<std::string> &want) {
    // Counts are compared first, so an extra or missing line fails even when every shared line
    // matches.
    if (got.size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (!line_matches(got[i], want[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace peer
