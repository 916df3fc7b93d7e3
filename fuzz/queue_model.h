// The queue protocol and the in-memory store as the fuzz targets model
// them: the input's bytes become requests, and the peer toolkit's model of
// the loop and the store (peer/judge.h) predicts every reply, every log line
// and every content they must bring. What is the fuzzers' own lives here:
// how the input's bytes become sends and descriptors, and the checks that
// end a run at the first difference.
//
// Log lines are matched in full, or by their start where the expected
// text ends in '*' (an error text the model cannot know).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "frame/queue_proto.h"
#include "fuzz_input.h"
#include "peer/backend.h"
#include "peer/judge.h"
#include "peer/model.h"
#include "peer/wire.h"

namespace fuzzmodel {

// The loop fuzzer names the toolkit's byte type so; it is no other type.
using peer::MAX_WAITING_FDS;
using wire::Bytes;

// ---- The input: a sequence of sends. ----

enum class FdKind { none, regular, pipe, write_only, directory, socket, two };

struct Send {
    Bytes data;
    FdKind kind = FdKind::none;
    Bytes content;  // what a readable descriptor holds
};

struct Known {
    std::vector<uint32_t> msgids;
    std::vector<uint64_t> evpids;
};

// A descriptor of a send as the loop's content copy finds it.
struct QueuedFd {
    FdKind kind;
    Bytes content;
};

// ---- The model: the toolkit's, fed the fuzzers' descriptors. ----

// What the backend must do with one frame.
using Expect = peer::LoopExpect;

class Model : public peer::LoopModel {
  public:
    // Whether the backend can make the files that opening a message needs.
    explicit Model(bool opens_work) : peer::LoopModel(opens_work) {}

    using peer::LoopModel::receive_fd;
    // A descriptor of this kind arrives; beyond the bound the oldest waiting
    // one goes, with a line.
    void receive_fd(const QueuedFd &fd, std::vector<std::string> &lines) {
        receive_fd(passed(fd), lines);
    }

    // As the loop's content copy sees each kind: one not readable as a
    // stream gives no copy, a directory a read error, any other its content.
    static peer::PassedFd passed(const QueuedFd &fd) {
        peer::PassedFd p;
        p.kind = fd.kind == FdKind::write_only  ? peer::PassedFd::Kind::unreadable
                 : fd.kind == FdKind::directory ? peer::PassedFd::Kind::directory
                                                : peer::PassedFd::Kind::readable;
        p.content = fd.content;
        return p;
    }
};

// Everything from fd's offset to its end.
Bytes read_fd(int fd);

// ---- Decoding the fuzzer's bytes. ----

// The content a readable descriptor holds: a few bytes of the input, or a
// pattern large enough to cross the loop's 8192-byte blocks.
Bytes content_from(FuzzInput &in);

// Builds the next send. Framed sends are whole requests with a true header,
// unless the input asks for a false length; raw sends are bytes as they
// come, which may cut frames anywhere.
Send next_send(FuzzInput &in, const Known &known);

// ---- Checking the backend's stderr and replies. ----

// Every line of log, in order, against want; each line starts with the
// logging process's "NAME[PID]: ".
void check_log(const std::string &log, pid_t pid, const std::vector<std::string> &want);

// A reply against what the model expected of it, from process pid; the new
// ids it brings join the ids the input may name.
void check_reply(const wire::Frame &r, const Expect &e, pid_t pid, Model &model, Known &known);

}  // namespace fuzzmodel
