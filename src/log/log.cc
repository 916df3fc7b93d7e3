#include "log/log.h"

#include <bsd/string.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "util/unique.h"

namespace {

int log_foreground;
int log_verbose;
// Where foreground lines go: standard error unless the caller says.
int log_fd = STDERR_FILENO;
char fatal_message[1024];

// glibc derives this from argv[0] before main runs: the last path component,
// or "" when the process was started without any argument.
const char *program_name() {
    return program_invocation_short_name;
}

// Gives errno back as it was found when it goes, whatever the calls in
// between did to it.
class errno_kept {
  public:
    errno_kept() : saved_(errno) {}
    errno_kept(const errno_kept &) = delete;
    errno_kept &operator=(const errno_kept &) = delete;
    ~errno_kept() { errno = saved_; }

  private:
    int saved_;
};

// While one lives, a write that would raise SIGPIPE (a reader that has
// gone) or SIGXFSZ (a file past the size limit) fails with EPIPE or EFBIG
// instead of ending the process: the two signals are held, and one the
// write raised is taken back before they are let through again. Whoever
// owns standard error may break it; the line is lost, the process is not.
// No disposition changes, and a signal held before is left as it was.
class log_signals_held {
  public:
    log_signals_held() {
        sigemptyset(&held_);
        sigaddset(&held_, SIGPIPE);
        sigaddset(&held_, SIGXFSZ);
        sigprocmask(SIG_BLOCK, &held_, &before_);
    }
    log_signals_held(const log_signals_held &) = delete;
    log_signals_held &operator=(const log_signals_held &) = delete;
    ~log_signals_held() {
        sigset_t pending, raised;
        sigemptyset(&raised);
        if (sigpending(&pending) == 0) {
            for (int sig : {SIGPIPE, SIGXFSZ}) {
                if (sigismember(&pending, sig) == 1 && sigismember(&before_, sig) == 0) {
                    sigaddset(&raised, sig);
                }
            }
        }
        if (sigisemptyset(&raised) == 0) {
            timespec now{};
            while (sigtimedwait(&raised, nullptr, &now) > 0) {
            }
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

  private:
    sigset_t held_;
    sigset_t before_;
};

// How a line reaches the log descriptor without waiting for whoever reads
// it. The descriptor is shared with the launcher, so its flags stay as they
// are: a socket takes a send that never waits, a pipe, FIFO or terminal is
// asked for room first, and a regular file never waits for a reader.
enum class log_sink {
    file,
    socket,
    stream,
};

log_sink sink_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return log_sink::stream;
    }
    if (S_ISSOCK(st.st_mode)) {
        return log_sink::socket;
    }
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? log_sink::file : log_sink::stream;
}

log_sink log_kind = log_sink::stream;

// Lines the log could not take since it last took one.
unsigned long lines_lost;

// Whether the log can take a write of up to PIPE_BUF bytes now: a pipe that
// has room for one such write takes it whole, and poll() says so without
// waiting.
bool has_room() {
    pollfd p{log_fd, POLLOUT, 0};
    for (;;) {
        int n = poll(&p, 1, 0);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        return n == 1 && (p.revents & POLLOUT) != 0;
    }
}

// Writes the whole of len bytes unless the log cannot take them now; false
// when any of them did not go. A line longer than PIPE_BUF goes in pieces
// and may be cut where the log fills; the lines of this program are far
// shorter. `room_known` says that the log was just found to have room for
// one piece, which the first piece then takes without asking again.
bool write_out(const char *text, size_t len, bool &room_known) {
    while (len > 0) {
        size_t piece = log_kind == log_sink::socket ? len : std::min<size_t>(len, PIPE_BUF);
        if (log_kind == log_sink::stream && !std::exchange(room_known, false) && !has_room()) {
            return false;
        }
        ssize_t n = log_kind == log_sink::socket
                        ? send(log_fd, text, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(log_fd, text, piece);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Room for a whole line of this program, built without allocating: the
// longest carries a path of at most 1023 bytes.
constexpr size_t LINE_ROOM = PIPE_BUF;

// Builds "NAME[PID]: MESSAGE\n" into room and returns its length, or -1
// when the message cannot be formatted. A length above room's size means
// that the line did not fit and room holds nothing useful.
long build_line(std::span<char> room, const char *fmt, va_list ap) {
    char prefix[64];
    int prefix_len = snprintf(prefix, sizeof prefix, "[%u]: ", static_cast<unsigned>(getpid()));
    const char *name = program_name();
    size_t name_len = strlen(name);
    size_t head = name_len + static_cast<size_t>(prefix_len);
    va_list format;
    va_copy(format, ap);
    int message_len = head < room.size()
                          ? vsnprintf(room.data() + head, room.size() - head, fmt, format)
                          : vsnprintf(nullptr, 0, fmt, format);
    va_end(format);
    if (message_len < 0) {
        return -1;
    }
    size_t line_len = head + static_cast<size_t>(message_len) + 1;
    if (line_len <= room.size()) {
        memcpy(room.data(), name, name_len);
        memcpy(room.data() + name_len, prefix, static_cast<size_t>(prefix_len));
        room[line_len - 1] = '\n';
    }
    return static_cast<long>(line_len);
}

long build_line_of(std::span<char> room, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
long build_line_of(std::span<char> room, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    long n = build_line(room, fmt, ap);
    va_end(ap);
    return n;
}

// Before the next line goes, the count of those lost since the log last
// took one, so that a reader sees where lines are missing. True when
// nothing was lost or the count went out.
bool tell_lost(bool &room_known) {
    if (lines_lost == 0) {
        return true;
    }
    char notice[LINE_ROOM];
    long n = build_line_of(notice, "warn: log: lines lost while the log could not take them: %lu",
                           lines_lost);
    if (n < 0 || static_cast<size_t>(n) > sizeof notice ||
        !write_out(notice, static_cast<size_t>(n), room_known)) {
        return false;
    }
    lines_lost = 0;
    return true;
}

// Writes the line in one piece, so that lines from several processes
// sharing the log never interleave. A line of this program is built on the
// stack, a longer one in memory from the allocator. A line the log cannot
// take now is counted and dropped.
void write_line(const char *fmt, va_list ap) {
    errno_kept kept;
    // A full pipe or terminal is found out first, so that while the log is
    // stalled a line costs that one call.
    bool room_known = log_kind == log_sink::stream;
    if (room_known && !has_room()) {
        lines_lost++;
        return;
    }
    // A socket's send raises no SIGPIPE; a pipe or a file may.
    std::optional<log_signals_held> quiet;
    if (log_kind != log_sink::socket) {
        quiet.emplace();
    }

    char room[LINE_ROOM];
    long line_len = build_line(room, fmt, ap);
    if (line_len < 0) {
        return;
    }
    const char *line = room;
    unique_malloc<char> bigger;
    if (static_cast<size_t>(line_len) > sizeof room) {
        bigger.reset(static_cast<char *>(malloc(static_cast<size_t>(line_len) + 1)));
        line = bigger.get();
        if (bigger) {
            build_line({bigger.get(), static_cast<size_t>(line_len) + 1}, fmt, ap);
        }
    }
    if (!tell_lost(room_known)) {
        lines_lost++;
        return;
    }
    if (line != nullptr) {
        if (!write_out(line, static_cast<size_t>(line_len), room_known)) {
            lines_lost++;
        }
        return;
    }
    // Without memory for a long line, the message is formatted straight
    // onto the descriptor in three pieces, which only a file takes without
    // ever waiting for a reader; anywhere else the line is lost.
    if (log_kind != log_sink::file) {
        lines_lost++;
        return;
    }
    const char *name = program_name();
    char prefix[64];
    int prefix_len = snprintf(prefix, sizeof prefix, "[%u]: ", static_cast<unsigned>(getpid()));
    write_out(name, strlen(name), room_known);
    write_out(prefix, static_cast<size_t>(prefix_len), room_known);
    va_list format;
    va_copy(format, ap);
    vdprintf(log_fd, fmt, format);
    va_end(format);
    write_out("\n", 1, room_known);
}

}  // namespace

void log_open(int foreground) {
    log_foreground = foreground;
    if (foreground == 0) {
        openlog(program_name(), LOG_PID | LOG_NDELAY, LOG_MAIL);
    }
    log_kind = sink_of(log_fd);
    tzset();
}

void log_set_output(int fd) {
    log_fd = fd;
    log_kind = sink_of(fd);
    lines_lost = 0;
}

void log_set_verbose(int mask) {
    log_verbose = mask;
}

void log_vwrite(int priority, const char *fmt, va_list ap) {
    if (log_foreground == 0) {
        errno_kept kept;
        log_signals_held quiet;
        vsyslog(priority, fmt, ap);
        return;
    }
    write_line(fmt, ap);
}

void log_write(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(priority, fmt, ap);
    va_end(ap);
}

void log_warning(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(LOG_CRIT, fmt, ap);
    va_end(ap);
}

void log_warning_errno(const char *fmt, ...) {
    if (fmt == nullptr) {
        log_write(LOG_CRIT, "%s", strerror(errno));
        return;
    }
    // Taken before formatting, which may itself change errno.
    const char *error_text = strerror(errno);

    // The message is formatted on its own and joined as data: splicing the
    // error text into the format would let a '%' in it act as a conversion.
    // A message of this program fits on the stack; a longer one is made in
    // memory from the allocator.
    char room[LINE_ROOM];
    va_list ap;
    va_start(ap, fmt);
    int formatted = vsnprintf(room, sizeof room, fmt, ap);
    va_end(ap);
    if (formatted >= 0 && static_cast<size_t>(formatted) < sizeof room) {
        log_write(LOG_CRIT, "%s: %s", room, error_text);
        return;
    }
    char *message = nullptr;
    va_start(ap, fmt);
    formatted = vasprintf(&message, fmt, ap);
    va_end(ap);
    if (formatted >= 0) {
        log_write(LOG_CRIT, "%s: %s", message, error_text);
        free(message);
        return;
    }

    // Without memory to join them, the message and the error text go out
    // as two lines. The text is the one read on entry: errno now holds the
    // failed formatting's own error, which is not the one being reported.
    va_start(ap, fmt);
    log_vwrite(LOG_CRIT, fmt, ap);
    va_end(ap);
    log_write(LOG_CRIT, "%s", error_text);
}

void log_note(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(LOG_INFO, fmt, ap);
    va_end(ap);
}

void log_detail(const char *fmt, ...) {
    if ((log_verbose & 1) == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

void log_trace(int mask, const char *fmt, ...) {
    if ((mask & log_verbose) == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(LOG_DEBUG, fmt, ap);
    va_end(ap);
}

void log_vfatal(const char *fmt, va_list ap) {
    int saved_errno = errno;
    if (fmt != nullptr) {
        vsnprintf(fatal_message, sizeof fatal_message, fmt, ap);
        if (saved_errno != 0) {
            strlcat(fatal_message, ": ", sizeof fatal_message);
            strlcat(fatal_message, strerror(saved_errno), sizeof fatal_message);
        }
    } else {
        strlcpy(fatal_message, strerror(saved_errno), sizeof fatal_message);
    }
    log_write(LOG_CRIT, "fatal: %s", fatal_message);
}

void die_errno(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vfatal(fmt, ap);
    va_end(ap);
    exit(1);
}

void die(const char *fmt, ...) {
    errno = 0;
    va_list ap;
    va_start(ap, fmt);
    log_vfatal(fmt, ap);
    va_end(ap);
    exit(1);
}
