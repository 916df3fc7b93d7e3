// Start-up's wiring of the store into the frame: install_store_handlers()
// empties the store and registers each handler of the one list,
// STORE_HANDLERS, in the slot of the same name. Remove, mark and unmark
// share one signature, so a handler put in a neighbour's slot would
// compile; only a comparison slot by slot catches it.
#include "wiring.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frame/queue_api.h"
#include "store/memq.h"

namespace {

using slot_fn = void (*)();

// Every slot of a table with its name, in declaration order, as one
// function pointer type so that a whole table compares at once.
std::vector<std::pair<std::string, slot_fn>> slots(const queue_handler_table &t) {
    auto as_slot = [](auto fn) { return reinterpret_cast<slot_fn>(fn); };
    return {
        {"finish", as_slot(t.finish)},
        {"message_new", as_slot(t.message_new)},
        {"message_store", as_slot(t.message_store)},
        {"message_remove", as_slot(t.message_remove)},
        {"message_open", as_slot(t.message_open)},
        {"message_mark", as_slot(t.message_mark)},
        {"message_unmark", as_slot(t.message_unmark)},
        {"envelope_new", as_slot(t.envelope_new)},
        {"envelope_remove", as_slot(t.envelope_remove)},
        {"envelope_replace", as_slot(t.envelope_replace)},
        {"envelope_read", as_slot(t.envelope_read)},
        {"envelope_iterate", as_slot(t.envelope_iterate)},
        {"message_iterate", as_slot(t.message_iterate)},
    };
}

// A slot added to the table must be added above, or it would go unchecked.
static_assert(sizeof(queue_handler_table) == 13 * sizeof(slot_fn));

int finish_of_another_side() {
    return 1;
}

TEST(Wiring, EachStoreHandlerGoesToItsOwnSlotAndFinishIsLeftAlone) {
    queue_handlers = queue_handler_table{};
    queue_handlers.finish = finish_of_another_side;
    install_store_handlers();

    queue_handler_table want = STORE_HANDLERS;
    want.finish = finish_of_another_side;
    EXPECT_EQ(slots(queue_handlers), slots(want));
    for (const auto &[name, fn] : slots(STORE_HANDLERS)) {
        EXPECT_EQ(fn == nullptr, name == "finish") << name << ": only finish is left empty";
    }
}

TEST(Wiring, InstallingEmptiesTheStore) {
    uint32_t msgid = 0;
    ASSERT_EQ(memq_message_new(&msgid), 1);
    uint64_t evpid = 0;
    ASSERT_EQ(memq_envelope_new(msgid, {}, &evpid), 1);
    ASSERT_GT(memq_store_accounting().held, 0u);

    install_store_handlers();
    EXPECT_EQ(stored_messages.count, 0u);
    EXPECT_EQ(memq_store_accounting().held, 0u);
}

}  // namespace
