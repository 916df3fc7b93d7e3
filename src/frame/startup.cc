#include "frame/startup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int startup_fill_std_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // With every lower descriptor open, the new one lands on fd itself.
        if (open("/dev/null", O_RDWR) == -1) {
            return -1;
        }
    }
    return 0;
}

const char *startup_channel_problem(int fd) {
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return errno == EBADF ? "closed" : "a descriptor fstat() cannot examine";
    }
    switch (st.st_mode & S_IFMT) {
        case S_IFSOCK:
            break;
        case S_IFCHR:
            if (isatty(fd) == 1) {
                return "a terminal";
            }
            return st.st_rdev == makedev(1, 3) ? "/dev/null" : "a character device";
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a pipe or FIFO";
        case S_IFBLK:
            return "a block device";
        default:
            return "neither a socket nor a file";
    }
    int domain = 0, type = 0, listening = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == -1 || domain != AF_UNIX) {
        return "a socket that is not a local one";
    }
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == -1 || type != SOCK_STREAM) {
        return "a local socket that is not a stream socket";
    }
    len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
        return "a listening socket";
    }
    // A socket whose peer has closed already keeps its peer's address, and
    // is served: the backend then sees the channel end at its first read.
    sockaddr_storage peer;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == -1) {
        return "a local stream socket that is not connected";
    }
    return nullptr;
}

void startup_close_inherited() {
    constexpr int FIRST = STDERR_FILENO + 1;
    if (close_range(FIRST, ~0u, 0) == 0) {
        return;
    }
    // Kernels before 5.9 lack close_range(). /proc names exactly what is
    // open; without it, every possible descriptor is tried.
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd >= FIRST && fd != own) {
                close(fd);
            }
        }
        closedir(d);
        return;
    }
    rlimit lim;
    rlim_t end = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    for (rlim_t fd = FIRST; fd < end; fd++) {
        close(static_cast<int>(fd));
    }
}
