/*
 * Starts the backend with its standard output and error on one anonymous memory file, optionally
 * under a wrapper, with an adjusted environment and a pinned CPU, and reads that file back by
 * offset. new_log() and new_lines() advance seen_ through the file, and new_lines() holds an
 * unended line in partial_. log(), new_log() and new_lines() drop the filter notice, which
 * filter_notice() alone returns. stopped_with() copies the text into final_log_ and closes the
 * file, after which every read comes from that copy. The free functions split lines, strip the
 * name-and-pid start, and put how a backend ended into words.
 */
#include "peer/backend.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "peer/proc.h"

extern char **environ;

namespace peer {

namespace {

// Our environment, with ASAN_OPTIONS given detect_leaks=0 when `leak_check`
// is off: set once, whether it was set before, empty or unset.
std::vector<std::string> environment_for(bool leak_check) {
    // With ASAN_OPTIONS=halt_on_error=1 the child gets
    // ASAN_OPTIONS=halt_on_error=1:detect_leaks=0; with it empty or unset, it gets
    // ASAN_OPTIONS=detect_leaks=0. With leak_check on, environ is copied unchanged.
    std::vector<std::string> env;
    std::string asan;
    bool had_asan = false;
    for (char **e = environ; *e != nullptr; e++) {
        if (!leak_check && strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            asan = *e + 13;
            had_asan = true;
        } else {
            env.emplace_back(*e);
        }
    }
    if (!leak_check) {
        env.push_back(
            cat({"ASAN_OPTIONS=", asan, had_asan && !asan.empty() ? ":" : "", "detect_leaks=0"}));
    }
    return env;
}

// How the filter notice starts, after the line's "memq[PID]: ".
constexpr std::string_view FILTER_NOTICE = "warn: queue-api: system-call filter ";

}  // namespace

std::string not_startable(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return strerror(errno);
    }
    // S_ISREG rules out a directory, which access() would also report as executable.
    return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0 ? "" : "not an executable file";
}

std::vector<std::string> wrapper_from_env(const char *name) {
    std::vector<std::string> words;
    const char *given = getenv(name);
    std::string_view rest = given != nullptr ? given : "";
    // Only spaces and tabs separate words, and no quoting is honoured: " valgrind\t-q " gives
    // {"valgrind", "-q"}.
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return words;
}

bool Backend::start(const std::string &path, const BackendOptions &options) {
    final_log_.clear();
    partial_.clear();
    seen_ = 0;
    stopped_ = false;
    log_.reset(memfd_create("memq-log", MFD_CLOEXEC));
    if (!log_.valid()) {
        failure_ = "make a file for its log";
        return false;
    }
    std::string program = path;
    std::vector<std::string> args;
    // With a wrapper, its first word becomes the program and the backend's path its last argument,
    // so {"valgrind", "-q"} runs valgrind -q PATH.
    if (!options.wrapper.empty()) {
        program = options.wrapper.front();
        args.assign(options.wrapper.begin() + 1, options.wrapper.end());
        args.push_back(path);
    }
    std::vector<std::string> env = environment_for(options.leak_check);
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // Both streams share the file and its offset, so that what the backend
    // writes to either lands in the order it was written.
    int err_fd = options.err_fd >= 0 ? options.err_fd : log_.get();
    if (!peer_.start(program, args, err_fd, envp.data(), log_.get())) {
        failure_ = "start it";
        return false;
    }
    pid_ = peer_.pid();
    // A wrapper runs the backend in the process it was given, under the
    // backend's own name.
    prefix_ = log_prefix(pid_, std::string_view(path).substr(path.rfind('/') + 1));
    if (options.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(options.cpu, &set);
        if (sched_setaffinity(pid_, sizeof set, &set) != 0) {
            failure_ = "pin it to a CPU";
            return false;
        }
    }
    return true;
}

std::string Backend::log_from(size_t at) const {
    if (!log_.valid()) {
        // After stopped_with() the descriptor is closed and the text lives in final_log_; an
        // offset past its end gives an empty string.
        return at < final_log_.size() ? final_log_.substr(at) : std::string();
    }
    // The backend shares the file's offset, so it is read by position.
    std::string out;
    char buf[4096];
    for (;;) {
        // The loop ends at end of file, or on an error other than EINTR, with the text read up to
        // then.
        ssize_t n = pread(log_.get(), buf, sizeof buf, static_cast<off_t>(at + out.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Whichever name the backend's lines carry (a wrapper script's path says
// nothing of it), the notice is known by its message.
std::string Backend::without_notice(std::string text) const {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Each line is taken with its newline, so erasing it leaves no blank line behind; a last
        // line without a newline is checked too.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        if (message_of(line).substr(0, FILTER_NOTICE.size()) == FILTER_NOTICE) {
            text.erase(pos, end - pos);
        } else {
            pos = end;
        }
    }
    return text;
}

std::string Backend::filter_notice() const {
    // Reads the unfiltered log from offset 0 and returns the first notice found, without its
    // prefix.
    for (const std::string &line : split_lines(log_from(0))) {
        std::string_view message = message_of(line);
        if (message.substr(0, FILTER_NOTICE.size()) == FILTER_NOTICE) {
            return std::string(message);
        }
    }
    return {};
}

std::string Backend::log() const {
    return without_notice(log_from(0));
}

std::string Backend::new_log() {
    std::string text = log_from(seen_);
    // seen_ advances by the raw bytes read, before the notice is removed, so it stays an offset
    // into the file.
    seen_ += text.size();
    return without_notice(text);
}

std::vector<std::string> Backend::new_lines() {
    partial_ += new_log();
    // Only the text up to the last newline is split: with partial_ holding "a\nb", the call
    // returns {"a"} and keeps "b" for a later call.
    size_t end = partial_.rfind('\n');
    if (end == std::string::npos) {
        return {};
    }
    std::vector<std::string> lines = messages(std::string_view(partial_).substr(0, end + 1));
    partial_.erase(0, end + 1);
    return lines;
}

std::vector<std::string> Backend::messages(std::string_view log) const {
    std::vector<std::string> lines = split_lines(log);
    for (std::string &line : lines) {
        // Only this backend's exact prefix is removed; a line from another process or from a
        // sanitizer stays whole.
        if (line.compare(0, prefix_.size(), prefix_) == 0) {
            line.erase(0, prefix_.size());
        }
    }
    return lines;
}

int Backend::fd_count() const {
    return stopped_ ? -1 : backend_fd_count(peer_.pid());
}

int Backend::stop() {
    // A second stop() or stop_now() returns -1 without waiting again.
    return stopped_ ? -1 : stopped_with(peer_.finish());
}

int Backend::stop_now() {
    return stopped_ ? -1 : stopped_with(peer_.finish_now());
}

int Backend::stopped_with(int status) {
    stopped_ = true;
    if (log_.valid()) {
        // The text is copied before the descriptor is closed, so log(), new_log() and
        // filter_notice() keep working afterwards.
        final_log_ = log_from(0);
        log_.reset();
    }
    return status;
}

std::string log_prefix(pid_t pid, std::string_view program) {
    return cat({program, "[", std::to_string(pid), "]: "});
}

std::string_view message_of(std::string_view line) {
    size_t open = line.find('[');
    size_t close = line.find("]: ");
    // Requires a name of at least one character with no spaces before '[', and at least one
    // character, digits only, before the first "]: ". So "memq[42]: up" gives "up", while "a[]: x"
    // and "==42== ERROR" are returned whole.
    if (open == std::string_view::npos || open == 0 || close == std::string_view::npos ||
        close < open + 2 || line.substr(0, open).find(' ') != std::string_view::npos ||
        line.substr(open + 1, close - open - 1).find_first_not_of("0123456789") !=
            std::string_view::npos) {
        return line;
    }
    return line.substr(close + 3);
}

std::string shown_line(std::string_view line) {
    return visible(line, 300, 200);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        // min() turns npos into the text's end, and a trailing newline adds no empty line, so
        // "a\n\nb\n" gives {"a", "", "b"}.
        size_t end = std::min(text.find('\n', pos), text.size());
        lines.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

std::string stop_unanswering(Backend &backend, std::string_view request, bool sent,
                             std::string_view tool) {
    const std::string limit = seconds_text(backend.peer().wait_limit());
    std::string head = sent ? cat({"no reply to ", request, " within ", limit})
                            : cat({"the backend did not take ", request, " within ", limit});
    const pid_t pid = backend.pid();
    int status = backend.stop_now();
    // When the backend had ended by itself, its status is told. Only a killed one gets the pid,
    // with waiting_in()'s text after a comma when that text is not empty.
    if (!backend.peer().killed()) {
        return cat({head, "; then the backend ", describe_end(status)});
    }
    const std::string &where = backend.peer().waiting_in();
    return cat({head, "; the backend (pid ", std::to_string(pid), ") is still running",
                where.empty() ? "" : ", ", where, ", and ", tool, " has stopped it"});
}

std::string ended_how(const Backend &backend, int status, std::string_view tool) {
    if (!backend.peer().killed()) {
        return describe_end(status);
    }
    const std::string &where = backend.peer().waiting_in();
    return cat({"was still running ", seconds_text(backend.peer().wait_limit()),
                " after the connection closed", where.empty() ? "" : ", ", where, ", and ", tool,
                " has stopped it"});
}

std::string how_it_ended(const Backend &backend, int status, std::string_view tool) {
    return "the backend " + ended_how(backend, status, tool);
}

std::string confinement_hint(const Backend &backend, std::string_view tool) {
    const std::string log = backend.log();
    bool failed = false;
    // Any one of these four messages, looked for across the whole log with the closing "]: " of
    // the name and pid before it, counts as a failure to confine.
    for (const char *step : {"]: queue-api: getpwnam: ", "]: queue-api: chroot: ",
                             "]: queue-api: chdir: ", "]: queue-api: cannot drop privileges: "}) {
        failed = failed || log.find(step) != std::string::npos;
    }
    if (!failed) {
        return {};
    }
    // Checks this tool's effective uid. When it is not root, the advice is to run as root; when it
    // is root, the advice is about the account and the spool.
    if (geteuid() != 0) {
        return cat(
            {"the backend must be started as root: it changes its root to "
             "/var/spool/mavid and becomes _mavidq before it serves, so run ",
             tool, " as root (for example with sudo)"});
    }
    return "the backend needs the account _mavidq and the spool /var/spool/mavid with its tmp "
           "and temporary directories: the Debian package makes them, and so does "
           "libexec/mavid/setup-spool where memq was installed by hand (scripts/setup-spool.sh "
           "in the sources)";
}

std::string describe_end(int status) {
    if (status == -1) {
        return "was not running";
    }
    if (WIFEXITED(status)) {
        return "ended with exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return cat({"was killed by signal ", std::to_string(WTERMSIG(status)), " (",
                    strsignal(WTERMSIG(status)), ")"});
    }
    // A status that is neither an exit nor a signal is given as its raw number.
    return "ended with wait status " + std::to_string(status);
}

}  // namespace peer
