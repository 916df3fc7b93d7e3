#include "frame/content.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "frame/ids.h"
#include "log/log.h"

namespace {

// What waiting for content found.
enum class content_wait {
    readable,   // the content has bytes or its end to give, or a read will say why not
    peer_gone,  // the peer has closed the channel
};

// Sleeps until the content can be read or the peer has hung up the
// channel; a peer that only shut its writing side down may still read the
// reply, and is waited for. A wait that fails is left to the read.
content_wait wait_for_content(int content_fd, int channel_fd) {
    pollfd watch[2] = {{content_fd, POLLIN, 0}, {channel_fd, 0, 0}};
    for (;;) {
        if (poll(watch, 2, -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            return content_wait::readable;
        }
        if ((watch[1].revents & (POLLHUP | POLLERR)) != 0) {
            return content_wait::peer_gone;
        }
        if (watch[0].revents != 0) {
            return content_wait::readable;
        }
    }
}

// Writes all of len bytes to fd; false with errno set when it could not.
bool write_all(int fd, const uint8_t *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n == -1) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

content_copy::~content_copy() {
    content_.reset();
    file_.reset();
    if (path_[0] != '\0' && unlink(path_) == -1) {
        log_warning_errno("warn: queue-api: unlink: \"%s\"", path_);
    }
}

content_in content_copy::fill(int content_fd, int channel_fd, std::span<uint8_t> block) {
    content_.reset(content_fd);
    // The name is kept only once it names a file, so that a failed mkstemp
    // leaves nothing for the destructor to remove.
    char path[sizeof PATTERN];
    memcpy(path, PATTERN, sizeof path);
    file_.reset(mkstemp(path));
    if (!file_.valid()) {
        log_warning_errno("warn: queue-api: mkstemp");
        return content_in::no_file;
    }
    memcpy(path_, path, sizeof path);

    // A descriptor that cannot be read as a stream is as good as none.
    int content = content_.get();
    int flags = content != -1 ? fcntl(content, F_GETFL) : -1;
    if (flags == -1 || (flags & O_ACCMODE) == O_WRONLY) {
        return content_in::no_file;
    }
    // A read of a regular file never waits. Any other content may wait for
    // a writer for as long as it likes, and while it does, the channel is
    // watched too. A descriptor in non-blocking mode is read as it is.
    struct stat st;
    bool known = fstat(content, &st) == 0;
    bool may_wait = (flags & O_NONBLOCK) == 0 && !(known && S_ISREG(st.st_mode));
    // A socket is asked only for what it holds, and waited for only when
    // it holds nothing: a read could otherwise wait for a low-water mark
    // that poll() does not heed. One that cannot carry content (listening,
    // never connected) says so at the first receive.
    bool is_socket = known && S_ISSOCK(st.st_mode);

    uint64_t room = file_size_limit();
    for (;;) {
        if (may_wait && !is_socket &&
            wait_for_content(content, channel_fd) == content_wait::peer_gone) {
            return content_in::peer_gone;
        }
        ssize_t got = is_socket ? recv(content, block.data(), block.size(), MSG_DONTWAIT)
                                : read(content, block.data(), block.size());
        if (got == -1 && errno == EINTR) {
            continue;
        }
        // A socket that holds nothing just now, or a descriptor whose
        // writer made it non-blocking during the copy, is waited for.
        if (got == -1 && may_wait && errno == EAGAIN) {
            if (wait_for_content(content, channel_fd) == content_wait::peer_gone) {
                return content_in::peer_gone;
            }
            continue;
        }
        if (got == -1) {
            log_warning_errno("warn: queue-api: content copy");
            return content_in::incomplete;
        }
        if (got == 0) {
            return content_in::copied;
        }
        if (static_cast<uint64_t>(got) > room) {
            errno = EFBIG;
            log_warning_errno("warn: queue-api: content copy");
            return content_in::incomplete;
        }
        room -= static_cast<uint64_t>(got);
        if (!write_all(file_.get(), block.data(), static_cast<size_t>(got))) {
            log_warning_errno("warn: queue-api: content copy");
            return content_in::incomplete;
        }
    }
}

int content_copy_out(std::span<const uint8_t> bytes) {
    unique_fd fd(mktmpfile());
    if (fd.get() == -1) {
        log_warning_errno("warn: mktmpfile");
        return -1;
    }
    // The content is written through a second descriptor so that closing
    // the stream leaves the one we hand out open.
    unique_fd copy(dup(fd.get()));
    if (copy.get() == -1) {
        log_warning_errno("warn: dup");
        return -1;
    }
    unique_file f(fdopen(copy.get(), "w"));
    if (!f) {
        log_warning_errno("warn: fdopen");
        return -1;
    }
    copy.release();
    // Unbuffered, every byte that fails to reach the file shows in the
    // write's count; a buffered tail could only fail in the close, after
    // the content had been taken for written.
    setvbuf(f.get(), nullptr, _IONBF, 0);
    if (bytes.size() > file_size_limit()) {
        errno = EFBIG;
        log_warning_errno("warn: write");
        return -1;
    }
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        log_warning_errno("warn: write");
        return -1;
    }
    f.reset();
    // Handed out at its end, the file would read as empty although the
    // reply says the open succeeded.
    if (lseek(fd.get(), 0, SEEK_SET) == -1) {
        log_warning_errno("warn: lseek");
        return -1;
    }
    return fd.release();
}

uint64_t file_size_limit() {
    rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) == -1 || rl.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return rl.rlim_cur;
}
