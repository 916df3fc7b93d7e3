// The dispatch loop, the channel and the real store, fed an arbitrary byte
// stream through a real socketpair, with descriptors of every kind attached
// where the input asks. The loop serves in this process, on this thread,
// stepped by the peer as a loop of its own would run: after each send it
// takes what the socket holds, and it serves every request whose reply the
// peer waits for. Its log goes to a file of its own, and a fatal condition
// writes its line and returns. The peer predicts every reply and every log
// line with a model of the protocol and the store, and checks how the loop
// ended (a channel that closed, or a fatal end), its log line by line, the
// descriptors still waiting at its end, and that nothing stays open once
// it is gone. As root, each session runs under a root directory of its own
// with "tmp" and "temporary", as the real backend does; otherwise opening a
// message fails and the model expects that.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "frame/queue_loop.h"
#include "frame/queue_proto.h"
#include "fuzz_input.h"
#include "log/log.h"
#include "queue_model.h"
#include "store/memq.h"
#include "wiring.h"

namespace {

using namespace fuzzmodel;

// A root with "tmp" and "temporary" for the loop to serve in, when we may;
// otherwise it serves unconfined and cannot make the files that opening a
// message needs.
std::string root_dir;
// The real root, to come back to after each session: libFuzzer, the
// sanitizers and the descriptor count need it between sessions.
int real_root = -1;

// The root directory of one session. The working directory stays where it
// was, so that libFuzzer's relative paths (corpus, artifacts) still work.
class SessionRoot {
  public:
    SessionRoot() {
        if (!root_dir.empty()) {
            FUZZ_CHECK(chroot(root_dir.c_str()) == 0);
        }
    }
    SessionRoot(const SessionRoot &) = delete;
    SessionRoot &operator=(const SessionRoot &) = delete;
    ~SessionRoot() {
        if (!root_dir.empty()) {
            int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            FUZZ_CHECK(cwd != -1 && fchdir(real_root) == 0 && chroot(".") == 0 && fchdir(cwd) == 0);
            close(cwd);
        }
    }
};

// The loop of one session, stepped by the peer.
class Session {
  public:
    explicit Session(int sock) : sock_(sock) {
        FUZZ_CHECK(queue_loop_setup(&loop_, sock, &STORE_HANDLERS, queue_fatal_line_only));
        running_.reset(&loop_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool over() const { return last_ == queue_step::closed || last_ == queue_step::fatal; }
    bool fatal() const { return last_ == queue_step::fatal; }
    int served() const { return served_; }

    void step() {
        last_ = queue_loop_step(running_.get());
        served_ += last_ == queue_step::served ? 1 : 0;
    }

    // Takes in what the socket holds, as a loop blocked in its read would,
    // serving what it completes on the way.
    void take_input() {
        pollfd p{sock_, POLLIN, 0};
        while (!over() && poll(&p, 1, 0) == 1) {
            step();
        }
    }

    // Steps until the loop has answered `count` requests in all, or ended.
    void serve_until(int count) {
        while (!over() && served_ < count) {
            step();
        }
    }

    // Lets the loop end (the peer has stopped sending), and gives how many
    // descriptors it still held waiting; its socket is closed then, as a
    // process that ends closes it.
    size_t finish() {
        while (!over()) {
            step();
        }
        size_t waiting = imsg_fds_waiting(loop_.channel);
        running_.reset();
        close(sock_);
        return waiting;
    }

  private:
    queue_loop loop_{};
    queue_loop_owner running_;
    int sock_;
    queue_step last_ = queue_step::needs_input;
    int served_ = 0;
};

// The descriptors open in this process, in order.
std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    FUZZ_CHECK(d != nullptr);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) {
            fds.push_back(atoi(e->d_name));
        }
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// ---- The peer's side of the socket. ----

// A descriptor of the asked kind holding content where it can hold any;
// the extra descriptor of a pair comes back in second.
int make_fd(FdKind kind, const Bytes &content, int &second) {
    second = -1;
    switch (kind) {
        case FdKind::none:
            return -1;
        case FdKind::regular:
        case FdKind::two: {
            int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            FUZZ_CHECK(fd != -1);
            FUZZ_CHECK(write(fd, content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size()));
            FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
            if (kind == FdKind::two) {
                int p[2];
                FUZZ_CHECK(pipe2(p, O_CLOEXEC) == 0);
                close(p[1]);
                second = p[0];
            }
            return fd;
        }
        case FdKind::pipe: {
            int p[2];
            FUZZ_CHECK(pipe2(p, O_CLOEXEC) == 0);
            FUZZ_CHECK(write(p[1], content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size()));
            close(p[1]);
            return p[0];
        }
        case FdKind::write_only: {
            int fd = open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            FUZZ_CHECK(fd != -1);
            return fd;
        }
        case FdKind::directory: {
            int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            FUZZ_CHECK(fd != -1);
            return fd;
        }
        case FdKind::socket: {
            int sv[2];
            FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
            FUZZ_CHECK(write(sv[0], content.data(), content.size()) ==
                       static_cast<ssize_t>(content.size()));
            close(sv[0]);
            return sv[1];
        }
    }
    return -1;
}

// One send call; false once the child is gone.
bool send_chunk(int sock, const Send &s) {
    int second;
    int fd = make_fd(s.kind, s.content, second);
    int fds[2] = {fd, second};
    size_t nfds = fd == -1 ? 0 : (second == -1 ? 1 : 2);
    // A descriptor travels only with at least one byte.
    bool ok = s.data.empty() || wire::send_once(sock, s.data, std::span<const int>(fds, nfds)) ==
                                    static_cast<ssize_t>(s.data.size());
    for (size_t i = 0; i < nfds; ++i) {
        close(fds[i]);
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    log_open(1);

    // A package build asks, with MEMQ_TEST_UNPRIVILEGED, that the replay
    // leave the host alone even as root.
    const char *unprivileged = getenv("MEMQ_TEST_UNPRIVILEGED");
    if (geteuid() == 0 && (unprivileged == nullptr || *unprivileged == '\0')) {
        // One fixed root, reused by every run, so that runs that end
        // without their exit handlers leave nothing behind; it must be ours
        // and no one else's.
        const std::string root = "/tmp/memq-fuzz-root";
        mkdir(root.c_str(), 0700);
        struct stat sb;
        if (lstat(root.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == 0 &&
            (sb.st_mode & 077) == 0) {
            root_dir = root;
            mkdir((root_dir + "/tmp").c_str(), 01777);
            mkdir((root_dir + "/temporary").c_str(), 0700);
        }
    }

    if (!root_dir.empty()) {
        real_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (real_root == -1) {
            root_dir.clear();
        }
    }
    memq_store_clear();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<int> fds_before = open_fds();
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    int err = memfd_create("loop-fuzz-log", MFD_CLOEXEC);
    FUZZ_CHECK(err != -1);
    log_set_output(err);
    int sock = sv[0];
    const pid_t pid = getpid();

    FuzzInput in(data, size);
    Model model(!root_dir.empty());
    Known known;
    wire::FrameReader replies(sock);
    Bytes stream;  // sent and not yet cut into frames
    std::vector<std::string> want_lines;
    bool ended = false;  // the loop will serve nothing more
    bool want_fatal = false;
    int answered = 0;  // replies the model expects so far
    size_t waiting;
    bool fatal;
    {
        SessionRoot confined;
        Session loop(sv[1]);
        while (!in.empty() && !ended) {
            Send s = next_send(in, known);
            if (!send_chunk(sock, s)) {
                break;
            }
            if (s.kind != FdKind::none && !s.data.empty()) {
                model.receive_fd({s.kind, s.content}, want_lines);
            }
            loop.take_input();
            stream.insert(stream.end(), s.data.begin(), s.data.end());
            // Serve, in the model and in the loop, every frame this send
            // completed, one reply each.
            while (!ended && stream.size() >= wire::HEADER_LEN) {
                wire::Header h;
                std::memcpy(&h, stream.data(), sizeof h);
                if (h.length < wire::HEADER_LEN || h.length > wire::MAX_FRAME) {
                    want_lines.push_back(
                        "warn: queue-api: imsg_get: Numerical result out of range");
                    ended = true;
                    break;
                }
                if (stream.size() < h.length) {
                    break;
                }
                Bytes payload(stream.begin() + wire::HEADER_LEN, stream.begin() + h.length);
                stream.erase(stream.begin(), stream.begin() + h.length);
                Expect e = model.serve(h.type, payload, (h.flags & wire::FLAG_FD) != 0);
                want_lines.insert(want_lines.end(), e.lines.begin(), e.lines.end());
                if (e.fatal) {
                    ended = true;
                    want_fatal = true;
                    break;
                }
                loop.serve_until(++answered);
                std::optional<wire::Frame> r = replies.next();
                if (!r) {
                    std::fprintf(stderr, "no reply to a request of type %u\n", h.type);
                }
                FUZZ_CHECK(r.has_value());
                check_reply(*r, e, pid, model, known);
            }
        }
        if (!ended) {
            want_lines.push_back("warn: queue-api: pipe closed");
        }
        shutdown(sock, SHUT_WR);
        waiting = loop.finish();
        fatal = loop.fatal();
    }
    // Nothing more: no reply that was not asked for, no descriptor left over.
    FUZZ_CHECK(!replies.next().has_value() && errno == 0);
    FUZZ_CHECK(replies.buffered() == 0 && replies.waiting_fds() == 0);
    close(sock);

    log_set_output(STDERR_FILENO);
    FUZZ_CHECK(lseek(err, 0, SEEK_SET) == 0);
    Bytes log = read_fd(err);
    close(err);
    std::string log_text(log.begin(), log.end());
    if (fatal != want_fatal) {
        std::fprintf(stderr, "the loop ended %s, wanted %s; its log:\n%s\n",
                     fatal ? "fatally" : "normally", want_fatal ? "fatally" : "normally",
                     log_text.c_str());
    }
    FUZZ_CHECK(fatal == want_fatal);
    check_log(log_text, pid, want_lines);
    if (!want_fatal && want_lines.back() == "warn: queue-api: pipe closed") {
        // Every descriptor the loop took in is closed, except those still
        // waiting for a request to claim them, and never more than the bound.
        FUZZ_CHECK(model.fds.size() <= MAX_WAITING_FDS);
        FUZZ_CHECK(waiting == model.fds.size());
    }
    // Each input starts from an empty store.
    memq_store_clear();
    // Once the loop is gone nothing it took in or made stays open.
    FUZZ_CHECK(open_fds() == fds_before);
    return 0;
}
