// Where the store meets the frame: the one place besides start-up that
// knows both, so that every program serving the queue from memory (the
// backend, and the fuzzing harness that runs its loop) wires it the same way.
#pragma once

#include "frame/queue_handlers.h"

// The store's twelve handlers in slot order, `finish` empty: the one list
// of them, for a loop of one's own (queue_loop_setup()) and for
// install_store_handlers().
extern const queue_handler_table STORE_HANDLERS;

// Empties the store (memq_store_clear()) and registers the twelve handlers
// of STORE_HANDLERS in the frame's table through its setters, slot for
// slot; `finish` stays as it was. Cannot fail.
void install_store_handlers();
