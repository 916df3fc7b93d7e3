// The backend frame: the process's table of storage handlers and its
// setters, the two confinement settings, and the dispatch loop that serves
// the queue protocol on descriptor 0.
//
// The storage side is reached only through queue_handlers, filled once by
// start-up through the setters below. Single-threaded; every setter and
// setting takes effect only when made before queue_api_run().
#pragma once

#include <cstdint>
#include <span>

#include "frame/queue_handlers.h"

// The backend's table, zero-filled until start-up fills it through the
// setters below.
extern queue_handler_table queue_handlers;

void queue_api_set_finish(int (*fn)());
void queue_api_set_message_new(int (*fn)(uint32_t *));
void queue_api_set_message_store(int (*fn)(uint32_t, const char *));
void queue_api_set_message_remove(int (*fn)(uint32_t));
void queue_api_set_message_open(int (*fn)(uint32_t));
void queue_api_set_message_mark(int (*fn)(uint32_t));
void queue_api_set_message_unmark(int (*fn)(uint32_t));
void queue_api_set_envelope_new(int (*fn)(uint32_t, std::span<const uint8_t>, uint64_t *));
void queue_api_set_envelope_remove(int (*fn)(uint64_t));
void queue_api_set_envelope_replace(int (*fn)(uint64_t, std::span<const uint8_t>));
void queue_api_set_envelope_read(int (*fn)(uint64_t, std::span<uint8_t>));
void queue_api_set_envelope_iterate(int (*fn)(uint64_t *, std::span<uint8_t>));
void queue_api_set_message_iterate(int (*fn)(uint64_t *, std::span<uint8_t>, uint32_t, int, int));

// The settings keep the caller's pointer; the text must outlive the loop.
// Defaults: root "/var/spool/mavid", account "_mavidq". No root directory
// means no chroot; no account means the ids and groups stay as they are.
void queue_api_set_root_dir(const char *path);
void queue_api_clear_root_dir();
void queue_api_run_as(const char *user);

// Sets up the loop on descriptor 0, confines the process, then serves
// requests until the peer closes it or reading fails, and returns 1. These
// end the process with status 1: no memory for the one frame replies are
// built in, a failed confinement step, a protocol violation, a reply that
// cannot be queued. Stored content passes through a file under "/tmp" of
// the new root, removed before the reply.
int queue_api_run();

// The program's half and the rest of the interface. The store leaves
// `finish` empty, so no program calls queue_api_set_finish(); it is the
// interface's, kept for it and tested by tests/frame/startup_test.cc.
// queue_api_set_root_dir(), queue_api_clear_root_dir() and
// queue_api_run_as() serve the tests that run the backend's loop in a
// child of their own (tests/frame/loop_harness.cc, confine_test.cc); the
// backend keeps the defaults.
