// A whole adapter through the stack side: initialised, restarted, passing
// frames both ways, and halted with nothing left behind.
#include <gtest/gtest.h>

#include <string>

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

namespace {

class ShutdownWhileRunningTest : public LiveAdapterTest,
                                 public ::testing::WithParamInterface<NDIS_SHUTDOWN_ACTION> {};

// Power-off at PASSIVE_LEVEL and a crash at HIGH_LEVEL (the stack side runs
// each as NDIS does): the controller ends silent, and a halt afterwards
// repeats the sequence without harm.
TEST_P(ShutdownWhileRunningTest, SilencesTheControllerAndAHaltMayFollow) {
    BringUp();
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    InjectFrames(1, 2);
    SendFrames(1, 2);
    Run(1);
    binding().shutdown(GetParam());
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0u);
    EXPECT_EQ(controller->peek8(kRegChipCommand) & (kChipCommandRxEnable | kChipCommandTxEnable), 0);
    InjectFrames(10, 1);  // nothing arrives any more
    Run(1);
    EXPECT_EQ(binding().receives().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Actions, ShutdownWhileRunningTest,
                         ::testing::Values(NdisShutdownPowerOff, NdisShutdownBugCheck), [](const auto& info) {
                             return std::string(info.param == NdisShutdownPowerOff ? "PowerOff" : "Crash");
                         });

}  // namespace
