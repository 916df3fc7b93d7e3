// The table of storage handlers: what the loop calls for each request
// that reaches the storage side, and what each handler may receive, return
// and keep. The loop (frame/queue_loop.h) answers from a table given to
// it; the backend's table is the one its start-up fills (frame/queue_api.h).
#pragma once

#include <cstdint>
#include <span>

// One slot per storage operation; a null slot is only tested for `finish`
// (the loop then answers 1). Borrowed spans and places are valid only during
// the call; a handler copies what it keeps. Remove, mark and unmark share
// one signature, so only the slot's name keeps one from standing in
// another's place.
struct queue_handler_table {
    int (*finish)();
    // Writes the new msgid to *msgid; 1 on success.
    int (*message_new)(uint32_t *msgid);
    // Reads the content from the file at path (owned by the loop); 1 stored.
    int (*message_store)(uint32_t msgid, const char *path);
    int (*message_remove)(uint32_t msgid);
    // A descriptor holding the content, positioned at its start, or -1. The
    // descriptor passes to the channel, which closes it once sent.
    int (*message_open)(uint32_t msgid);
    int (*message_mark)(uint32_t msgid);
    int (*message_unmark)(uint32_t msgid);
    // Writes the new envelope id to *evpid; 1 on success.
    int (*envelope_new)(uint32_t msgid, std::span<const uint8_t> data, uint64_t *evpid);
    int (*envelope_remove)(uint64_t evpid);
    int (*envelope_replace)(uint64_t evpid, std::span<const uint8_t> data);
    // Fills buf and returns the count placed, 0 when there is nothing.
    int (*envelope_read)(uint64_t evpid, std::span<uint8_t> buf);
    // Above 0: that many bytes in buf and an id in *evpid.
    int (*envelope_iterate)(uint64_t *evpid, std::span<uint8_t> buf);
    int (*message_iterate)(uint64_t *id, std::span<uint8_t> buf, uint32_t value, int, int);
};
