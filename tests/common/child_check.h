// Checks for code that runs in a forked child (run_in_child() in
// common/child.h). A GoogleTest assertion there fails only the child's copy
// of the test, which nobody reports. These write where they stand, what
// they checked and the values they saw to the child's standard error, which
// run_in_child() keeps, and end the child with CHILD_CHECK_FAILED; the
// parent shows that text with EXPECT_TRUE(testutil::child_passed(r)).
//
//   CHILD_CHECK(cond)           cond holds
//   CHILD_CHECK_EQ(a, b)        a == b, and _NE, _LT, _LE, _GT, _GE alike;
//                               a failure shows both values
//   CHILD_CHECK_SYS(call)       call did not return -1; a failure shows errno
//   CHILD_FAIL(format, ...)     the child must never get here, and why
//   testutil::ChildNote note(format, ...)
//                               names the round of a loop or the row of a
//                               table in the report of a failure in its scope
//   testutil::child_check::report_fd
//                               where reports go, for a child that breaks its
//                               standard error on purpose
//
// A failure is written from a buffer on the stack and allocates nothing:
// children that use up their memory or descriptors on purpose must still be
// able to say what went wrong.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <ranges>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/child.h"

namespace testutil {

// How a child whose check failed exits: apart from the 1 of die() and the
// 77 by which a child asks for its test to be skipped.
inline constexpr int CHILD_CHECK_FAILED = 99;

namespace child_check {

// The text of the innermost ChildNote; empty for none.
inline char note[256];

// Where reports go. A child that breaks its standard error on purpose keeps
// a copy of it first and sets that here.
inline int report_fd = STDERR_FILENO;

// One report, cut short rather than overrun.
class Report {
  public:
    Report(const char *file, int line) { add("%s:%d: ", file, line); }

    [[gnu::format(printf, 2, 3)]] void add(const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        vadd(format, ap);
        va_end(ap);
    }

    void vadd(const char *format, va_list ap) {
        int n = vsnprintf(text_ + len_, sizeof text_ - len_, format, ap);
        if (n > 0) {
            len_ = std::min(len_ + static_cast<size_t>(n), sizeof text_ - 1);
        }
    }

    // What has been written since `from`, an earlier size().
    std::string_view since(size_t from) const { return {text_ + from, len_ - from}; }
    size_t size() const { return len_; }
    void cut(size_t to) { len_ = to; }

    // Adds the note, writes the report to standard error and ends the child.
    [[noreturn]] void end() {
        if (note[0] != '\0') {
            add("\n  note: %s", note);
        }
        // A report cut short still ends its line.
        if (len_ == sizeof text_ - 1) {
            len_--;
        }
        text_[len_++] = '\n';
        for (size_t at = 0; at < len_;) {
            ssize_t n = write(report_fd, text_ + at, len_ - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        _exit(CHILD_CHECK_FAILED);
    }

  private:
    char text_[2048];
    size_t len_ = 0;
};

// How a value reads in a report. A type without a way here does not compile
// in a check that would show it.
inline void show(Report &r, bool v) {
    r.add("%s", v ? "true" : "false");
}
template <std::signed_integral T>
void show(Report &r, T v) {
    r.add("%lld", static_cast<long long>(v));
}
template <std::unsigned_integral T>
void show(Report &r, T v) {
    r.add("%llu", static_cast<unsigned long long>(v));
}
template <class T>
requires std::is_enum_v<T>
void show(Report &r, T v) {
    show(r, static_cast<std::underlying_type_t<T>>(v));
}
inline void show(Report &r, std::nullptr_t) {
    r.add("nullptr");
}
// A long text shows its start and its length, leaving room for the rest of
// the report.
inline void show(Report &r, std::string_view s) {
    constexpr size_t shown = 200;
    if (s.size() <= shown) {
        r.add("\"%.*s\"", static_cast<int>(s.size()), s.data());
    } else {
        r.add("\"%.*s\"... (%zu bytes)", static_cast<int>(shown), s.data(), s.size());
    }
}
inline void show(Report &r, const char *s) {
    if (s == nullptr) {
        r.add("nullptr");
    } else {
        show(r, std::string_view(s));
    }
}
template <class T>
void show(Report &r, const T *p) {
    r.add("%p", static_cast<const void *>(p));
}
template <std::ranges::input_range R>
requires(!std::is_convertible_v<const R &, std::string_view>) void show(Report &r,
                                                                        const R &values) {
    const char *separator = "";
    r.add("{");
    for (const auto &v : values) {
        r.add("%s", separator);
        show(r, v);
        separator = ", ";
    }
    r.add("}");
}

// Adds "  text is value" on a line of its own, unless the value reads as
// the text does (a literal).
template <class T>
void show_operand(Report &r, const char *text, const T &v) {
    size_t line = r.size();
    r.add("\n  %s is ", text);
    size_t value = r.size();
    show(r, v);
    if (r.since(value) == text) {
        r.cut(line);
    }
}

[[noreturn]] inline void failed(const char *file, int line, const char *condition) {
    Report r(file, line);
    r.add("check failed: %s", condition);
    r.end();
}

template <class A, class B, class Holds>
void compare(const char *file, int line, const char *a_text, const char *op, const char *b_text,
             const A &a, const B &b, Holds holds) {
    if (holds(a, b)) {
        return;
    }
    Report r(file, line);
    r.add("check failed: %s %s %s", a_text, op, b_text);
    show_operand(r, a_text, a);
    show_operand(r, b_text, b);
    r.end();
}

inline void system_call(const char *file, int line, const char *call, long result) {
    if (result != -1) {
        return;
    }
    int err = errno;
    Report r(file, line);
    r.add("check failed: %s: %s", call, strerror(err));
    r.end();
}

[[noreturn, gnu::format(printf, 3, 4)]] inline void fail(const char *file, int line,
                                                         const char *format, ...) {
    Report r(file, line);
    r.add("failed: ");
    va_list ap;
    va_start(ap, format);
    r.vadd(format, ap);
    va_end(ap);
    r.end();
}

}  // namespace child_check

// While one lives, the report of a failed check in this child carries its
// text: the round of a loop or the row of a table that the check ran in.
// The text is copied; the note it replaced comes back when it ends.
class ChildNote {
  public:
    [[gnu::format(printf, 2, 3)]] explicit ChildNote(const char *format, ...) {
        memcpy(saved_, child_check::note, sizeof saved_);
        va_list ap;
        va_start(ap, format);
        vsnprintf(child_check::note, sizeof child_check::note, format, ap);
        va_end(ap);
    }
    ~ChildNote() { memcpy(child_check::note, saved_, sizeof saved_); }
    ChildNote(const ChildNote &) = delete;
    ChildNote &operator=(const ChildNote &) = delete;

  private:
    char saved_[sizeof child_check::note];
};

// Passes when the child exited with status 0; otherwise says how it ended
// and shows what it wrote to standard error, where a failed check reports:
// all of it, or its end when it is long, since a check's report comes last.
inline ::testing::AssertionResult child_passed(const ChildResult &r) {
    constexpr size_t shown = 4096;
    if (r.pid > 0 && r.exited() && r.exit_code() == 0) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (r.pid <= 0) {
        failure << "no child ran: the pipe or the fork failed";
    } else if (WIFSIGNALED(r.status)) {
        failure << "the child was killed by signal " << WTERMSIG(r.status) << " ("
                << strsignal(WTERMSIG(r.status)) << ")";
    } else if (r.exit_code() == CHILD_CHECK_FAILED) {
        failure << "a check in the child failed";
    } else {
        failure << "the child exited with status " << r.exit_code();
    }
    if (r.err.empty()) {
        return failure << ", and it wrote nothing to standard error";
    }
    if (r.err.size() > shown) {
        return failure << "; the last " << shown << " of the " << r.err.size()
                       << " bytes of its standard error:\n"
                       << r.err.substr(r.err.size() - shown);
    }
    return failure << "; its standard error:\n" << r.err;
}

}  // namespace testutil

#define CHILD_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::testutil::child_check::failed(__FILE__, __LINE__, #cond))

#define CHILD_CHECK_OP_(a, op, b)                                               \
    ::testutil::child_check::compare(__FILE__, __LINE__, #a, #op, #b, (a), (b), \
                                     [](const auto &x_, const auto &y_) { return x_ op y_; })
#define CHILD_CHECK_EQ(a, b) CHILD_CHECK_OP_(a, ==, b)
#define CHILD_CHECK_NE(a, b) CHILD_CHECK_OP_(a, !=, b)
#define CHILD_CHECK_LT(a, b) CHILD_CHECK_OP_(a, <, b)
#define CHILD_CHECK_LE(a, b) CHILD_CHECK_OP_(a, <=, b)
#define CHILD_CHECK_GT(a, b) CHILD_CHECK_OP_(a, >, b)
#define CHILD_CHECK_GE(a, b) CHILD_CHECK_OP_(a, >=, b)

#define CHILD_CHECK_SYS(call) \
    ::testutil::child_check::system_call(__FILE__, __LINE__, #call, (call))

#define CHILD_FAIL(...) ::testutil::child_check::fail(__FILE__, __LINE__, __VA_ARGS__)
