/*
 * Replaces malloc, calloc, realloc and free with versions that call the C library's own and, while
 * the flag is set, tally requests, successful allocations and releases in shared counters.
 * AllocationCount's constructor resets the counters and sets the flag, its destructor clears the
 * flag, and its accessors read the tallies. In a sanitized build the replacements are left out, so
 * the counts stay zero.
 */
#include "common/alloc_count.h"

#include <stddef.h>

namespace {

bool counting;
long asked;
long allocated;
long released;

}  // namespace

#if !MEMQ_SANITIZED
namespace {

void note_allocated(const void *block) {
    if (counting) {
        asked++;
        // A failed request counts in asked but not in allocated.
        allocated += block != nullptr ? 1 : 0;
    }
}

void note_released(const void *block) {
    if (counting && block != nullptr) {
        released++;
    }
}

}  // namespace

// The C library's entry points, called directly so the replacements never call themselves.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void __libc_free(void *block);

extern "C" void *malloc(size_t size) {
    void *block = __libc_malloc(size);
    note_allocated(block);
    return block;
}

extern "C" void *calloc(size_t n, size_t size) {
    void *block = __libc_calloc(n, size);
    note_allocated(block);
    return block;
}

// A realloc of a block keeps it one block, wherever it moves; one of null
// is an allocation, and one to size 0 frees the block.
extern "C" void *realloc(void *block, size_t size) {
    void *moved = __libc_realloc(block, size);
    if (block == nullptr) {
        note_allocated(moved);
    } else if (size == 0 && moved == nullptr) {
        // realloc(p, 0) returning null counts as one release; a move to a nonzero size changes no
        // count.
        note_released(block);
    }
    return moved;
}

extern "C" void free(void *block) {
    note_released(block);
    __libc_free(block);
}
#endif

namespace testutil {

AllocationCount::AllocationCount() {
    asked = 0;
    allocated = 0;
    released = 0;
    // Counters are reset before the flag is set, so counting starts from zero.
    counting = true;
}

AllocationCount::~AllocationCount() {
    counting = false;
}

long AllocationCount::allocations() const {
    return asked;
}

long AllocationCount::live() const {
    // Example: three blocks allocated and one released give 2.
    return allocated - released;
}

}  // namespace testutil
