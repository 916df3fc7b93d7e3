// memq-peer run: line commands in, one request each, every reply decoded, so
// that a person can reproduce any exchange with a backend by hand.
#include "run.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cli.h"
#include "run_session.h"
#include "util/unique.h"

namespace memq_peer {

namespace {

constexpr const char *RUN_INTRO =
    "usage: memq-peer run [-f FILE] [-t SECONDS] [BACKEND]\n"
    "\n"
    "Starts BACKEND (default: the memq beside memq-peer) exactly as the mail\n"
    "server does, reads one command per line from FILE (default: standard\n"
    "input), sends the request it names and prints the reply decoded, followed\n"
    "by any log lines the backend wrote meanwhile. On a terminal it prompts\n"
    "with \"> \"; otherwise it echoes each command after \"> \".\n"
    "\n"
    "  -f, --file FILE        read the commands from FILE\n"
    "  -t, --timeout SECONDS  wait at most SECONDS for each reply, for the\n"
    "                         backend to take a request, for a writer to open a\n"
    "                         FIFO given to store, and for the backend's exit at\n"
    "                         the end (default 10); past it, say so, stop the\n"
    "                         backend and end the session\n"
    "\n"
    "commands:\n";

constexpr const char *RUN_NOTES =
    "\n"
    "Every id that a reply brings is numbered: $1 is the first, $2 the next,\n"
    "and can stand wherever a MSGID or ID goes. Numbers are decimal (a leading\n"
    "0 changes nothing: 010 is ten) or hex after 0x; nothing else is a number.\n"
    "TEXT is the rest of the line; \\n, \\t, \\r, \\\\ and \\xHH stand for the\n"
    "bytes they name, and \"\" alone for no bytes at all. Empty lines and lines\n"
    "starting with # are skipped. A bad line is reported and the session goes\n"
    "on.\n"
    "\n"
    "Exit status: 0 when every line was understood and the backend ended\n"
    "with status 0, 1 otherwise, 2 when the backend could not be started or\n"
    "the command line is wrong.\n";

}  // namespace

bool run_command_help(const char *name) {
    const Command *c = find_command(name);
    if (c == nullptr) {
        return false;
    }
    printf("%s is a command of memq-peer run, which reads one per line:\n", c->name);
    print_command_help(*c);
    return true;
}

int run_main(int argc, char **argv) {
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"file", required_argument, nullptr, 'f'},
                                      {"timeout", required_argument, nullptr, 't'},
                                      {}};
    optind = 1;
    opterr = 0;
    const char *file = nullptr;
    int wait_ms = DEFAULT_WAIT_MS;
    int c;
    while ((c = getopt_long(argc, argv, "+:hf:t:", longopts, nullptr)) != -1) {
        switch (c) {
            case 'h':
                fputs(RUN_INTRO, stdout);
                print_commands(stdout);
                fputs(RUN_NOTES, stdout);
                return EXIT_PASSED;
            case 'f':
                file = optarg;
                break;
            case 't':
                if (!wait_option("memq-peer run", optarg, wait_ms)) {
                    return EXIT_USAGE;
                }
                break;
            default:
                return option_error("memq-peer run", c, argv);
        }
    }
    std::string path = backend_operand("memq-peer run", argc, argv, optind);
    if (path.empty()) {
        return EXIT_USAGE;
    }
    // A file named on the command line is ours to close; standard input
    // is not.
    unique_file opened;
    FILE *in = stdin;
    const char *input = "standard input";
    if (file != nullptr && strcmp(file, "-") != 0) {
        input = file;
        opened.reset(fopen(file, "re"));
        in = opened.get();
        if (in == nullptr) {
            fprintf(stderr, "memq-peer run: cannot open %s: %s\n", file, strerror(errno));
            return EXIT_USAGE;
        }
    }
    // A directory opens, but every read of it fails; that must not pass for
    // an empty session.
    struct stat st;
    if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "memq-peer run: cannot read %s: %s\n", input, strerror(EISDIR));
        return EXIT_USAGE;
    }

    peer::Backend backend;
    if (!start_backend(backend, path, wait_ms)) {
        return EXIT_USAGE;
    }
    // A person at a terminal gets a prompt, on stderr so that a transcript
    // kept from stdout holds replies alone. Input that does not come from a
    // terminal is echoed instead, so that the transcript reads on its own.
    const bool terminal = isatty(fileno(in)) != 0;
    const bool prompt = terminal && file == nullptr;
    Runner runner(backend, !terminal);
    char *line = nullptr;
    size_t cap = 0;
    int number = 0;
    bool going = true;
    bool read_failed = false;
    while (going) {
        if (prompt) {
            fputs("> ", stderr);
        }
        errno = 0;
        ssize_t n = getline(&line, &cap, in);
        if (n == -1) {
            if (prompt) {
                fputs("\n", stderr);
            }
            if (ferror(in)) {
                read_failed = true;
                fflush(stdout);
                fprintf(stderr, "memq-peer run: reading %s failed after line %d: %s\n", input,
                        number, strerror(errno));
            }
            break;
        }
        // The length getline gives, not the first zero byte, ends the line.
        std::string_view text(line, static_cast<size_t>(n));
        if (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        going = runner.line(++number, text);
        fflush(stdout);
    }
    free(line);
    bool clean = going && runner.end() && !runner.had_error() && !read_failed;
    return clean ? EXIT_PASSED : EXIT_FAILED;
}

}  // namespace memq_peer
