/*
 * Carries out each line of a session against one backend. Runner::line trims and echoes the line,
 * finds its command and calls the handler through the table's member pointer. Handlers read their
 * words with number, text and hex, report mistakes through bad or misused and go on, then call
 * exchange. exchange sends one request, prints the decoded reply, records any id it brings in ids_
 * for $N references and prints new backend log lines. A handler returns false only after exchange
 * fails, through gone or unanswered.
 */
#include "run_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cli.h"
#include "peer/reply.h"
#include "run_parse.h"

namespace memq_peer {

using peer::cat;
using peer::describe_reply;
using peer::hex_bytes;
using peer::hex_evpid;
using peer::hex_msgid;
using wire::Bytes;

namespace {

constexpr size_t MAX_PAYLOAD = wire::MAX_PAYLOAD;

// Only a max of exactly UINT32_MAX is named 32 bits; every other max is named 64.
const char *bits(uint64_t max) {
    return max == UINT32_MAX ? "32" : "64";
}

// A line is echoed whole up to 200 bytes; a longer one, which no one reads
// in full (an envelope too large for a frame, say), by its first 80 and its
// length. Its control bytes are escaped: the input may be any file at all.
std::string echoed(std::string_view line) {
    return peer::visible(line, 200, 80);
}

// A word of the line as a message quotes it: the same, shorter still.
std::string shown(std::string_view word) {
    return peer::visible(word, 64, 40);
}

// Whether a FIFO opened without waiting has a writer, or has had one,
// within limit_ms (for ever when negative). tee() looks at what the pipe
// holds without taking any of it: a byte, or EAGAIN, means a writer holds
// it; nothing means none does, and then a hang-up says that one came and
// went, leaving an empty content.
bool writer_within(int fifo, int limit_ms) {
    int probe[2];
    // If the probe pipe cannot be made, a writer is assumed, and store goes on rather than
    // refusing.
    if (pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return true;
    }
    unique_fd probe_read(probe[0]);
    unique_fd probe_write(probe[1]);
    const int64_t deadline = wire::monotonic_ms() + limit_ms;
    for (;;) {
        ssize_t n = tee(fifo, probe_write.get(), 1, SPLICE_F_NONBLOCK);
        // EINTR is neither answer: it falls through to the look for a hang-up and the pause, then
        // tries again.
        if (n != 0 && !(n < 0 && errno == EINTR)) {
            return true;
        }
        pollfd p{fifo, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) {
            return true;
        }
        int64_t left = deadline - wire::monotonic_ms();
        if (limit_ms >= 0 && left <= 0) {
            return false;
        }
        // Bytes or a hang-up end the pause at once; a writer that opens the
        // FIFO and writes nothing is seen at the next look.
        poll(&p, 1, static_cast<int>(limit_ms < 0 ? 50 : std::min<int64_t>(left, 50)));
    }
}

}  // namespace

// References are 1-based positions in ids_; the first message entry with this value names it.
std::string Runner::message_named(uint32_t id) const {
    for (size_t i = 0; i < ids_.size(); i++) {
        if (ids_[i].kind == IdKind::message && ids_[i].value == id) {
            return cat({"$", std::to_string(i + 1), " (", hex_msgid(id), ")"});
        }
    }
    return hex_msgid(id);
}

std::optional<uint64_t> Runner::number(std::string_view word, uint64_t max, const char *what,
                                       IdKind want) {
    if (word.empty()) {
        misused(cat({what, " is missing"}));
        return std::nullopt;
    }
    uint64_t v;
    bool overflow;
    if (word[0] == '$') {
        uint64_t n;
        // Accepts only a decimal count from 1 with no leading zero: "$", "$0", "$01" and "$0x2"
        // are all refused here, the last for its leading 0. The short-circuit keeps word[1] from
        // being read for a bare "$".
        if (!parse_number(word.substr(1), n, overflow) || n == 0 || word[1] == '0') {
            bad(cat({"\"", shown(word), "\" is not a reference: write $1 for the first id"}));
            return std::nullopt;
        }
        if (n > ids_.size()) {
            std::string known =
                ids_.empty() ? std::string("no reply has brought one yet")
                             : cat({"the replies have brought ", std::to_string(ids_.size())});
            bad(cat({"\"", shown(word), "\" refers to no id: ", known}));
            return std::nullopt;
        }
        const Id &id = ids_[n - 1];
        // Takes an envelope id's high 32 bits as its message, so the message points to the MSGID
        // that envelope holds.
        if (want == IdKind::message && id.kind == IdKind::envelope) {
            bad(cat({"\"", word, "\" is envelope ", hex_evpid(id.value),
                     ", not a MSGID; its message is ",
                     message_named(static_cast<uint32_t>(id.value >> 32))}));
            return std::nullopt;
        }
        if (want == IdKind::envelope && id.kind == IdKind::message) {
            bad(cat({"\"", word, "\" is message ", hex_msgid(id.value), ", not an envelope ID"}));
            return std::nullopt;
        }
        // An id of kind other, as an iterate messages reply brings, passes for either want, and
        // any id passes when want is other.
        v = id.value;
    } else if (!parse_number(word, v, overflow)) {
        if (overflow) {
            bad(cat({what, " ", shown(word), " does not fit in ", bits(max), " bits"}));
        } else {
            bad(cat({"\"", shown(word), "\" is not a number for ", what,
                     ": write decimal digits, or hex digits after 0x"}));
        }
        return std::nullopt;
    }
    // A reference meets the same bound as a typed number: "hello $1", where $1 is an envelope id
    // above 32 bits, is refused here.
    if (v > max) {
        bad(cat({what, " ", shown(word), " does not fit in ", bits(max), " bits"}));
        return std::nullopt;
    }
    return v;
}

std::optional<Bytes> Runner::text(std::string_view rest) {
    std::string why;
    bool shape;
    std::optional<Bytes> out = parse_text(rest, why, shape);
    // shape separates a missing TEXT, reported with the command's usage, from a bad escape,
    // reported alone.
    if (!out && shape) {
        misused(why);
    } else if (!out) {
        bad(why);
    }
    return out;
}

std::optional<Bytes> Runner::hex(std::string_view rest) {
    std::string why;
    std::optional<Bytes> out = parse_hex(rest, why);
    if (!out) {
        bad(why);
    }
    return out;
}

bool Runner::no_more(std::string_view rest, const char *after) {
    // Trailing blanks and a CR are not extra words; anything else left over is.
    std::string_view extra = trim(rest);
    if (!extra.empty()) {
        misused(cat({"\"", shown(extra), "\" after ", after}));
        return false;
    }
    return true;
}

// payload includes the fixed prefix, while the message gives sizes without it. For envelope new,
// with its 4-byte MSGID, it reports the envelope's own length against MAX_PAYLOAD - 4.
bool Runner::fits(size_t payload, size_t fixed, const char *what) {
    if (payload <= MAX_PAYLOAD) {
        return true;
    }
    bad(cat({what, " of ", std::to_string(payload - fixed),
             " bytes does not fit in one frame (at most ", std::to_string(MAX_PAYLOAD - fixed),
             ")"}));
    return false;
}

void Runner::show_log() {
    // The backend says once, before it serves, when it serves without its
    // system-call filter; that notice is kept out of the log's lines, and
    // said here as check says it.
    if (!notice_shown_) {
        // Checked on each call until a non-empty notice has been printed once; notice_shown_ then
        // stops the check.
        std::string notice = backend_.filter_notice();
        if (!notice.empty()) {
            printf("  note: the backend serves without its system-call filter: \"%s\"\n",
                   peer::shown_line(notice).c_str());
            notice_shown_ = true;
        }
    }
    for (const std::string &line : peer::split_lines(backend_.new_log())) {
        printf("  backend: %s\n", peer::shown_line(line).c_str());
    }
}

bool Runner::gone(const std::string &why) {
    printf("! %s\n", why.c_str());
    // The backend is stopped before its log is shown, so its last lines come out before the
    // account of how it ended.
    int status = backend_.stop();
    show_log();
    printf("! %s; nothing more can be sent\n", peer::how_it_ended(backend_, status, TOOL).c_str());
    std::string hint = peer::confinement_hint(backend_, TOOL);
    if (!hint.empty()) {
        printf("! hint: %s\n", hint.c_str());
    }
    // Each way the session ends counts as an error, so had_error reports it.
    errors_++;
    return false;
}

bool Runner::unanswered(uint32_t type, bool sent) {
    printf("! %s; nothing more can be sent\n",
           peer::stop_unanswering(backend_, peer::request_label(type), sent, TOOL).c_str());
    show_log();
    errors_++;
    return false;
}

bool Runner::end() {
    int status = backend_.stop();
    show_log();
    printf("end of input: %s\n", peer::how_it_ended(backend_, status, TOOL).c_str());
    std::string hint = peer::confinement_hint(backend_, TOOL);
    if (!hint.empty()) {
        printf("hint: %s\n", hint.c_str());
    }
    // True only when the backend was not killed and exited normally with status 0; a signal or any
    // other status gives false.
    return !backend_.peer().killed() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Runner::exchange(uint32_t type, std::span<const uint8_t> payload, int fd, bool raw) {
    // Cleared first, so an old payload or descriptor cannot be taken for this request's reply;
    // open_message reads reply_.fd after this returns.
    reply_ = peer::Reply();
    // The echo of the line, and anything before it, must be out before a
    // wait that may end only with the limit.
    fflush(stdout);
    if (!backend_.peer().send(type, payload, fd)) {
        // ETIMEDOUT means the wait limit ran out, which unanswered reports; any other failure
        // means the backend has gone.
        if (errno == ETIMEDOUT) {
            return unanswered(type, false);
        }
        return gone(std::string("the request could not be sent: ") + strerror(errno));
    }
    if (!backend_.peer().receive(reply_)) {
        if (errno == ETIMEDOUT) {
            return unanswered(type, true);
        }
        return gone("no reply: " + backend_.peer().no_reply_reason());
    }
    peer::DecodedReply d = peer::decode_reply(type, reply_);
    std::string label;
    // Records an id only from a well-formed reply that carries one. Its kind follows the request:
    // new gives a message, iterate messages gives other, and every other request gives an
    // envelope. The label is the new size, so the first id is $1.
    if (d.well_formed && d.id) {
        ids_.push_back({*d.id, type == QUEUE_MESSAGE_NEW       ? IdKind::message
                               : type == QUEUE_MESSAGE_ITERATE ? IdKind::other
                                                               : IdKind::envelope});
        label = cat({"$", std::to_string(ids_.size())});
    }
    printf("< %s\n", describe_reply(type, d, label).c_str());
    // The reply's raw bytes are printed for the raw command and for any reply that did not decode.
    if (raw || !d.well_formed) {
        printf("  reply type %u, %zu payload bytes%s%s%s\n", reply_.header.type,
               reply_.payload.size(), reply_.payload.empty() ? "" : ": ",
               hex_bytes(reply_.payload, 64).c_str(),
               reply_.fd.valid() ? ", with a descriptor" : "");
    }
    show_log();
    return true;
}

std::optional<uint32_t> Runner::last_u32(std::string_view rest, const char *what,
                                         uint32_t fallback) {
    // With no word the fallback stands: "hello" sends QUEUE_API_VERSION, "hello 2" sends 2, and
    // no_more refuses "hello 2 3".
    uint64_t value = fallback;
    std::string_view arg = next_word(rest);
    if (!arg.empty()) {
        std::optional<uint64_t> v = number(arg, UINT32_MAX, what);
        if (!v) {
            return std::nullopt;
        }
        value = *v;
    }
    if (!no_more(rest, cat({"the ", what}).c_str())) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool Runner::hello(std::string_view rest) {
    std::optional<uint32_t> version = last_u32(rest, "VERSION", QUEUE_API_VERSION);
    // A mistake in the line has been reported already; true keeps the session going without
    // sending anything.
    return !version || exchange(QUEUE_HELLO, wire::u32(*version));
}

bool Runner::new_message(std::string_view rest) {
    return !no_more(rest, "new") || exchange(QUEUE_MESSAGE_NEW, {});
}

bool Runner::finish(std::string_view rest) {
    return !no_more(rest, "finish") || exchange(QUEUE_FINISH, {});
}

bool Runner::store(std::string_view rest) {
    std::optional<uint32_t> id = msgid(next_word(rest));
    if (!id) {
        // msgid has reported the mistake; the line is dropped and the session goes on.
        return true;
    }
    // FILE is the whole rest of the line, trimmed, so it may contain blanks.
    std::string path(trim(rest));
    if (path.empty()) {
        return misused("FILE is missing");
    }
    // Opening a FIFO waits for a writer unless told not to, and the wait
    // would have no limit.
    fflush(stdout);
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return bad(cat({"cannot open ", shown(path), ": ", strerror(errno)}));
    }
    struct stat st;
    const int limit = backend_.peer().wait_limit();
    // Only a FIFO is waited for, and only when fstat succeeds.
    if (fstat(fd.get(), &st) == 0 && S_ISFIFO(st.st_mode) && !writer_within(fd.get(), limit)) {
        return bad(cat({shown(path), " is a FIFO that no writer opened within ",
                        peer::seconds_text(limit), "; nothing was sent"}));
    }
    // The backend reads the content as the mail server hands it over, from
    // a descriptor that waits for more.
    int flags = fcntl(fd.get(), F_GETFL);
    // Cleared after the open, so the open itself could not block. It is cleared before the send,
    // so the backend's reads on the shared file description wait for data instead of failing with
    // EAGAIN.
    if (flags == -1 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return bad(cat({"cannot make ", shown(path), " wait for its content: ", strerror(errno)}));
    }
    return exchange(QUEUE_MESSAGE_STORE, wire::u32(*id), fd.get());
}

bool Runner::open_message(std::string_view rest) {
    std::optional<uint32_t> id = msgid(next_word(rest));
    if (!id) {
        return true;
    }
    std::string path(trim(rest));
    // The request goes out before FILE is created, so a FILE that cannot be created leaves the
    // reply printed and its descriptor dropped.
    if (!exchange(QUEUE_MESSAGE_OPEN, wire::u32(*id))) {
        return false;
    }
    unique_fd in(std::move(reply_.fd));
    if (!in.valid()) {
        // A reply without a descriptor has been printed already, and there is nothing to read.
        return true;
    }
    unique_fd out;
    if (!path.empty()) {
        out.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out.valid()) {
            return bad(cat({"cannot create ", shown(path), ": ", strerror(errno)}));
        }
    }
    uint64_t total = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return bad(std::string("reading the content failed: ") + strerror(errno));
        }
        if (n == 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
        // Without FILE the content is only counted. Writes loop until all n bytes are out, since
        // write may take fewer, and total counts what was read either way.
        for (ssize_t done = 0; out.valid() && done < n;) {
            ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                return bad(cat({"writing ", shown(path), " failed: ", strerror(errno)}));
            }
            done += w;
        }
    }
    printf("  %llu bytes of content%s%s\n", static_cast<unsigned long long>(total),
           path.empty() ? "" : ", written to ", path.c_str());
    return true;
}

bool Runner::message_request(std::string_view rest, uint32_t type) {
    std::optional<uint32_t> id = msgid(next_word(rest));
    // no_more runs only when the MSGID parsed, so a line reports at most one mistake.
    if (!id || !no_more(rest, "the MSGID")) {
        return true;
    }
    return exchange(type, wire::u32(*id));
}

bool Runner::envelope_request(std::string_view rest, uint32_t type) {
    std::optional<uint64_t> id = evpid(next_word(rest));
    if (!id || !no_more(rest, "the ID")) {
        return true;
    }
    return exchange(type, wire::u64(*id));
}

bool Runner::envelope_new(std::string_view rest) {
    std::optional<uint32_t> id = msgid(next_word(rest));
    // TEXT is read only after a valid MSGID, so each line reports one mistake. A failure in either
    // leaves envelope empty, and the line is dropped.
    std::optional<Bytes> envelope = id ? text(rest) : std::nullopt;
    if (!envelope) {
        return true;
    }
    // The payload is the 4-byte MSGID followed by the envelope's bytes; envelope replace does the
    // same with an 8-byte ID.
    Bytes payload = wire::cat({wire::u32(*id), *envelope});
    if (!fits(payload.size(), sizeof(uint32_t), "an envelope")) {
        return true;
    }
    return exchange(QUEUE_ENVELOPE_NEW, payload);
}

bool Runner::envelope_replace(std::string_view rest) {
    std::optional<uint64_t> id = evpid(next_word(rest));
    std::optional<Bytes> envelope = id ? text(rest) : std::nullopt;
    if (!envelope) {
        return true;
    }
    Bytes payload = wire::cat({wire::u64(*id), *envelope});
    if (!fits(payload.size(), sizeof(uint64_t), "an envelope")) {
        return true;
    }
    return exchange(QUEUE_ENVELOPE_REPLACE, payload);
}

bool Runner::iterate(std::string_view rest) {
    std::string_view what = next_word(rest);
    // No word, or "envelopes", asks for envelopes; "messages" takes an optional VALUE, 0 when left
    // out.
    if (what.empty() || what == "envelopes") {
        if (!no_more(rest, what.empty() ? "iterate" : "envelopes")) {
            return true;
        }
        return exchange(QUEUE_ENVELOPE_ITERATE, {});
    }
    if (what != "messages") {
        return misused(cat({"\"", shown(what), "\" is neither envelopes nor messages"}));
    }
    std::optional<uint32_t> value = last_u32(rest, "VALUE", 0);
    return !value || exchange(QUEUE_MESSAGE_ITERATE, wire::u32(*value));
}

bool Runner::raw(std::string_view rest) {
    std::string_view type_word = next_word(rest);
    if (type_word.empty()) {
        return misused("TYPE is missing");
    }
    std::optional<uint64_t> type;
    // Each request type from QUEUE_HELLO to QUEUE_MESSAGE_ITERATE is tried by name.
    for (uint32_t t = QUEUE_HELLO; t <= QUEUE_MESSAGE_ITERATE; t++) {
        if (type_word == peer::request_name(t)) {
            type = t;
        }
    }
    // A word that does not start with a digit is meant as a name.
    if (!type && !(type_word[0] >= '0' && type_word[0] <= '9')) {
        return bad(cat({"unknown type name ", shown(type_word), "; \"help raw\" lists the names"}));
    }
    if (!type) {
        // Otherwise the word is a number, so "raw 0x10 01 02" sends type 16 with the two bytes 01
        // 02.
        type = number(type_word, UINT32_MAX, "TYPE");
        if (!type) {
            return true;
        }
    }
    std::optional<Bytes> payload = hex(rest);
    if (!payload || !fits(payload->size(), 0, "a payload")) {
        return true;
    }
    return exchange(static_cast<uint32_t>(*type), *payload, -1, true);
}

bool Runner::help(std::string_view rest) {
    std::string_view name = next_word(rest);
    // help takes at most one word; "help a b" is refused as misuse.
    if (!no_more(rest, "the COMMAND")) {
        return true;
    }
    if (name.empty()) {
        print_commands(stdout);
        printf("\"help COMMAND\" says more about one.\n");
        return true;
    }
    const Command *c = find_command(name);
    if (c == nullptr) {
        return bad(cat({"no command \"", shown(name), "\"; \"help\" lists the commands"}));
    }
    print_command_help(*c);
    return true;
}

bool Runner::line(int number, std::string_view input) {
    line_no_ = number;
    std::string_view rest = trim(input);
    // Blank lines and lines starting with # are skipped before the echo, so they are neither shown
    // nor run.
    if (rest.empty() || rest[0] == '#') {
        return true;
    }
    if (echo_) {
        printf("> %s\n", echoed(rest).c_str());
    }
    std::string_view word = next_word(rest);
    // command_ is set before its handler runs because misused reads the usage from it. An unknown
    // word is therefore reported with bad, since command_ is null then.
    command_ = find_command(word);
    if (command_ == nullptr) {
        return bad(cat({"unknown command \"", shown(word), "\"; \"help\" lists the commands"}));
    }
    return (this->*command_->handle)(rest);
}

}  // namespace memq_peer
