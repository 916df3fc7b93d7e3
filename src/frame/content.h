// A message's content on its way into the store and out of it, through
// files. A store copies the content from the descriptor the peer passed
// into a file named under "/tmp" of the changed root, for the storage side
// to read by its path; the name goes when the request ends, since the
// backend keeps nothing on disk. An open writes the content into a
// nameless file (mktmpfile()) and hands that out, positioned at its start.
//
// Both keep within the file-size limit: writing past it would raise
// SIGXFSZ and end the backend with every message it holds, so content that
// cannot fit fails as on a full disk. Single-threaded.
#pragma once

#include <cstdint>
#include <span>

#include "util/unique.h"

// How a copy in ended.
enum class content_in {
    copied,      // the whole content is in the file
    no_file,     // no file could be made (logged), or no readable descriptor came
    incomplete,  // the content did not reach the file in full (logged with its cause)
    peer_gone,   // the peer closed the channel while the copy waited for content
};

// The copy of one store's content, from the copy to the reply: it owns the
// peer's descriptor, the file and its name, and closes the two and then
// removes the name when it goes ("warn: queue-api: unlink: ..." when the
// name cannot be removed).
class content_copy {
  public:
    content_copy() = default;
    content_copy(const content_copy &) = delete;
    content_copy &operator=(const content_copy &) = delete;
    ~content_copy();

    // Copies the content from content_fd, which it takes (-1 for none), into
    // a new file of this copy, a block of block.size() bytes at a time; once
    // per copy. Where a read may wait (a blocking descriptor that is not a
    // regular file), it watches channel_fd too, and the peer's hang-up ends
    // the copy: content that never ends must not keep the backend past its
    // peer. A socket is only ever asked for what it holds, so its low-water
    // mark cannot hold the copy; one that cannot carry content fails at once
    // (incomplete, with EINVAL's line). The descriptor and the file are kept
    // here, for the storage side to read the file while the copy lives.
    content_in fill(int content_fd, int channel_fd, std::span<uint8_t> block);

    // The file's path, valid while the copy lives; empty before a file is
    // made.
    const char *path() const { return path_; }

  private:
    // Where the file is made: under "/tmp" of the changed root.
    static constexpr char PATTERN[] = "/tmp/message.XXXXXXXXXX";

    char path_[sizeof PATTERN] = "";
    unique_fd content_;
    unique_fd file_;
};

// A new nameless file holding bytes, positioned at its start: its
// descriptor, which the caller owns, or -1 after a warning that names the
// call that failed ("warn: mktmpfile: ...", "warn: dup: ...", "warn:
// fdopen: ...", "warn: write: ...", "warn: lseek: ...").
int content_copy_out(std::span<const uint8_t> bytes);

// The most bytes a file this process writes may hold (RLIMIT_FSIZE), or
// UINT64_MAX when there is no limit. One getrlimit() per call.
uint64_t file_size_limit();
