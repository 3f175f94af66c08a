// Shutdown silences the controller by registers alone: at power-off, after a
// crash at HIGH_LEVEL (no lock, no platform call but port access and
// stalls), with a controller that never leaves reset, and again at halt.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

class ShutdownTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
        emu::HostCall call(machine);
        // As a running adapter has it: everything on, every source unmasked.
        SetChipCommandBits(&adapter->Hw, kChipCommandRxEnable | kChipCommandTxEnable);
        EnableInterrupts(&adapter->Hw);
    }

    void ShutDownAt(KIRQL irql, NDIS_SHUTDOWN_ACTION action) {
        emu::HostCall call(machine);
        KIRQL old = machine.raiseIrql(irql);
        MiniportShutdownEx(adapter, action);
        machine.lowerIrql(old);
    }

    void ExpectSilenced() {
        EXPECT_EQ(controller->peek16(kRegIntrMask), 0u);
        EXPECT_EQ(controller->peek8(kRegChipCommand) & (kChipCommandRxEnable | kChipCommandTxEnable), 0);
    }
};

TEST_F(ShutdownTest, AtPassiveLevelResetsAndMasks) {
    ShutDownAt(PASSIVE_LEVEL, NdisShutdownPowerOff);
    ExpectSilenced();
    EXPECT_FALSE(controller->resetInProgress());
}

TEST_F(ShutdownTest, AfterACrashAtHighLevelTouchesOnlyTheRegisters) {
    // The verifier refuses any lock or platform call above its level.
    ShutDownAt(HIGH_LEVEL, NdisShutdownBugCheck);
    ExpectSilenced();
}

TEST_F(ShutdownTest, ControllerThatNeverLeavesResetStillEndsMasked) {
    controller->controls().setResetNeverCompletes(true);
    std::uint64_t before = machine.nowNs();
    ShutDownAt(HIGH_LEVEL, NdisShutdownBugCheck);
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0u);
    EXPECT_TRUE(controller->resetInProgress());
    EXPECT_LT(machine.nowNs() - before, 1'000'000'000ull) << "the reset wait is bounded";
}

TEST_F(ShutdownTest, TwiceDoesNoHarm) {
    ShutDownAt(PASSIVE_LEVEL, NdisShutdownPowerOff);
    ShutDownAt(PASSIVE_LEVEL, NdisShutdownPowerOff);
    ExpectSilenced();
}

}  // namespace
