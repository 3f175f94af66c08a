// A whole adapter through the stack side: initialised, restarted, passing
// frames both ways, and halted with nothing left behind.
#include <gtest/gtest.h>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

TEST_F(LiveAdapterTest, PassesTrafficBothWaysAndHaltsClean) {
    BringUp();
    SendFrames(1, 5);
    Run(1);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 5u);
    auto sent = partner->takeCollected();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(TagOf(sent[0]), 1u);

    InjectFrames(100, 4);
    Run(1);
    auto received = binding().receives();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(TagOf(received[3].bytes), 103u);
}

}  // namespace
