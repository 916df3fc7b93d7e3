// Where the store meets the frame: the one place besides start-up that
// knows both, so that every program serving the queue from memory (the
// backend, and the fuzzing harness that runs its loop) wires it the same way.
#pragma once

#include "frame/queue_api.h"

// The store's twelve handlers in slot order, `finish` empty, for a loop of
// one's own (queue_loop_setup()).
extern const queue_handler_table STORE_HANDLERS;

// Empties the store and registers its twelve handlers in the frame's table
// in slot order; `finish` stays empty. Cannot fail.
void install_store_handlers();
