/*
 * Checks and describes the backend's replies to queue requests. decode_reply takes the request
 * type and a received Reply and checks its message type, its descriptor and its payload length
 * against that request; it fills a DecodedReply with the result, the id and the bytes, or with a
 * problem. describe_reply turns such a DecodedReply into text. shape_of, describe_shape and
 * describe_received describe a reply from its raw fields, so they work whether or not it is well
 * formed. The other functions render numbers and bytes for messages, and none of them keeps state
 * between calls.
 */
#include "peer/reply.h"

#include <stdio.h>
#include <string.h>

#include "frame/queue_proto.h"

namespace peer {

// Null for any type outside the queue protocol's requests; request_label then falls back to the
// bare number, as "a request of type 99".
const char *request_name(uint32_t type) {
    switch (type) {
        case QUEUE_HELLO:
            return "QUEUE_HELLO";
        case QUEUE_FINISH:
            return "QUEUE_FINISH";
        case QUEUE_MESSAGE_NEW:
            return "QUEUE_MESSAGE_NEW";
        case QUEUE_MESSAGE_REMOVE:
            return "QUEUE_MESSAGE_REMOVE";
        case QUEUE_MESSAGE_STORE:
            return "QUEUE_MESSAGE_STORE";
        case QUEUE_MESSAGE_OPEN:
            return "QUEUE_MESSAGE_OPEN";
        case QUEUE_MESSAGE_MARK:
            return "QUEUE_MESSAGE_MARK";
        case QUEUE_MESSAGE_UNMARK:
            return "QUEUE_MESSAGE_UNMARK";
        case QUEUE_ENVELOPE_NEW:
            return "QUEUE_ENVELOPE_NEW";
        case QUEUE_ENVELOPE_REMOVE:
            return "QUEUE_ENVELOPE_REMOVE";
        case QUEUE_ENVELOPE_READ:
            return "QUEUE_ENVELOPE_READ";
        case QUEUE_ENVELOPE_REPLACE:
            return "QUEUE_ENVELOPE_REPLACE";
        case QUEUE_ENVELOPE_ITERATE:
            return "QUEUE_ENVELOPE_ITERATE";
        case QUEUE_MESSAGE_ITERATE:
            return "QUEUE_MESSAGE_ITERATE";
        default:
            return nullptr;
    }
}

std::string request_label(uint32_t type) {
    const char *name = request_name(type);
    return name != nullptr ? name : "a request of type " + std::to_string(type);
}

namespace {

// decode_reply sets well_formed only once every check has passed, so a reply built here carries
// only the problem.
DecodedReply malformed(std::string why) {
    DecodedReply d;
    d.problem = std::move(why);
    return d;
}

// "1 byte", "0 bytes", "12 bytes".
std::string bytes_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

// The checks run in a fixed order: the message type first, then the descriptor, then the payload
// length for the request. So a reply of the wrong type is reported as that, even if its length is
// also wrong.
DecodedReply decode_reply(uint32_t request_type, const Reply &reply) {
    const size_t size = reply.payload.size();
    if (reply.header.type != QUEUE_REPLY) {
        return malformed("a message of type " + std::to_string(reply.header.type) +
                         " instead of a reply");
    }
    if (reply.fd.valid() && request_type != QUEUE_MESSAGE_OPEN) {
        return malformed("a descriptor, which only the reply to QUEUE_MESSAGE_OPEN may carry");
    }
    DecodedReply d;
    d.has_fd = reply.fd.valid();
    // The lengths that a result-first reply may have, given its result.
    auto with_result = [&](size_t extra_on_success, bool success) -> bool {
        size_t want = sizeof(int32_t) + (success ? extra_on_success : 0);
        if (size != want) {
            d = malformed(bytes_text(size) + " of payload where " + bytes_text(want) + " belong");
            return false;
        }
        return true;
    };
    switch (request_type) {
        case QUEUE_HELLO:
        case QUEUE_MESSAGE_OPEN:
            if (size != 0) {
                return malformed(bytes_text(size) + " of payload where none belong");
            }
            break;
        case QUEUE_FINISH:
        case QUEUE_MESSAGE_REMOVE:
        case QUEUE_MESSAGE_STORE:
        case QUEUE_MESSAGE_MARK:
        case QUEUE_MESSAGE_UNMARK:
        case QUEUE_ENVELOPE_REMOVE:
        case QUEUE_ENVELOPE_REPLACE:
            if (!with_result(0, false)) {
                return d;
            }
            d.result = reply.result();
            break;
        case QUEUE_MESSAGE_NEW:
        case QUEUE_ENVELOPE_NEW: {
            // A msgid takes 4 bytes and an envelope id takes 8.
            const size_t id_size = request_type == QUEUE_MESSAGE_NEW ? 4 : 8;
            // The expected length depends on the result, so the result must be readable before
            // with_result can be asked.
            if (size < sizeof(int32_t)) {
                return malformed(bytes_text(size) + " of payload, too short for a result");
            }
            d.result = reply.result();
            if (!with_result(id_size, *d.result == 1)) {
                return d;
            }
            if (*d.result == 1) {
                // The id follows the int32 result, at offset 4.
                d.id = id_size == 4 ? std::optional<uint64_t>(reply.u32_at(4)) : reply.u64_at(4);
            }
            break;
        }
        case QUEUE_ENVELOPE_READ:
            // This reply has no result: the whole payload is the envelope, and any size from 0 up
            // to QUEUE_ENVELOPE_BUF passes.
            if (size > QUEUE_ENVELOPE_BUF) {
                return malformed(bytes_text(size) + " of envelope, more than the " +
                                 std::to_string(QUEUE_ENVELOPE_BUF) + " a reply may hold");
            }
            d.bytes = reply.payload;
            break;
        case QUEUE_ENVELOPE_ITERATE:
        case QUEUE_MESSAGE_ITERATE: {
            if (size < sizeof(int32_t)) {
                return malformed(bytes_text(size) + " of payload, too short for a result");
            }
            d.result = reply.result();
            const int32_t n = *d.result;
            // n is bounded before it becomes a length. A negative or zero n asks for no id or
            // bytes, so only the 4-byte result belongs. For n = 5, 4 + 8 + 5 = 17 bytes belong,
            // and the bytes start at offset 12, after the result and the 8-byte id.
            if (n > static_cast<int32_t>(QUEUE_ENVELOPE_BUF)) {
                return malformed("a result of " + std::to_string(n) + ", more than the " +
                                 std::to_string(QUEUE_ENVELOPE_BUF) + " bytes a reply may hold");
            }
            if (!with_result(8 + static_cast<size_t>(n > 0 ? n : 0), n > 0)) {
                return d;
            }
            if (n > 0) {
                d.id = reply.u64_at(4);
                d.bytes = std::span<const uint8_t>(reply.payload).subspan(12);
            }
            break;
        }
        default:
            return malformed("no reply is defined for a request of type " +
                             std::to_string(request_type));
    }
    d.well_formed = true;
    return d;
}

// Summing the sizes first lets the string be allocated once.
std::string cat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) {
        n += p.size();
    }
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) {
        out.append(p);
    }
    return out;
}

// The count is checked before each byte, so at most limit bytes are shown. The closing quote and
// "..." are added only when more bytes follow: with limit 2, "abc" gives "ab"... but "ab" gives
// "ab". esc holds a backslash, an x, two hex digits and the terminator.
std::string quoted(std::span<const uint8_t> bytes, size_t limit) {
    std::string out = "\"";
    size_t shown = 0;
    for (uint8_t c : bytes) {
        if (shown++ == limit) {
            out += "\"...";
            return out;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += static_cast<char>(c);
                } else {
                    char esc[5];
                    snprintf(esc, sizeof esc, "\\x%02x", c);
                    out += esc;
                }
        }
    }
    out += '"';
    return out;
}

namespace {

// The length of the UTF-8 sequence that starts text, or 0 where it starts
// with none that a terminal shows as a character: a stray or overlong
// byte, a cut sequence, or a C1 control (U+0080 to U+009F).
size_t utf8_length(std::string_view text) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // Lead bytes 0xc2–0xdf open 2-byte sequences, 0xe0–0xef 3-byte ones and 0xf0–0xf4 4-byte ones.
    // Continuation bytes and 0xc0/0xc1 give 0.
    size_t n = b(0) >= 0xf0 && b(0) <= 0xf4 ? 4 : b(0) >= 0xe0 ? 3 : b(0) >= 0xc2 ? 2 : 0;
    // A byte of 0xf5 or above falls into the 3-byte branch above, so it is rejected here. 0xc2
    // followed by a byte below 0xa0 is a C1 control. The n > size test comes first, so b(1) is
    // never read past the end.
    if (n == 0 || n > text.size() || b(0) > 0xf4 || (n == 2 && b(0) == 0xc2 && b(1) < 0xa0)) {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms of three and four bytes, and values past U+10FFFF.
    if ((b(0) == 0xe0 && b(1) < 0xa0) || (b(0) == 0xf0 && b(1) < 0x90) ||
        (b(0) == 0xf4 && b(1) >= 0x90)) {
        return 0;
    }
    return n;
}

}  // namespace

// Text longer than whole is cut to its first start bytes, with its full length added. For a
// 300-byte text with whole 200 and start 150, the output is 150 bytes and then "... (300 bytes)".
// A cut inside a UTF-8 sequence leaves bytes that are escaped as \xNN.
std::string visible(std::string_view text, size_t whole, size_t start) {
    const bool cut = text.size() > whole;
    std::string_view shown = cut ? text.substr(0, start) : text;
    std::string out;
    out.reserve(shown.size());
    for (size_t i = 0; i < shown.size();) {
        auto c = static_cast<uint8_t>(shown[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += shown[i++];
            continue;
        }
        // Printable ASCII and whole UTF-8 characters pass unchanged. A tab becomes \t, and every
        // other byte, newline included, becomes \xNN.
        size_t n = c >= 0x80 ? utf8_length(shown.substr(i)) : 0;
        if (n > 0) {
            out.append(shown.substr(i, n));
            i += n;
            continue;
        }
        char esc[5];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        out += c == '\t' ? "\\t" : esc;
        i++;
    }
    if (cut) {
        out += cat({"... (", std::to_string(text.size()), " bytes)"});
    }
    return out;
}

// The msgid is zero-padded to at least 8 hex digits, as 0x0000002a.
std::string hex_msgid(uint64_t id) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(id));
    return buf;
}

// The envelope id is zero-padded to 16 hex digits.
std::string hex_evpid(uint64_t id) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(id));
    return buf;
}

// Space-separated pairs, as "0a ff 00", with " ..." once limit bytes are shown and more remain.
// pair fits a space, two digits and the terminator.
std::string hex_bytes(std::span<const uint8_t> bytes, size_t limit) {
    std::string out;
    size_t shown = 0;
    for (uint8_t c : bytes) {
        if (shown++ == limit) {
            out += " ...";
            break;
        }
        char pair[4];
        snprintf(pair, sizeof pair, "%s%02x", out.empty() ? "" : " ", c);
        out += pair;
    }
    return out;
}

namespace {

// What a result means where the protocol gives it a meaning, and for the
// requests whose answer memq gives whatever happened, what it means there.
const char *result_meaning(uint32_t type, int32_t result) {
    // Null leaves describe_result with the bare number.
    switch (type) {
        case QUEUE_MESSAGE_STORE:
            switch (result) {
                case 1:
                    return "stored";
                case 0:
                    return "not stored";
                case -1:
                    return "no descriptor, or no working copy could be made";
                default:
                    return nullptr;
            }
        case QUEUE_MESSAGE_REMOVE:
            return result == 1   ? "done"
                   : result == 0 ? "memq answers 0 whether or not there was such a message"
                                 : nullptr;
        case QUEUE_MESSAGE_MARK:
            return result == 1   ? "done"
                   : result == 0 ? "memq keeps no marks: it drops the message, as remove does"
                                 : nullptr;
        case QUEUE_MESSAGE_UNMARK:
            return result == 1   ? "done"
                   : result == 0 ? "memq keeps no marks: there is nothing to undo"
                                 : nullptr;
        case QUEUE_FINISH:
        case QUEUE_MESSAGE_NEW:
        case QUEUE_ENVELOPE_NEW:
        case QUEUE_ENVELOPE_REMOVE:
        case QUEUE_ENVELOPE_REPLACE:
            return result == 1 ? "done" : result == 0 ? "failed" : nullptr;
        case QUEUE_ENVELOPE_ITERATE:
        case QUEUE_MESSAGE_ITERATE:
            return result == -1 ? "not supported" : nullptr;
        default:
            return nullptr;
    }
}

}  // namespace

// For QUEUE_MESSAGE_STORE, result 1 gives "result 1 (stored)" and result 7 gives "result 7".
std::string describe_result(uint32_t type, int32_t result) {
    const char *meaning = result_meaning(type, result);
    return cat({"result ", std::to_string(result), meaning != nullptr ? " (" : "",
                meaning != nullptr ? meaning : "", meaning != nullptr ? ")" : ""});
}

// The replies to these three requests carry no leading int32 result.
bool has_result(uint32_t request_type) {
    return request_type != QUEUE_HELLO && request_type != QUEUE_MESSAGE_OPEN &&
           request_type != QUEUE_ENVELOPE_READ;
}

// No length or type check is made here, so a malformed reply can still be described as it came.
ReplyShape shape_of(uint32_t request_type, const Reply &reply) {
    ReplyShape s;
    s.type = reply.header.type;
    s.length = reply.payload.size();
    s.result = has_result(request_type) ? reply.result() : std::nullopt;
    s.fd = reply.fd.valid();
    return s;
}

std::string describe_shape(uint32_t request_type, const ReplyShape &shape) {
    std::string what =
        shape.type == QUEUE_REPLY
            ? std::string("a reply")
            : cat({"a message of type ", std::to_string(shape.type), ", not a reply,"});
    // As "a reply of 8 bytes, result 1 (done), no descriptor".
    return cat({what, " of ", bytes_text(shape.length),
                shape.result ? ", " + describe_result(request_type, *shape.result) : "",
                shape.fd ? ", a descriptor" : ", no descriptor"});
}

std::string describe_received(uint32_t request_type, const Reply &reply) {
    std::string out = describe_shape(request_type, shape_of(request_type, reply));
    const size_t size = reply.payload.size();
    // The id is added only when the payload holds it: 8 bytes for a result plus a msgid, and 12
    // for a result plus an envelope id.
    if (request_type == QUEUE_MESSAGE_NEW && size >= 8) {
        return cat({out, ": msgid ", hex_msgid(*reply.u32_at(4))});
    }
    if ((request_type == QUEUE_ENVELOPE_NEW || request_type == QUEUE_ENVELOPE_ITERATE ||
         request_type == QUEUE_MESSAGE_ITERATE) &&
        size >= 12) {
        return cat({out, ": id ", hex_evpid(*reply.u64_at(4))});
    }
    if (request_type == QUEUE_ENVELOPE_READ && size > 0) {
        return cat({out, ": ", quoted(reply.payload, 40)});
    }
    return out;
}

// d must come from decode_reply for the same request type. The label is shown in parentheses after
// an id, and only when there is one.
std::string describe_reply(uint32_t type, const DecodedReply &d, const std::string &label) {
    if (!d.well_formed) {
        return "malformed reply: " + d.problem;
    }
    const std::string tag = label.empty() ? "" : " (" + label + ")";
    const std::string result = d.result ? describe_result(type, *d.result) : "";
    switch (type) {
        case QUEUE_HELLO:
            return "empty reply (version accepted)";
        case QUEUE_MESSAGE_OPEN:
            return d.has_fd ? "a descriptor"
                            : "no descriptor (no such message, or it could not be handed back)";
        case QUEUE_MESSAGE_NEW:
            return d.id ? result + ", msgid " + hex_msgid(*d.id) + tag : result;
        case QUEUE_ENVELOPE_NEW:
            return d.id ? result + ", envelope " + hex_evpid(*d.id) + tag : result;
        case QUEUE_ENVELOPE_READ:
            // An empty payload cannot tell a missing envelope from an empty one, so the text names
            // both.
            if (d.bytes.empty()) {
                return "empty reply (no such envelope, or an empty one)";
            }
            return std::to_string(d.bytes.size()) + " bytes " + quoted(d.bytes, 200);
        case QUEUE_ENVELOPE_ITERATE:
        case QUEUE_MESSAGE_ITERATE:
            if (d.id) {
                return result + ", id " + hex_evpid(*d.id) + tag + ", " +
                       std::to_string(d.bytes.size()) + " bytes " + quoted(d.bytes, 200);
            }
            return result;
        default:
            return result;
    }
}

}  // namespace peer
