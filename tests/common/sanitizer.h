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

}  // namespace testutil
