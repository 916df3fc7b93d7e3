/*
 * Runs a check session against a backend one request at a time and judges each step. ask() sends a
 * request, predicts through the store model the log lines it should cause, and reads the reply. It
 * leaves a model judgement and the expected lines in judgement_ and expected_log_, which judge()
 * then uses up. judge() matches the backend's new log lines against those expectations, numbers
 * the step, records each line in log_, and prints the step as plain text or as TAP. After the
 * backend has gone, every further request only counts as not run.
 */
#include "check_session.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include "cli.h"
#include "frame/queue_proto.h"

namespace memq_peer {

using peer::cat;

namespace {

std::string errno_text() {
    return strerror(errno);
}

// `"a", "b"`, or "nothing".
std::string listed(const std::vector<std::string> &items) {
    // An empty list reads as "nothing", so the message becomes "it logged nothing".
    if (items.empty()) {
        return "nothing";
    }
    std::string out;
    for (const std::string &item : items) {
        // The separator is added only from the second item on: {a, b} becomes "a", "b" with each
        // item in double quotes.
        out += cat({out.empty() ? "" : ", ", "\"", item, "\""});
    }
    return out;
}

// A YAML single-quoted scalar, in which only the quote itself needs
// escaping; the texts are printable already.
std::string yaml_quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        // A quote is doubled, so it's becomes 'it''s'.
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

// A YAML flow sequence of such scalars.
std::string yaml_list(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &item : items) {
        out += cat({out.empty() ? "" : ", ", yaml_quoted(item)});
    }
    return "[" + out + "]";
}

// A TAP description may not hold an unescaped '#', which starts a directive.
std::string tap_text(const std::string &text) {
    std::string out;
    for (char c : text) {
        // For example, "step #3" becomes "step \#3".
        out += c == '#' ? std::string("\\#") : std::string(1, c);
    }
    return out;
}

}  // namespace

std::optional<peer::DecodedReply> Session::ask(const std::string &asked, uint32_t type,
                                               std::span<const uint8_t> payload, int fd,
                                               std::span<const uint8_t> content,
                                               std::optional<Lines> loop_log) {
    // Nothing is sent once the backend has gone; the caller gets nullopt, just as for a step that
    // ended early.
    if (gone_) {
        not_run_++;
        return std::nullopt;
    }
    // Clearing here keeps a request that never reaches judge_'s model, or fails before a reply,
    // from being judged by the previous request's verdict.
    judgement_.reset();
    // A loop_log means the request ends in the loop before reaching the store. The model is told
    // to forget instead of predicting, and the given lines are what the log should show.
    const bool reaches_store = !loop_log;
    if (reaches_store) {
        expected_log_ = model_.expect(peer::store_request(type, payload, content)).lines;
    } else {
        model_.forget();
        expected_log_ = std::move(*loop_log);
    }
    last_ = peer::Reply();
    // On a timeout the backend is stopped as unanswering; on any other error errno's text is
    // shown. In both cases gone_ is set, so no later step is sent.
    if (!backend_.peer().send(type, payload, fd)) {
        fail(asked,
             errno == ETIMEDOUT
                 ? peer::stop_unanswering(backend_, peer::request_label(type), false, TOOL)
                 : cat({"request not sent: ", errno_text()}),
             "the backend to take it");
        gone_ = true;
        return std::nullopt;
    }
    if (!backend_.peer().receive(last_)) {
        fail(asked,
             errno == ETIMEDOUT
                 ? peer::stop_unanswering(backend_, peer::request_label(type), true, TOOL)
                 : "no reply: " + backend_.peer().no_reply_reason(),
             "a reply");
        gone_ = true;
        return std::nullopt;
    }
    peer::DecodedReply d = peer::decode_reply(type, last_);
    // A malformed reply fails the step but leaves gone_ false, so the session goes on.
    if (!d.well_formed) {
        fail(asked, peer::describe_reply(type, d),
             "a well-formed reply to " + std::string(peer::request_name(type)));
        return std::nullopt;
    }
    // The model judges only a well-formed reply to a request that reached the store.
    if (reaches_store) {
        judgement_ = model_.judge(last_);
    }
    return d;
}

void Session::expect_result(const std::string &asked, uint32_t type,
                            std::span<const uint8_t> payload, int32_t want, int fd,
                            std::span<const uint8_t> content, std::optional<Lines> loop_log) {
    std::optional<peer::DecodedReply> d =
        ask(asked, type, payload, fd, content, std::move(loop_log));
    if (!d) {
        return;
    }
    std::string got = peer::describe_reply(type, *d);
    if (*d->result == want) {
        pass(asked, got);
    } else {
        fail(asked, got, peer::describe_result(type, want));
    }
}

void Session::expect_empty(const std::string &asked, uint32_t type,
                           std::span<const uint8_t> payload) {
    std::optional<peer::DecodedReply> d = ask(asked, type, payload);
    if (d) {
        pass(asked, peer::describe_reply(type, *d));
    }
}

void Session::close_connection(Lines log) {
    // A backend stopped for not answering has no connection left to close.
    if (backend_.stopped()) {
        not_run_++;
        return;
    }
    judgement_.reset();
    expected_log_ = std::move(log);
    int status = backend_.stop();
    std::string got = peer::how_it_ended(backend_, status, TOOL);
    // The step passes only on a normal exit with status 0 when the peer was not killed.
    if (!backend_.peer().killed() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        pass("close the connection", got);
    } else {
        fail("close the connection", got, "exit status 0");
    }
}

void Session::judge(const std::string &asked, const std::string &got, const std::string *want) {
    // Steps are numbered from 1, and the number is taken before the outcome is known.
    const int step = ++steps_;
    // A step may find its own reply sound where the model does not: then
    // the model's reason is what was expected.
    std::string model_want;
    // With no want, the step found its own reply sound; a model verdict other than exact still
    // fails it, with the model's reason as the expectation.
    if (want == nullptr && judgement_ && judgement_->verdict != peer::Verdict::exact) {
        model_want = cat({"what the store's model expects: ", judgement_->why});
        want = &model_want;
    }
    judgement_.reset();
    Lines got_log;
    size_t next = 0;
    bool log_ok = true;
    // Lines are matched in order: a line that matches the next expected pattern consumes it, and
    // any other line is unexpected. With expected {A} and a log of {B, A}, B is unexpected and A
    // matches, so log_ok is false.
    for (std::string &line : peer::split_lines(backend_.new_log())) {
        std::string_view text = peer::message_of(line);
        bool expected =
            next < expected_log_.size() && peer::line_matches(text, expected_log_[next]);
        next += expected ? 1 : 0;
        log_ok = log_ok && expected;
        got_log.push_back(peer::shown_line(text));
        log_.push_back({peer::shown_line(line), step, expected});
    }
    // Expected lines that never came also fail the log.
    log_ok = log_ok && next == expected_log_.size();
    const bool ok = want == nullptr && log_ok;
    (ok ? passed_ : failed_)++;

    if (tap_) {
        if (ok) {
            printf("ok %d - %s -> %s\n", step, tap_text(asked).c_str(), tap_text(got).c_str());
        } else {
            printf("not ok %d - %s\n  ---\n  got: %s\n", step, tap_text(asked).c_str(),
                   yaml_quoted(got).c_str());
            if (want != nullptr) {
                printf("  expected: %s\n", yaml_quoted(*want).c_str());
            }
            if (!log_ok) {
                printf("  log_got: %s\n  log_expected: %s\n", yaml_list(got_log).c_str(),
                       yaml_list(expected_log_).c_str());
            }
            printf("  ...\n");
        }
    } else {
        printf("%3d %-4s  %s -> %s\n", step, ok ? "ok" : "FAIL", asked.c_str(), got.c_str());
        if (want != nullptr) {
            printf("          expected %s\n", want->c_str());
        }
        if (!log_ok) {
            printf("          expected the backend to log %s; it logged %s\n",
                   listed(expected_log_).c_str(), listed(got_log).c_str());
        }
    }
    fflush(stdout);
    // Cleared so that a step which sets no expectations expects no log lines.
    expected_log_.clear();
}

void Session::report_log() const {
    const char *lead = tap_ ? "# " : "";
    printf("%sbackend log (its standard output and error), each line with the step it came with:\n",
           lead);
    for (const LogLine &l : log_) {
        printf("%s  step %-3d %-10s  %s\n", lead, l.step, l.expected ? "expected" : "UNEXPECTED",
               l.text.c_str());
    }
    if (log_.empty()) {
        printf("%s  (nothing)\n", lead);
    }
}

int Session::unexpected_lines() const {
    return static_cast<int>(
        std::count_if(log_.begin(), log_.end(), [](const LogLine &l) { return !l.expected; }));
}

}  // namespace memq_peer
