// The content module on its own: a store's content copied from the peer's
// descriptor into a named file, an opened message's content written into a
// nameless one, and the file-size limit both keep. What the loop and the
// store make of each result is tested beside them (tests/frame/loop_test.cc,
// tests/frame/boundary_test.cc, tests/store/memq_test.cc).
#include "frame/content.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child.h"
#include "common/child_check.h"
#include "common/local_socket.h"
#include "common/log_capture.h"
#include "common/root.h"
#include "common/syscall_fault.h"
#include "common/temp_dir.h"
#include "log/log.h"
#include "peer/feeder.h"
#include "peer/wire.h"

namespace {

using testutil::capture_log;
using wire::Bytes;

std::string line(const std::string &message) {
    return testutil::log_line(getpid(), message);
}

std::string line_with_error(const std::string &message, int err) {
    return line(message + ": " + strerror(err));
}

// What the file at path holds.
Bytes file_at(const char *path) {
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    Bytes out;
    if (!fd.valid() || !peer::read_to_end(fd.get(), out)) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return out;
}

enum class Source { file, file_past_its_start, pipe, socket };

const char *name_of(Source s) {
    switch (s) {
        case Source::file:
            return "file";
        case Source::file_past_its_start:
            return "file read from past its start";
        case Source::pipe:
            return "pipe";
        case Source::socket:
            return "socket";
    }
    return "?";
}

// A descriptor that gives content and then its end, as a peer passes it;
// the caller owns it. A file is read from its offset on, so one positioned
// past a start of other bytes gives only the content.
int giving(Source s, const Bytes &content) {
    if (s == Source::file || s == Source::file_past_its_start) {
        Bytes before = s == Source::file ? Bytes{} : wire::pattern(300, 99);
        int fd = peer::content_fd(wire::cat({before, content}));
        if (fd != -1 && lseek(fd, static_cast<off_t>(before.size()), SEEK_SET) == -1) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    int ends[2];
    bool made = s == Source::pipe ? pipe2(ends, O_CLOEXEC) == 0
                                  : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    if (!made) {
        return -1;
    }
    // Either takes the whole of a content this size in one write.
    bool written =
        write(ends[1], content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

// A descriptor whose read waits, since its writer stays: the read end of a
// pipe or one end of a socketpair. `writer` gets the other end.
int waiting(Source s, unique_fd &writer) {
    int ends[2];
    bool made = s == Source::pipe ? pipe2(ends, O_CLOEXEC) == 0
                                  : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    if (!made) {
        return -1;
    }
    writer.reset(ends[1]);
    return ends[0];
}

class Content : public ::testing::Test {
  protected:
    void SetUp() override {
        log_open(1);
        fds_before_ = testutil::open_fds();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        channel_.reset(sv[0]);
        peer_.reset(sv[1]);
        set_up_ = true;
    }
    void TearDown() override {
        channel_.reset();
        peer_.reset();
        if (set_up_) {
            EXPECT_EQ(testutil::open_fds(), fds_before_) << "a descriptor leaked";
        }
    }

    // The loop's socket, watched while a read of content may wait, and the
    // peer's end of it.
    unique_fd channel_;
    unique_fd peer_;
    std::vector<int> fds_before_;
    bool set_up_ = false;
};

// Every block boundary, for each kind of descriptor a peer may pass: the
// file under "/tmp" holds exactly the content, nothing is logged, and the
// name and both descriptors go with the copy.
TEST_F(Content, ACopyInHoldsTheContentWholeWhateverTheBlock) {
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
        std::vector<uint8_t> buf(block);
        for (Source source :
             {Source::file, Source::file_past_its_start, Source::pipe, Source::socket}) {
            for (size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, 3 * block + 2,
                                size_t{20000}}) {
                SCOPED_TRACE(std::string(name_of(source)) + ", block " + std::to_string(block) +
                             ", " + std::to_string(size) + " bytes");
                const Bytes content = wire::pattern(size, static_cast<unsigned>(size + block));
                int fd = giving(source, content);
                ASSERT_NE(fd, -1);
                std::string path;
                std::string log = capture_log([&] {
                    content_copy copy;
                    EXPECT_EQ(copy.fill(fd, channel_.get(), buf), content_in::copied);
                    path = copy.path();
                    EXPECT_EQ(path.rfind("/tmp/message.", 0), 0u) << path;
                    EXPECT_EQ(path.size(), strlen("/tmp/message.") + 10) << path;
                    EXPECT_EQ(file_at(copy.path()), content);
                });
                EXPECT_EQ(log, "");
                EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
                EXPECT_FALSE(testutil::fd_is_open(fd)) << "the content's descriptor stayed open";
            }
        }
    }
}

// A descriptor that cannot give content makes no copy: none at all, or one
// not open for reading, is as good as none; one whose reads fail is told
// with the reason. A non-blocking one is read as it is, not waited for.
TEST_F(Content, ADescriptorThatGivesNoContentMakesNoCopy) {
    struct Case {
        const char *name;
        std::function<int()> descriptor;
        content_in result;
        std::string log;
    };
    unique_fd writer;
    const std::vector<Case> cases = {
        {"none", [] { return -1; }, content_in::no_file, ""},
        {"open for writing only",
         [] { return open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }, content_in::no_file,
         ""},
        {"a directory", [] { return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
         content_in::incomplete, line_with_error("warn: queue-api: content copy", EISDIR)},
        {"a listening socket", [] { return testutil::listening_local_socket(); },
         content_in::incomplete, line_with_error("warn: queue-api: content copy", EINVAL)},
        {"non-blocking with nothing yet",
         [&] {
             int fd = waiting(Source::pipe, writer);
             fcntl(fd, F_SETFL, O_NONBLOCK);
             return fd;
         },
         content_in::incomplete, line_with_error("warn: queue-api: content copy", EAGAIN)},
    };
    std::vector<uint8_t> buf(4096);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = c.descriptor();
        std::string path;
        std::string log = capture_log([&] {
            content_copy copy;
            EXPECT_EQ(copy.fill(fd, channel_.get(), buf), c.result);
            path = copy.path();
        });
        EXPECT_EQ(log, c.log);
        EXPECT_NE(path, "") << "the file is made first";
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
        writer.reset();
    }
}

// While a read of content waits, the channel is watched: a peer that hangs
// up ends the copy at once, one that only shuts its sending side down may
// still read the reply, and its content is copied.
TEST_F(Content, APeerThatHangsUpEndsTheWaitOneThatStopsSendingDoesNot) {
    std::vector<uint8_t> buf(4096);
    for (Source source : {Source::pipe, Source::socket}) {
        SCOPED_TRACE(name_of(source));
        {
            SCOPED_TRACE("shut for sending");
            ASSERT_EQ(shutdown(peer_.get(), SHUT_WR), 0);
            const Bytes content = wire::pattern(5000, 3);
            std::string log = capture_log([&] {
                content_copy copy;
                EXPECT_EQ(copy.fill(giving(source, content), channel_.get(), buf),
                          content_in::copied);
                EXPECT_EQ(file_at(copy.path()), content);
            });
            EXPECT_EQ(log, "");
        }
        {
            SCOPED_TRACE("hung up");
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            unique_fd channel(sv[0]);
            close(sv[1]);
            unique_fd writer;
            std::string log = capture_log([&] {
                content_copy copy;
                EXPECT_EQ(copy.fill(waiting(source, writer), channel.get(), buf),
                          content_in::peer_gone);
            });
            EXPECT_EQ(log, "");
        }
    }
}

// The name is removed when the copy goes; where that fails, the line says
// which name stayed.
TEST_F(Content, ANameThatCannotBeRemovedIsTold) {
    std::vector<uint8_t> buf(4096);
    std::string path;
    std::string log = capture_log([&] {
        content_copy copy;
        ASSERT_EQ(copy.fill(giving(Source::pipe, wire::pattern(10, 1)), channel_.get(), buf),
                  content_in::copied);
        path = copy.path();
        ASSERT_EQ(unlink(copy.path()), 0);
    });
    EXPECT_EQ(log, line_with_error("warn: queue-api: unlink: \"" + path + "\"", ENOENT));
}

// Writing past the file-size limit would raise SIGXFSZ, whose default
// action ends the process: a copy in stops short of it instead, as on a
// full disk, and content that fits the limit exactly is copied whole.
TEST(ContentLimit, IsReadFromTheProcessFileSizeLimit) {
    auto r = testutil::run_in_child([] {
        CHILD_CHECK_EQ(file_size_limit(), UINT64_MAX);
        rlimit lim{12345, RLIM_INFINITY};
        CHILD_CHECK_SYS(setrlimit(RLIMIT_FSIZE, &lim));
        CHILD_CHECK_EQ(file_size_limit(), uint64_t{12345});
        return 0;
    });
    EXPECT_TRUE(testutil::child_passed(r));
}

TEST_F(Content, ACopyInStopsAtTheFileSizeLimitWithoutTheSignal) {
    struct Case {
        rlim_t limit;
        size_t size;
        content_in result;
    };
    const std::vector<Case> cases = {
        {0, 0, content_in::copied},
        {0, 1, content_in::incomplete},
        {8192, 8192, content_in::copied},
        {8192, 8193, content_in::incomplete},
        {8192, 20000, content_in::incomplete},
        {10000, 9000, content_in::copied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.size) + " bytes");
        const Bytes content = wire::pattern(c.size, 5);
        testutil::ChildResult r = testutil::run_in_child([&] {
            signal(SIGXFSZ, SIG_DFL);
            rlimit rl{c.limit, RLIM_INFINITY};
            CHILD_CHECK_SYS(setrlimit(RLIMIT_FSIZE, &rl));
            std::vector<uint8_t> buf(4096);
            content_copy copy;
            CHILD_CHECK_EQ(copy.fill(giving(Source::pipe, content), channel_.get(), buf), c.result);
            struct stat st;
            CHILD_CHECK_SYS(stat(copy.path(), &st));
            CHILD_CHECK_LE(static_cast<rlim_t>(st.st_size), c.limit);
            return 0;
        });
        EXPECT_TRUE(testutil::child_passed(r));
        EXPECT_EQ(r.err, c.result == content_in::copied
                             ? ""
                             : testutil::log_line(r.pid, std::string("warn: queue-api: content "
                                                                     "copy: ") +
                                                             strerror(EFBIG)));
    }
}

// A copy out makes its file in "/temporary" under the changed root, so
// these cases run in a child confined to a directory of the test's own.
class CopyOut : public Content {
  protected:
    void SetUp() override {
        if (!testutil::have_root()) {
            GTEST_SKIP() << "changing the root needs root";
        }
        Content::SetUp();
        ASSERT_FALSE(root_.path().empty());
    }

    // Runs arrange and then body in a child whose root is the test's
    // directory, with "temporary" when asked; the child exits with 77 when
    // either cannot be done here.
    testutil::ChildResult confined(bool with_temporary, const std::function<bool()> &arrange,
                                   const std::function<int()> &body) {
        if (with_temporary) {
            std::filesystem::create_directory(root_.path() + "/temporary");
        }
        return testutil::run_in_child([&] {
            if (!arrange() || chroot(root_.path().c_str()) != 0 || chdir("/") != 0) {
                return 77;
            }
            return body();
        });
    }

    static std::string leak_report(const std::vector<int> &before) {
        return testutil::open_fds() == before ? "no leak" : "leaked";
    }

    testutil::TempDir root_{"content_test"};
};

// The descriptor handed out is on a file with no name, at its start, with
// exactly the bytes, whatever their length; nothing stays in "/temporary".
TEST_F(CopyOut, GivesANamelessFileAtItsStartHoldingExactlyTheBytes) {
    const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, 300000};
    testutil::ChildResult r = confined(
        true, [] { return true; },
        [&] {
            for (size_t size : sizes) {
                testutil::ChildNote note("%zu bytes", size);
                const Bytes content = wire::pattern(size, 6);
                auto before = testutil::open_fds();
                unique_fd fd(content_copy_out(content));
                CHILD_CHECK(fd.valid());
                struct stat st;
                CHILD_CHECK_SYS(fstat(fd.get(), &st));
                CHILD_CHECK_EQ(st.st_nlink, 0u);
                CHILD_CHECK_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
                Bytes got;
                CHILD_CHECK(peer::read_to_end(fd.get(), got));
                CHILD_CHECK(got == content);
                fd.reset();
                CHILD_CHECK(testutil::open_fds() == before);
                CHILD_CHECK(testutil::dir_entries("/temporary").empty());
            }
            return 0;
        });
    if (r.exit_code() == 77) {
        GTEST_SKIP() << "chroot refused";
    }
    EXPECT_TRUE(testutil::child_passed(r));
    EXPECT_EQ(r.err, "");
}

// Each failure names the call that failed, gives -1 and leaves nothing
// open. The content is shorter than a stdio buffer, or beyond a page no
// longer than one, so that a buffered write could only fail in the close,
// after the content had been taken for written.
TEST_F(CopyOut, FailuresNameTheCallGiveMinusOneAndCloseEverything) {
    struct Case {
        const char *name;
        bool with_temporary;
        size_t size;
        std::function<bool()> arrange;  // in the child, before its root changes
        std::string line;               // the copy's own, the last it logs
        std::string earlier = "";       // what the log holds before it, if anything
    };
    const std::string dir = root_.path();
    const std::vector<Case> cases = {
        {"no temporary directory under the root", false, 1000, [] { return true; },
         std::string("warn: mktmpfile: ") + strerror(ENOENT),
         "warn: queue-api: cannot create temporary file \"/temporary/mavid."},
        // One descriptor number left below the limit: the file takes it,
        // and the copy through which the content is written finds none.
        {"one descriptor left", true, 1000,
         [] {
             int lowest_free = fcntl(0, F_DUPFD_CLOEXEC, 0);
             close(lowest_free);
             rlimit rl{static_cast<rlim_t>(lowest_free) + 1, static_cast<rlim_t>(lowest_free) + 1};
             return lowest_free != -1 && setrlimit(RLIMIT_NOFILE, &rl) == 0;
         },
         std::string("warn: dup: ") + strerror(EMFILE)},
        // SIGXFSZ keeps its default action, which would end the process.
        {"past the file-size limit", true, 1000,
         [] {
             signal(SIGXFSZ, SIG_DFL);
             rlimit rl{100, RLIM_INFINITY};
             return setrlimit(RLIMIT_FSIZE, &rl) == 0;
         },
         std::string("warn: write: ") + strerror(EFBIG)},
        // A descriptor left at the end would read as an empty message.
        {"the seek back to the start fails", true, 1000,
         [] { return testutil::fail_syscall(SYS_lseek, EIO); },
         std::string("warn: lseek: ") + strerror(EIO)},
        // The file system is one page: the first page goes, the rest is
        // refused.
        {"a full file system", true, 5000,
         [dir] {
             return unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("memq-test", (dir + "/temporary").c_str(), "tmpfs", 0, "size=4k") == 0;
         },
         std::string("warn: write: ") + strerror(ENOSPC)},
    };
    std::vector<std::string> not_here;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = wire::pattern(c.size, 4);
        testutil::ChildResult r = confined(c.with_temporary, c.arrange, [&] {
            auto before = testutil::open_fds();
            int fd = content_copy_out(content);
            fprintf(stderr, "result=%d %s\n", fd, leak_report(before).c_str());
            return 0;
        });
        if (r.exit_code() == 77) {
            not_here.push_back(c.name);
            continue;
        }
        EXPECT_TRUE(r.exited()) << "killed by signal " << WTERMSIG(r.status);
        std::string end = testutil::log_line(r.pid, c.line) + "result=-1 no leak\n";
        ASSERT_GE(r.err.size(), end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end) << r.err;
        std::string before = r.err.substr(0, r.err.size() - end.size());
        if (c.earlier.empty()) {
            EXPECT_EQ(before, "");
        } else {
            EXPECT_NE(before.find(c.earlier), std::string::npos) << before;
        }
    }
    if (!not_here.empty()) {
        std::string names;
        for (const std::string &n : not_here) {
            names += (names.empty() ? "" : ", ") + n;
        }
        GTEST_SKIP() << "cannot be arranged here: " << names;
    }
}

}  // namespace
