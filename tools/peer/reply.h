// Replies as the peer receives them, and what each one means for the
// request it answers: the result, the id, the envelope bytes, and whether
// its shape is one the protocol allows; and the same told in words, so that
// every tool describes a reply the same way.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "peer/wire.h"

namespace peer {

// One received reply: its header as it came (type, length, flags, the
// sender's pid), its payload, and its descriptor, if any, owned here.
using Reply = wire::Frame;

// The protocol's name for a request type ("QUEUE_MESSAGE_NEW"), or null for
// a type that the protocol does not define.
const char *request_name(uint32_t type);
// The same, or "a request of type 99" for a type it does not define.
std::string request_label(uint32_t type);

// A reply taken apart by the request it answers. When the reply does not have
// a shape that the protocol allows for that request, well_formed is false and
// problem says why.
struct DecodedReply {
    bool well_formed = false;
    std::string problem;
    std::optional<int32_t> result;
    // The msgid of QUEUE_MESSAGE_NEW, the 64-bit id of the envelope requests.
    std::optional<uint64_t> id;
    // The envelope bytes of a read or iterate reply; borrowed from the Reply.
    std::span<const uint8_t> bytes;
    bool has_fd = false;
};
DecodedReply decode_reply(uint32_t request_type, const Reply &reply);

// The pieces joined into one string. g++ 12 warns falsely about
// `"literal" + std::string` at -O3, so messages are built with this instead.
std::string cat(std::initializer_list<std::string_view> parts);

// Bytes as a quoted C-like string: printable ASCII as it is, the rest
// escaped. At most `limit` bytes are shown; a longer run ends in "...".
std::string quoted(std::span<const uint8_t> bytes, size_t limit = SIZE_MAX);

// Text from outside (a line of input, a word of it, a line the backend
// wrote) as a terminal may show it: control bytes, and bytes that are not
// UTF-8, as \xHH, tabs as \t. Text longer than `whole` bytes is shown by
// its first `start` bytes, then "... (N bytes)".
std::string visible(std::string_view text, size_t whole = SIZE_MAX, size_t start = 0);

// "0x0000002a" for a msgid, "0x0000002a00000001" for an envelope id.
std::string hex_msgid(uint64_t id);
std::string hex_evpid(uint64_t id);

// Payload bytes as lower-case hex pairs, separated by spaces.
std::string hex_bytes(std::span<const uint8_t> bytes, size_t limit = SIZE_MAX);

// "result 0 (not stored)": the result with what it means for a request of
// this type, where the protocol or this backend gives it a meaning.
std::string describe_result(uint32_t request_type, int32_t result);

// A reply as a report of a wrong one gives it, and as an expectation is
// written to compare with: whether it is a reply at all (the header's
// type), its payload's length, the result at its start where replies to
// its request have one, and whether a descriptor came.
struct ReplyShape {
    uint32_t type = 0;
    size_t length = 0;
    std::optional<int32_t> result;
    bool fd = false;

    bool operator==(const ReplyShape &) const = default;
};
ReplyShape shape_of(uint32_t request_type, const Reply &reply);
// Whether replies to requests of this type start with a result.
bool has_result(uint32_t request_type);
// "a reply of 4 bytes, result 0 (not stored), no descriptor"; a frame
// of another type says so first.
std::string describe_shape(uint32_t request_type, const ReplyShape &shape);
// The reply's shape, and then what it carries beyond a result: the id a
// new message or envelope brought, or the start of its bytes.
std::string describe_received(uint32_t request_type, const Reply &reply);

// A one-line account of what a reply to a request of this type carries,
// results decoded as by describe_result(). Ids are labelled by `label` when
// it is not empty. memq-peer check and run both describe replies with it, so
// that they never disagree about what a reply means.
std::string describe_reply(uint32_t request_type, const DecodedReply &d,
                           const std::string &label = {});

}  // namespace peer
