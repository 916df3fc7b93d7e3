#include "frame/queue_api.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/ids.h"
#include "frame/queue_loop.h"
#include "frame/sandbox.h"
#include "log/log.h"

queue_handler_table queue_handlers;

namespace {
const char *root_dir = "/var/spool/mavid";
const char *run_as_user = "_mavidq";
}  // namespace

void queue_api_set_finish(int (*fn)()) {
    queue_handlers.finish = fn;
}
void queue_api_set_message_new(int (*fn)(uint32_t *)) {
    queue_handlers.message_new = fn;
}
void queue_api_set_message_store(int (*fn)(uint32_t, const char *)) {
    queue_handlers.message_store = fn;
}
void queue_api_set_message_remove(int (*fn)(uint32_t)) {
    queue_handlers.message_remove = fn;
}
void queue_api_set_message_open(int (*fn)(uint32_t)) {
    queue_handlers.message_open = fn;
}
void queue_api_set_message_mark(int (*fn)(uint32_t)) {
    queue_handlers.message_mark = fn;
}
void queue_api_set_message_unmark(int (*fn)(uint32_t)) {
    queue_handlers.message_unmark = fn;
}
void queue_api_set_envelope_new(int (*fn)(uint32_t, std::span<const uint8_t>, uint64_t *)) {
    queue_handlers.envelope_new = fn;
}
void queue_api_set_envelope_remove(int (*fn)(uint64_t)) {
    queue_handlers.envelope_remove = fn;
}
void queue_api_set_envelope_replace(int (*fn)(uint64_t, std::span<const uint8_t>)) {
    queue_handlers.envelope_replace = fn;
}
void queue_api_set_envelope_read(int (*fn)(uint64_t, std::span<uint8_t>)) {
    queue_handlers.envelope_read = fn;
}
void queue_api_set_envelope_iterate(int (*fn)(uint64_t *, std::span<uint8_t>)) {
    queue_handlers.envelope_iterate = fn;
}
void queue_api_set_message_iterate(int (*fn)(uint64_t *, std::span<uint8_t>, uint32_t, int, int)) {
    queue_handlers.message_iterate = fn;
}

void queue_api_set_root_dir(const char *path) {
    root_dir = path;
}
void queue_api_clear_root_dir() {
    root_dir = nullptr;
}
void queue_api_run_as(const char *user) {
    run_as_user = user;
}

namespace {

// The account is looked up before the change of root, which may hide the
// account database. True when the process took the account's ids.
bool confine() {
    passwd *pw = nullptr;
    if (run_as_user != nullptr) {
        errno = 0;
        pw = getpwnam(run_as_user);
        if (pw == nullptr) {
            // A lookup that finds nothing sets no error, and "Success"
            // would send the reader looking in the wrong place.
            if (errno == 0) {
                log_warning("queue-api: getpwnam: \"%s\": no such account", run_as_user);
            } else {
                log_warning_errno("queue-api: getpwnam");
            }
            die("queue-api: exiting");
        }
    }
    if (root_dir != nullptr) {
        if (chroot(root_dir) == -1) {
            log_warning_errno("queue-api: chroot");
            die("queue-api: exiting");
        }
        if (chdir("/") == -1) {
            log_warning_errno("queue-api: chdir");
            die("queue-api: exiting");
        }
    }
    if (pw != nullptr) {
        gid_t gid = pw->pw_gid;
        uid_t uid = pw->pw_uid;
        if (setgroups(1, &gid) == -1 || setresgid(gid, gid, gid) == -1 ||
            setresuid(uid, uid, uid) == -1) {
            log_warning_errno("queue-api: cannot drop privileges");
            die("queue-api: exiting");
        }
    }
    return pw != nullptr;
}

// Once it runs as the account, the backend also gives up what it will
// never need: a core file, which would put the queue on disk, new
// processes, memory that becomes executable, and every system call beyond
// those serving the channel takes. What the kernel will not do is said and
// the backend serves all the same: the queue is worth more than a
// containment it never had before.
void contain(int channel_fd) {
    if (sandbox_no_core() == -1) {
        log_warning_errno("warn: queue-api: core dumps not disabled");
    }
    if (const char *why = sandbox_left_out()) {
        log_warning("warn: queue-api: system-call filter left out: %s", why);
        return;
    }
    if (sandbox_no_new_processes() == -1) {
        log_warning_errno("warn: queue-api: process limit not set");
    }
    // A kernel before 6.3 has no such setting, which costs nothing that
    // the filter does not refuse already.
    if (sandbox_no_exec_gain() == -1 && errno != EINVAL) {
        log_warning_errno("warn: queue-api: executable memory not refused");
    }
    // Read by setting it, and set back at once.
    mode_t mask = umask(0);
    umask(mask);
    const sandbox_setting setting{channel_fd, STDERR_FILENO, MKTMPFILE_UMASK, mask, getpid()};
    if (sandbox_load(setting) == -1) {
        log_warning_errno("warn: queue-api: system-call filter not loaded");
    }
}

}  // namespace

int queue_api_run() {
    // The one loop of the process, for as long as it serves; what it holds
    // when it returns goes with the process. It is set up first: the one
    // allocation it makes comes before anything can be refused for lack of
    // memory, and without it the backend does not start.
    static queue_loop loop;
    if (!queue_loop_setup(&loop, 0, &queue_handlers, nullptr)) {
        log_warning_errno("queue-api: imsg_setup");
        die("queue-api: exiting");
    }
    // Asked before confinement, which forbids the netlink socket the
    // kernel answers on. Where it cannot tell, the backend serves all the
    // same, only without closing the peer's own end when it comes back,
    // and says so.
    if (imsg_watch_own_end(loop.channel) == -1) {
        log_warning_errno("warn: queue-api: peer's end unknown");
    }
    if (confine()) {
        contain(0);
    }
    queue_loop_serve(&loop);
    return 1;
}
