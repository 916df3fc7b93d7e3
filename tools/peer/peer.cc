#include "peer/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern char **environ;

namespace peer {

Peer::~Peer() {
    finish();
}

bool Peer::start(const std::string &path, const std::vector<std::string> &args, int err_fd,
                 char *const *envp, int out_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    unique_fd ours(sv[0]);
    unique_fd theirs(sv[1]);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    // dup2 onto the standard descriptors clears their close-on-exec flag;
    // every other descriptor of ours stays behind.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    }
    // The server hands over nothing but the socket and the standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(),
                         envp != nullptr ? envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    pid_ = pid;
    killed_ = false;
    waiting_in_.clear();
    sock_ = std::move(ours);
    reader_.emplace(sock_.get());
    apply_send_limit();
    return true;
}

void Peer::set_wait_limit(int ms) {
    wait_limit_ms_ = ms;
    apply_send_limit();
}

void Peer::apply_send_limit() {
    if (!sock_.valid()) {
        return;
    }
    // A backend that reads nothing fills the socket, and a send would then
    // wait as long as a reply can; zero is no limit.
    timeval limit{};
    if (wait_limit_ms_ > 0) {
        limit.tv_sec = wait_limit_ms_ / 1000;
        limit.tv_usec = (wait_limit_ms_ % 1000) * 1000;
    }
    setsockopt(sock_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool Peer::queue(uint32_t type, std::span<const uint8_t> payload, int fd) {
    int copy = -1;
    if (fd >= 0) {
        copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy == -1) {
            return false;
        }
    }
    return queue_owned(type, payload, copy);
}

bool Peer::queue_owned(uint32_t type, std::span<const uint8_t> payload, int fd) {
    unique_fd owned(fd);
    if (!sock_.valid()) {
        errno = ENOTCONN;
        return false;
    }
    if (payload.size() > wire::MAX_PAYLOAD) {
        errno = ERANGE;
        return false;
    }
    queued_.push_back(
        {wire::frame(type, payload, owned.valid() ? wire::FLAG_FD : 0), std::move(owned)});
    return true;
}

bool Peer::flush() {
    if (!sock_.valid()) {
        errno = ENOTCONN;
        return false;
    }
    // Requests go out together up to and including one that carries a
    // descriptor, which travels with that call.
    wire::Bytes batch;
    bool ok = true;
    for (Queued &q : queued_) {
        batch.insert(batch.end(), q.frame.begin(), q.frame.end());
        if (q.fd.valid()) {
            int fd = q.fd.get();
            ok = ok && wire::send_all(sock_.get(), batch, std::span(&fd, 1));
            batch.clear();
        }
    }
    ok = ok && (batch.empty() || wire::send_all(sock_.get(), batch));
    if (!ok && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno = ETIMEDOUT;
    }
    queued_.clear();
    return ok;
}

bool Peer::receive(Reply &out) {
    if (!sock_.valid()) {
        errno = receive_errno_ = ENOTCONN;
        return false;
    }
    std::optional<wire::Frame> f = reader_->next(wait_limit_ms_);
    if (!f) {
        receive_errno_ = errno;
        return false;
    }
    out = std::move(*f);
    return true;
}

std::string Peer::no_reply_reason() const {
    if (receive_errno_ == 0) {
        return "the backend closed the connection";
    }
    if (receive_errno_ == ECONNRESET) {
        return "the backend closed the connection before it read all that was sent";
    }
    if (receive_errno_ == EPROTO && reader_) {
        return cat({"what came is no frame: ", reader_->problem(), "; it starts ",
                    quoted(reader_->buffered_bytes(), wire::HEADER_LEN)});
    }
    return strerror(receive_errno_);
}

std::optional<Reply> Peer::call(uint32_t type, std::span<const uint8_t> payload, int fd) {
    if (!send(type, payload, fd)) {
        return std::nullopt;
    }
    Reply r;
    if (!receive(r)) {
        return std::nullopt;
    }
    return r;
}

namespace {

// Waits up to limit_ms for the child to end (for ever when negative): true
// with its wait status once reaped, false while it still runs.
bool reaped_within(pid_t pid, int limit_ms, int &status) {
    if (limit_ms < 0) {
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        return true;
    }
    // A backend whose socket has closed usually ends within a millisecond
    // or two, so the first looks come soon and later ones further apart.
    long pause_ns = 100000;
    long waited_ns = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got == -1 && errno != EINTR)) {
            return true;
        }
        if (waited_ns >= static_cast<long>(limit_ms) * 1000000) {
            return false;
        }
        timespec pause{0, std::min(pause_ns, static_cast<long>(limit_ms) * 1000000 - waited_ns)};
        nanosleep(&pause, nullptr);
        waited_ns += pause.tv_nsec;
        pause_ns = std::min(pause_ns * 2, 20000000L);
    }
}

}  // namespace

int Peer::finish() {
    drop_connection();
    return reap_or_kill(wait_limit_ms_);
}

int Peer::finish_now() {
    // Where the backend waits is read, and it is killed, while the socket is
    // still open: closing it wakes a backend blocked in reading it, which
    // /proc would then show running, or which might even end on its own.
    int status = reap_or_kill(0);
    drop_connection();
    return status;
}

int Peer::reap_or_kill(int limit_ms) {
    int status = -1;
    killed_ = false;
    waiting_in_.clear();
    if (pid_ >= 0 && !reaped_within(pid_, limit_ms, status)) {
        waiting_in_ = proc_waiting_in(pid_);
        killed_ = true;
        kill(pid_, SIGKILL);
        reaped_within(pid_, -1, status);
    }
    pid_ = -1;
    return status;
}

void Peer::drop_connection() {
    queued_.clear();
    reader_.reset();
    sock_.reset();
}

std::optional<int> wait_ms_of(std::string_view t) {
    // strtod would take hex, exponents, "inf" and blanks; a person means
    // digits with at most one point.
    if (t.empty() || t.find_first_not_of("0123456789.") != std::string_view::npos ||
        t.find('.') != t.rfind('.') || t == ".") {
        return std::nullopt;
    }
    double seconds = strtod(std::string(t).c_str(), nullptr);
    // The limit goes to poll() in milliseconds; a day is more than anyone
    // waits for a reply.
    if (seconds * 1000 < 1 || seconds > 86400) {
        return std::nullopt;
    }
    return static_cast<int>(seconds * 1000 + 0.5);
}

std::string seconds_text(int ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", ms / 1000.0);
    return buf;
}

}  // namespace peer
