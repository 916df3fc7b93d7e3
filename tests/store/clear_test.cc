// Emptying the store in one call: memq_store_clear() gives back every block
// the store took and sets its byte accounting back to an empty store's.
// This binary stands in for the allocator to count blocks
// (common/alloc_count.h), so it keeps to itself; under the sanitizers the
// leak checker finds what the count cannot.
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_count.h"
#include "common/child.h"
#include "common/temp_dir.h"
#include "log/log.h"
#include "peer/wire.h"
#include "store/memq.h"

#if MEMQ_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class Clear : public ::testing::Test {
  protected:
    void SetUp() override {
        log_open(1);
        memq_store_clear();
        ASSERT_FALSE(temp_.path().empty());
        content_path_ = temp_.path() + "/content";
        const wire::Bytes content = wire::pattern(5000, 1);
        FILE *f = fopen(content_path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
        fds_before_ = testutil::open_fds();
    }

    void TearDown() override {
        memq_store_clear();
        EXPECT_EQ(testutil::open_fds(), fds_before_) << "a descriptor leaked";
    }

    // Files messages with content and envelopes, replaces envelopes and
    // removes some, so that the store holds records of every kind and has
    // freed some of what it held. Allocates nothing but what the store
    // takes, so that a count around it sees the store alone. The msgids
    // filed go to *msgids when it is given.
    void fill(std::vector<uint32_t> *msgids = nullptr) {
        static const uint8_t bytes[300] = {1, 2, 3};
        for (int m = 0; m < 20; m++) {
            uint32_t msgid = 0;
            ASSERT_EQ(memq_message_new(&msgid), 1);
            ASSERT_EQ(memq_message_store(msgid, content_path_.c_str()), 1);
            for (size_t e = 0; e < 5; e++) {
                uint64_t evpid = 0;
                ASSERT_EQ(memq_envelope_new(msgid, {bytes, 100 + e}, &evpid), 1);
                if (e == 1) {
                    ASSERT_EQ(memq_envelope_replace(evpid, bytes), 1);
                }
                if (e == 2) {
                    ASSERT_EQ(memq_envelope_remove(evpid), 1);
                }
            }
            if (msgids != nullptr) {
                msgids->push_back(msgid);
            }
        }
    }

    testutil::TempDir temp_{"clear_test"};
    std::string content_path_;
    std::vector<int> fds_before_;
};

// Every block the store took for messages, contents, envelopes and tree
// nodes goes back, whatever state the records are in.
TEST_F(Clear, GivesBackEveryBlockTheStoreTook) {
    // The first store and the first draw may set up what they keep for
    // good (stdio, the random source); that is not the store's.
    fill();
    memq_store_clear();

#if MEMQ_SANITIZED
    fill();
    memq_store_clear();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a block was lost (see above)";
#else
    long taken, live;
    {
        testutil::AllocationCount count;
        fill();
        taken = count.live();
        memq_store_clear();
        live = count.live();
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(live, 0);
#endif
    EXPECT_EQ(stored_messages.count, 0u);
}

// Cleared, the store counts as one that has never held anything: both
// figures are 0, and a message filed next costs what it costs in a new
// store. Emptying the tree alone would leave the accounting holding what
// the messages held.
TEST_F(Clear, SetsTheAccountingBackToAnEmptyStores) {
    EXPECT_EQ(memq_store_accounting().held, 0u);
    EXPECT_EQ(memq_store_accounting().freed, 0u);
    uint32_t msgid = 0;
    ASSERT_EQ(memq_message_new(&msgid), 1);
    const uint64_t one_message = memq_store_accounting().held;
    ASSERT_GT(one_message, 0u);
    memq_store_clear();

    fill();
    memq_store_bytes full = memq_store_accounting();
    EXPECT_GT(full.held, 20u * 5000);
    EXPECT_GT(full.freed, 0u) << "the envelopes replaced and removed";
    memq_store_clear();
    EXPECT_EQ(memq_store_accounting().held, 0u);
    EXPECT_EQ(memq_store_accounting().freed, 0u);

    ASSERT_EQ(memq_message_new(&msgid), 1);
    EXPECT_EQ(memq_store_accounting().held, one_message);
}

// The handlers keep the accounting right on their own: a store drained
// through them holds nothing either.
TEST_F(Clear, DrainingThroughTheHandlersAlsoLeavesNothingHeld) {
    std::vector<uint32_t> msgids;
    fill(&msgids);
    ASSERT_GT(memq_store_accounting().held, 0u);
    for (uint32_t msgid : msgids) {
        EXPECT_EQ(memq_message_remove(msgid), 0);
    }
    EXPECT_EQ(stored_messages.count, 0u);
    EXPECT_EQ(memq_store_accounting().held, 0u);
}

}  // namespace
