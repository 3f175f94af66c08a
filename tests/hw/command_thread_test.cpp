// The chip command register updated from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/hw/command_fixture.h"

namespace {

using gbe8::test::HwCommandTest;

TEST_F(HwCommandTest, ChipCommandUpdatesFromTwoThreadsLoseNoBit) {
    // The receive path and the transmit path update ChipCommand at the same
    // time under different locks; neither may write back a stale copy of the
    // other's bit.
    constexpr int rounds = 2000;
    std::atomic<bool> go{false};
    auto toggle = [&](UCHAR bit) {
        while (!go.load()) {
        }
        emu::HostCall call(machine);
        for (int i = 0; i < rounds; i++) {
            SetChipCommandBits(&adapter->Hw, bit);
            ClearChipCommandBits(&adapter->Hw, bit);
        }
        SetChipCommandBits(&adapter->Hw, bit);
    };
    std::thread rx(toggle, (UCHAR)kChipCommandRxEnable);
    std::thread tx(toggle, (UCHAR)kChipCommandTxEnable);
    go = true;
    rx.join();
    tx.join();
    EXPECT_EQ(controller->peek8(0x37), kChipCommandRxEnable | kChipCommandTxEnable);
    EXPECT_EQ(controller->stats().chipCommandLostUpdates, 0u);
}

}  // namespace
