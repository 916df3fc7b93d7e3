// Counting what the code under test takes from the allocator, for tests
// that hold a path to allocating nothing or to giving back every block it
// took. A binary that links alloc_count.cc stands in for malloc, calloc,
// realloc and free, passing each call on to the C library's own; only
// calls made while an AllocationCount lives are counted.
//
// The sanitizers bring their own allocator, which cannot be stood in for
// from here: in such a build nothing is counted and ALLOCATIONS_COUNTABLE
// is false, so a test skips the count there. Single-threaded.
#pragma once

#include "common/sanitizer.h"

namespace testutil {

inline constexpr bool ALLOCATIONS_COUNTABLE = !SANITIZED;

class AllocationCount {
  public:
    // Counts from now until it goes; one at a time.
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;

    // Calls that ask for a new block since the count began, whether they
    // got one or not: malloc, calloc, and realloc of null.
    long allocations() const;

    // Blocks handed out since the count began less those freed meanwhile:
    // 0 when the code gave back all it took. A block taken before the
    // count and freed during it counts as -1.
    long live() const;
};

}  // namespace testutil
