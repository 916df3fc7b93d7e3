// Whether this binary is built with AddressSanitizer. Its allocator pads
// and quarantines blocks and cannot be counted or replaced from a test, and
// its shadow memory does not fit under a memory limit, so the tests that
// measure or cap memory skip there. MEMQ_SANITIZED is for the preprocessor,
// SANITIZED for code.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MEMQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMQ_SANITIZED 1
#endif
#endif
#ifndef MEMQ_SANITIZED
#define MEMQ_SANITIZED 0
#endif

namespace testutil {

inline constexpr bool SANITIZED = MEMQ_SANITIZED != 0;

// What a backend built like this test says before it serves about its
// system-call filter: the sanitizers' runtime makes calls of its own that
// the filter would refuse, so a sanitized backend leaves the filter out and
// writes this line; any other loads it and writes nothing.
inline constexpr const char *FILTER_NOTICE =
    SANITIZED ? "warn: queue-api: system-call filter left out: built with sanitizers" : "";

}  // namespace testutil
