// The benchmark driver and the transport floor, run briefly: every workload
// must complete with every reply checked. Nothing here looks at a timing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/backend.h"
#include "common/child.h"
#include "common/leak_check.h"
#include "common/temp_dir.h"

namespace {

const char *const WORKLOADS[] = {"hello", "read", "lifecycle", "fill", "large", "drain", "soak"};

struct BenchRun {
    int status = -1;
    std::string out;  // standard output and error together

    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// memq-bench with args, under the command `as` when it is given.
BenchRun bench(const std::string &args, const std::string &as = "") {
    BenchRun r;
    std::string cmd = as + MEMQ_BENCH_BINARY + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    r.status = pclose(p);
    return r;
}

// The value after " key=" in line, up to the next space; empty when absent.
std::string field(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return {};
    }
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// The line that starts with prefix, or empty.
std::string line_starting(const std::string &out, const std::string &prefix) {
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return line;
        }
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return {};
}

// One result line per workload and side, each with the figures it promises.
void expect_results(const std::string &out, const char *side) {
    for (const char *w : WORKLOADS) {
        std::string line = line_starting(
            out, std::string("result workload=") + w + " backend=" + side + " round=1 ");
        ASSERT_FALSE(line.empty()) << w << " on " << side << ":\n" << out;
        for (const char *key : {"ops", "ops_per_s", "rss_kb", "hwm_kb"}) {
            EXPECT_GT(atol(field(line, key).c_str()), 0) << key << " in " << line;
        }
        for (const char *key : {"seconds", "cpu_us_per_op"}) {
            EXPECT_GT(atof(field(line, key).c_str()), 0) << key << " in " << line;
        }
    }
}

// The first two lines say what will run and about how long it will take,
// the third that it is a check; one line follows each workload (the output
// is no terminal), and a smoke check says it passed at the end.
void expect_announced(const std::string &out, const std::string &what) {
    EXPECT_EQ(out.rfind("memq-bench: 7 workloads (hello read lifecycle fill large drain soak), " +
                            what + " each, at smoke sizes, pinned: none\nmemq-bench: about ",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("if the machine is quiet"), std::string::npos) << out;
    EXPECT_NE(
        out.find("\nmemq-bench: a smoke check: every reply is checked, nothing is measured\n"),
        std::string::npos)
        << out;
    for (int i = 0; i < 7; i++) {
        std::string done = "memq-bench: " + std::string(WORKLOADS[i]) + " (none) done, " +
                           std::to_string(i + 1) + " of 7; ";
        EXPECT_FALSE(line_starting(out, done).empty()) << done << "\n" << out;
    }
    EXPECT_NE(out.find("\nsmoke check passed: every reply was as expected\n"), std::string::npos)
        << out;
}

TEST(BenchSmoke, FloorKeepsTheContractInEveryWorkload) {
    auto before = testutil::open_fds();
    BenchRun r = bench("--smoke --only floor");
    EXPECT_EQ(r.exit_code(), 0) << r.out;
    expect_announced(r.out, "1 run of the floor");
    expect_results(r.out, "floor");
    EXPECT_EQ(r.out.find("ratio"), std::string::npos) << "one side alone has no ratio";
    EXPECT_EQ(r.out.find("summary"), std::string::npos) << "nor a table of them";
    EXPECT_EQ(testutil::open_fds(), before);
}

TEST(BenchSmoke, MemqAndFloorRunSideBySideInEveryWorkload) {
    std::string why = testutil::prepare_defaults();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The benchmark passes its environment on to the backends it starts.
    testutil::LeakCheckOff for_the_backends;
    auto before = testutil::open_fds();
    BenchRun r = bench("--smoke");
    EXPECT_EQ(r.exit_code(), 0) << r.out;
    expect_announced(r.out, "1 floor/memq pair");
    expect_results(r.out, "floor");
    expect_results(r.out, "memq");
    // The table at the end gives each workload's ratios as its ratio line
    // does, to two places, under a heading that says they measure nothing.
    const std::string heading = "\nsummary of the smoke check, in ";
    ASSERT_NE(r.out.find(heading), std::string::npos) << r.out;
    std::string table = r.out.substr(r.out.find(heading));
    EXPECT_NE(table.find("the ratios\nbelow measure nothing"), std::string::npos) << table;
    for (const char *w : WORKLOADS) {
        std::string line = line_starting(r.out, std::string("ratio workload=") + w + " ");
        double ratio = atof(field(line, "memq/floor").c_str());
        double cpu = atof(field(line, "cpu_memq/floor").c_str());
        EXPECT_GT(ratio, 0) << w << ":\n" << r.out;
        std::string row = line_starting(table, std::string("  ") + w + " ");
        ASSERT_FALSE(row.empty()) << w << " is not in the table:\n" << table;
        char name[32];
        char pin[16];
        double throughput;
        double low;
        double high;
        double row_cpu;
        ASSERT_EQ(sscanf(row.c_str(), " %31s %15s %lf %lf to %lf %lf", name, pin, &throughput, &low,
                         &high, &row_cpu),
                  6)
            << row;
        EXPECT_STREQ(pin, "none") << row;
        // The ratio line has three places, the table two.
        EXPECT_NEAR(throughput, ratio, 0.0051) << row << "\n" << line;
        EXPECT_NEAR(row_cpu, cpu, 0.0051) << row << "\n" << line;
        EXPECT_LE(low, throughput) << row;
        EXPECT_GE(high, throughput) << row;
    }
    EXPECT_EQ(testutil::open_fds(), before);
}

// A backend that breaks the contract must fail the run, not measure it, and
// the failure shows what was expected, what came, how the backend ended
// and what it last wrote.
TEST(BenchSmoke, AWrongOrMissingReplyFailsTheRunAndIsShown) {
    testutil::TempDir dir("memq-bench-test");
    ASSERT_FALSE(dir.path().empty());
    // Logs a line, then echoes every request back: right sizes, wrong type.
    std::string echo = dir.path() + "/echo";
    FILE *f = fopen(echo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/bin/sh\necho \"echo[$$]: warn: about to echo\" >&2\nexec cat >&0\n", f);
    fclose(f);
    ASSERT_EQ(chmod(echo.c_str(), 0755), 0);
    // Answers one QUEUE_HELLO as it should, then ends with status 3.
    std::string unclean = dir.path() + "/unclean";
    f = fopen(unclean.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(
        "#!/bin/sh\nhead -c 20 >/dev/null\n"
        "printf '\\000\\000\\000\\000\\020\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000' "
        ">&0\n"
        "cat >/dev/null\nexit 3\n",
        f);
    fclose(f);
    ASSERT_EQ(chmod(unclean.c_str(), 0755), 0);

    struct Case {
        std::string backend;
        std::vector<std::string> shown;
    } cases[] = {
        {echo,
         {"memq-bench: wrong reply to QUEUE_HELLO (request 0)\n"
          "  expected: a reply of 0 bytes, no descriptor\n"
          "  came:     a message of type 2, not a reply, of 4 bytes, no descriptor\n"
          "  memq (pid ",
          ") ended with exit status 0\n  the standard output and error of memq (pid ",
          "):\n    echo[", "]: warn: about to echo\n"}},
        // Gone before the first request: the send or the receive fails.
        {"/bin/true", {"memq-bench: ", ") ended with exit status 0\n", "wrote nothing on its "}},
        {unclean,
         {"memq-bench: the session ended, and memq (pid ",
          ") ended with exit status 3; it must exit with status 0\n", "wrote nothing on its "}},
        // Takes the request and never answers: stopped at the limit, where
        // it waited said, and what it wrote shown escaped.
        {"/bin/cat",
         {"memq-bench: no reply to request 0 within 0.5 s; the backend (pid ", ") is still running",
          ", and memq-bench has stopped it\n", "  the standard output and error of memq (pid ",
          "):\n    \\x02\\x00\\x00\\x00\\x14\\x00"}},
    };
    auto before = testutil::open_fds();
    for (const Case &c : cases) {
        BenchRun r = bench("--smoke --only memq -n 1 -t 0.5 --memq " + c.backend + " hello");
        EXPECT_EQ(r.exit_code(), 1) << c.backend << ":\n" << r.out;
        size_t at = 0;
        for (const std::string &part : c.shown) {
            at = r.out.find(part, at);
            ASSERT_NE(at, std::string::npos) << c.backend << ": no \"" << part << "\" in order:\n"
                                             << r.out;
        }
        EXPECT_EQ(r.out.find("result "), std::string::npos) << c.backend << ":\n" << r.out;
    }
    EXPECT_EQ(testutil::open_fds(), before);
}

// memq run by an ordinary user cannot confine itself and ends at once: the
// run fails with the backend's own lines and a hint that names the cause,
// rather than with a bare broken pipe. Root runs it as nobody.
TEST(BenchSmoke, ABackendThatCannotConfineItselfComesWithAHint) {
    std::string as_user;
    if (geteuid() == 0) {
        if (!testutil::have_root()) {
            GTEST_SKIP() << "needs root to become an ordinary user";
        }
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv to run as an ordinary user";
        }
        as_user = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    // The benchmark passes its environment on to the backends it starts.
    testutil::LeakCheckOff for_the_backends;
    BenchRun r = bench("--smoke --only memq -t 5 hello", as_user);
    if (r.out.find("Permission denied") != std::string::npos && !as_user.empty()) {
        GTEST_SKIP() << "needs the build tree to be open to nobody:\n" << r.out;
    }
    EXPECT_EQ(r.exit_code(), 1) << r.out;
    EXPECT_NE(r.out.find("queue-api: chroot: Operation not permitted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  hint: the backend must be started as root: it changes its root to "
                         "/var/spool/mavid and becomes _mavidq before it serves, so run "
                         "memq-bench as root (for example with sudo), or give --only floor\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Broken pipe"), std::string::npos) << r.out;
}

// A mistake on the command line is named in one line, with status 2,
// before anything runs: a program that is not there among them, by the
// name it was given.
TEST(BenchSmoke, CommandLineMistakesAreNamed) {
    struct Case {
        const char *args;
        const char *line;
    } cases[] = {
        {"--bogus", "unknown option --bogus"},
        {"-n", "option -n needs a value"},
        {"-n abc", "-n takes a whole number above 0, not \"abc\""},
        {"-n 0", "-n takes a whole number above 0, not \"0\""},
        {"-w 0", "-w takes a whole number above 0, not \"0\""},
        {"-m 0", "-m takes a whole number above 0, not \"0\""},
        {"--rounds 0", "--rounds takes a whole number above 0, not \"0\""},
        {"-c -1", "-c takes a whole number, not \"-1\""},
        {"-s +5", "-s takes a whole number, not \"+5\""},
        {"-t 0", "-t takes seconds above 0 and at most a day, such as 10 or 0.5, not \"0\""},
        {"-t 1e3", "-t takes seconds above 0 and at most a day, such as 10 or 0.5, not \"1e3\""},
        {"--only both", "--only takes memq or floor, not \"both\""},
        {"frob", "unknown workload \"frob\""},
        {"--memq /nonexistent/memq hello", "--memq /nonexistent/memq: No such file or directory"},
        {"--only floor --floor /etc/passwd", "--floor /etc/passwd: not an executable file"},
        {"--wrap 'no-such-wrapper -x' hello", "--wrap: no program no-such-wrapper in PATH"},
        {"--wrap /nonexistent/strace hello",
         "--wrap: /nonexistent/strace: No such file or directory"},
    };
    for (const Case &c : cases) {
        BenchRun r = bench(c.args);
        EXPECT_EQ(r.exit_code(), 2) << c.args;
        EXPECT_EQ(r.out, "memq-bench: " + std::string(c.line) + "; see 'memq-bench --help'\n")
            << c.args;
    }
}

}  // namespace

// Each regime asked for runs the workloads once more and says which it is;
// one that this machine cannot give, or that does not exist, is refused.
TEST(BenchSmoke, EveryPinningRegimeAskedForRunsAndIsNamed) {
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        GTEST_SKIP() << "split pinning needs two CPUs";
    }
    BenchRun r = bench("--smoke --only floor --pin same,split --pin none hello");
    EXPECT_EQ(r.exit_code(), 0) << r.out;
    for (const char *pin : {"same", "split", "none"}) {
        EXPECT_NE(r.out.find(std::string(" round=1 pin=") + pin + " "), std::string::npos)
            << pin << ":\n"
            << r.out;
    }
    BenchRun bad = bench("--smoke --only floor --pin sideways hello");
    EXPECT_NE(bad.exit_code(), 0);
    EXPECT_NE(bad.out.find("--pin takes same, split or none"), std::string::npos) << bad.out;
}
