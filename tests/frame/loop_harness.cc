/*
 * Implements LoopRun, the test peer for the dispatch loop, and the helpers its handlers and tests
 * use. Handlers write report lines to a pipe whose write end sits in the file-wide record_fd, read
 * back without blocking by records(). An in-process loop is set up here and driven by step() and
 * serve(); a forked one runs queue_api_run() in a child with the loop's socket as descriptor 0 and
 * the log pipe as descriptor 2. wait_exit() hangs up, lets the loop end, collects its log and
 * closes the shared descriptors; the destructor calls it when nothing has, and the file-wide state
 * means only one LoopRun may exist at a time.
 */
#include "frame/loop_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/own_end.h"
#include "log/log.h"

namespace looptest {

namespace {

// Where the loop's handlers write their reports (-1 when no loop runs).
int record_fd = -1;

// The descriptor directory of the process the loop serves in, opened
// before any change of root so that it can still be listed from inside
// one.
int proc_fd_dir = -1;

// Everything written to fd from its start.
std::string contents_of(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // pread at the count read so far leaves the file offset alone, so this works while the
        // loop still writes the log.
        ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<peer::Reply> recv_reply(int sock) {
    peer::Reply r;
    std::vector<int> fds;
    uint8_t head[wire::HEADER_LEN];
    // recv_exact returns the bytes received; 0 means the stream ended before a single byte.
    size_t got = wire::recv_exact(sock, head, fds);
    bool arrived = got != 0;
    if (got != 0 && got < sizeof head) {
        ADD_FAILURE() << "reply header cut short after " << got << " bytes";
        arrived = false;
    } else if (arrived) {
        r.header = wire::header_of(head);
        // The length counts the header, so a value below HEADER_LEN is impossible and no payload
        // is read.
        if (r.header.length < wire::HEADER_LEN) {
            ADD_FAILURE() << "reply length " << r.header.length;
        } else {
            r.payload.resize(r.header.length - wire::HEADER_LEN);
            if (wire::recv_exact(sock, r.payload, fds) != r.payload.size()) {
                ADD_FAILURE() << "reply payload cut short";
            }
        }
    }
    // Descriptors from both reads are settled before the no-reply return.
    for (int fd : fds) {
        if (!r.fd.valid()) {
            r.fd.reset(fd);
        } else {
            close(fd);
        }
    }
    if (!arrived) {
        return std::nullopt;
    }
    return r;
}

bool send_bytes(int sock, std::span<const uint8_t> data, int fd) {
    return fd == -1 ? wire::send_all(sock, data) : wire::send_all(sock, data, std::array{fd});
}

void record(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    // n is the untruncated length: a 600-character report gives len 510, so the newline goes at
    // index 510 and 511 bytes are written.
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
    line[len] = '\n';
    // Each line goes out in one write, so lines from the loop never interleave and a short write
    // counts as failure.
    if (write(record_fd, line, len + 1) != static_cast<ssize_t>(len + 1)) {
        ADD_FAILURE() << "a record could not be written";
    }
}

void record_open_fds() {
    // fdopendir owns the descriptor it gets and closedir closes it, so a duplicate keeps
    // proc_fd_dir open for later calls.
    int dup_fd = dup(proc_fd_dir);
    DIR *d = dup_fd == -1 ? nullptr : fdopendir(dup_fd);
    if (d == nullptr) {
        record("fds unreadable");
        return;
    }
    // The duplicate shares the offset left at the end by any earlier listing.
    rewinddir(d);
    std::vector<int> fds;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        // Skips "." and ".." and the duplicate itself, which shows in its own listing.
        if (e->d_name[0] != '.' && fd != dup_fd) {
            fds.push_back(fd);
        }
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    std::string line = "fds";
    for (int fd : fds) {
        line += ' ';
        line += std::to_string(fd);
    }
    record("%s", line.c_str());
}

LoopRun::LoopRun(const queue_handler_table &handlers, const std::function<void()> &setup,
                 Where where)
    : where_(where), handlers_(handlers) {
    // err starts at -1 so that the check below also catches a failed memfd or pipe.
    int sv[2], rec[2], err[2] = {-1, -1};
    if (where_ == in_process) {
        err[0] = memfd_create("loop-log", MFD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        err[0] = -1;
    }
    if (err[0] == -1 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 ||
        pipe2(rec, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the loop's channels";
        // Marked done so the destructor does not try to wait on a loop that never started.
        done_ = true;
        return;
    }
    sock_ = sv[0];
    loop_sock_ = sv[1];
    err_ = err[0];
    rec_ = rec[0];
    record_fd = rec[1];
    // Non-blocking so records() stops at an empty pipe instead of waiting.
    fcntl(rec_, F_SETFL, O_NONBLOCK);
    // Opened before setup, which may change the root.
    proc_fd_dir_ = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    proc_fd_dir = proc_fd_dir_;
    if (where_ == forked) {
        start_child(setup, err[1]);
        return;
    }
    pid_ = getpid();
    log_open(1);
    log_set_output(err_);
    if (setup) {
        setup();
    }
    // On failure running_ stays empty, so step() keeps returning closed.
    if (!queue_loop_setup(&loop_, loop_sock_, &handlers_, queue_fatal_line_only)) {
        ADD_FAILURE() << "cannot set up the loop";
        last_ = queue_step::closed;
        return;
    }
    running_.reset(&loop_);
}

void LoopRun::start_child(const std::function<void()> &setup, int err_end) {
    // Flushed so stdio buffers are not written twice, once by each process.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(loop_sock_, STDIN_FILENO);
        dup2(err_end, STDERR_FILENO);
        close(loop_sock_);
        close(err_end);
        // The child drops the test's ends, so only the test's hang-up ends the loop's stream.
        close(sock_);
        close(rec_);
        close(err_);
        log_open(1);
        queue_api_clear_root_dir();
        queue_api_run_as(nullptr);
        queue_handlers = handlers_;
        if (setup) {
            setup();
        }
        // The child exits 0 only when queue_api_run returns 1.
        _exit(queue_api_run() == 1 ? 0 : 3);
    }
    // The parent drops its copies so the log pipe reaches end of file once the child exits.
    close(loop_sock_);
    loop_sock_ = -1;
    close(err_end);
}

LoopRun::~LoopRun() {
    if (!done_) {
        wait_exit();
    }
    for (int fd : {rec_, err_, loop_sock_}) {
        if (fd != -1) {
            close(fd);
        }
    }
}

queue_step LoopRun::step() {
    if (!running_) {
        return last_;
    }
    last_ = queue_loop_step(running_.get());
    if (last_ == queue_step::closed || last_ == queue_step::fatal) {
        // As at the end of a process, the peer sees the stream end.
        running_.reset();
        close(loop_sock_);
        loop_sock_ = -1;
    }
    return last_;
}

queue_step LoopRun::serve() {
    if (where_ == forked) {
        return queue_step::served;
    }
    queue_step s;
    // Steps until the loop has done more than wait for input.
    do {
        s = step();
    } while (s == queue_step::needs_input);
    return s;
}

void LoopRun::send(uint32_t type, const Bytes &payload, int fd) {
    ASSERT_TRUE(send_bytes(sock_, wire::frame(type, payload, fd != -1 ? wire::FLAG_FD : 0), fd));
}

std::optional<peer::Reply> LoopRun::reply() {
    serve();
    return recv_reply(sock_);
}

std::optional<peer::Reply> LoopRun::request(uint32_t type, const Bytes &payload, int fd) {
    send(type, payload, fd);
    return reply();
}

std::vector<std::string> LoopRun::records() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(rec_, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Only complete lines are returned; record() always ends its lines with a newline.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

void LoopRun::hang_up() {
    if (sock_ != -1) {
        close(sock_);
        sock_ = -1;
    }
}

testutil::ChildResult LoopRun::wait_exit() {
    testutil::ChildResult e;
    hang_up();
    if (where_ == in_process) {
        // With the peer gone, the steps lead to the end of the loop.
        while (running_) {
            step();
        }
        // The log is pointed back at stderr before the file is read, so nothing more goes there.
        log_set_output(STDERR_FILENO);
        e.err = contents_of(err_);
    } else {
        e.pid = pid_;
        // Read to end of file first, then waited for, so a full pipe cannot stall the child.
        e.err = testutil::read_all(err_);
        waitpid(pid_, &e.status, 0);
        // Where the kernel cannot say which socket is the peer's end, a
        // forked loop says so first; what the tests compare comes after.
        std::string notice = testutil::own_end_line(line_prefix());
        // The notice is removed only when it is the very first line.
        if (!notice.empty() && e.err.rfind(notice, 0) == 0) {
            e.err.erase(0, notice.size());
        }
    }
    // Closing the write end here ends the records pipe for this run.
    close(record_fd);
    record_fd = -1;
    close(proc_fd_dir_);
    proc_fd_dir_ = proc_fd_dir = -1;
    done_ = true;
    return e;
}

std::string LoopRun::log_so_far() const {
    // A forked loop's log is a pipe read only by wait_exit, so nothing is given here.
    return where_ == in_process && err_ != -1 ? contents_of(err_) : std::string();
}

std::string LoopRun::line_prefix() const {
    return testutil::log_prefix(pid_);
}

}  // namespace looptest
