// Identifiers and anonymous temporary files for the storage handlers.
//
// Nothing here checks that an id is free: callers draw again while their
// store already holds the drawn value.
#pragma once

#include <sys/types.h>

#include <cstdint>

// A uniformly drawn msgid in [1, 0xfffffffe]. Cannot fail.
uint32_t new_msgid();

// Where the draws come from: a function giving a uniform value below its
// bound, called with 0xffffffff and again for every 0 it gives. Null puts
// back arc4random_uniform, the backend's; a test gives its own to script
// the values drawn.
using ids_uniform_fn = uint32_t (*)(uint32_t bound);
void ids_set_uniform(ids_uniform_fn fn);

// An envelope id for msgid: msgid in the upper 32 bits, a drawn value in
// [1, 0xfffffffe] in the lower 32. Cannot fail.
uint64_t new_envelope_id(uint32_t msgid);

// The file-creation mask mktmpfile() sets for the moment its file has a
// name: 7077 taken as a decimal number, whose permission bits (octal 645)
// leave the file no permission at all while anyone could see it.
inline constexpr mode_t MKTMPFILE_UMASK = 7077;

// A descriptor open for reading and writing on a new, empty file in
// "/temporary" (under the changed root) whose name is already removed; the
// caller owns it. -1 after a logged warning when the file cannot be made,
// with errno as mkstemp left it, or when its name cannot be removed, with
// unlink's errno (the nameless file is the promise, and content written
// into a named one would stay on disk). The file-creation mask is the same
// after.
int mktmpfile();

// mktmpfile() in another directory. -1 after a warning, touching nothing,
// when dir and the name pattern do not fit in 1024 bytes.
int mktmpfile_in(const char *dir);
