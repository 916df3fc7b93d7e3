#include "wiring.h"

#include "frame/queue_api.h"
#include "frame/queue_proto.h"
#include "store/memq.h"

// The store refuses envelopes that the loop could not hand back whole.
static_assert(MEMQ_ENVELOPE_MAX == QUEUE_ENVELOPE_BUF,
              "the store's envelope limit must match the loop's read buffer");

const queue_handler_table STORE_HANDLERS = {
    .finish = nullptr,
    .message_new = memq_message_new,
    .message_store = memq_message_store,
    .message_remove = memq_message_remove,
    .message_open = memq_message_open,
    .message_mark = memq_message_mark,
    .message_unmark = memq_message_unmark,
    .envelope_new = memq_envelope_new,
    .envelope_remove = memq_envelope_remove,
    .envelope_replace = memq_envelope_replace,
    .envelope_read = memq_envelope_read,
    .envelope_iterate = memq_envelope_iterate,
    .message_iterate = memq_message_iterate,
};

// Start-up registers through the setters, as any storage side does; each
// is given the slot of the same name, so that the table above is the only
// place where a store function is named.
void install_store_handlers() {
    memq_store_clear();

    const queue_handler_table &h = STORE_HANDLERS;
    queue_api_set_message_new(h.message_new);
    queue_api_set_message_store(h.message_store);
    queue_api_set_message_remove(h.message_remove);
    queue_api_set_message_open(h.message_open);
    queue_api_set_message_mark(h.message_mark);
    queue_api_set_message_unmark(h.message_unmark);
    queue_api_set_envelope_new(h.envelope_new);
    queue_api_set_envelope_remove(h.envelope_remove);
    queue_api_set_envelope_replace(h.envelope_replace);
    queue_api_set_envelope_read(h.envelope_read);
    queue_api_set_envelope_iterate(h.envelope_iterate);
    queue_api_set_message_iterate(h.message_iterate);
}
