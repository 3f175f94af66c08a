// ChipCommand read-modify-write updates from two paths: the device counts
// every write that cleared an enable bit its writer had not seen set.
#include <future>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class ChipCommandTest : public SimTest {
protected:
    Controller& c = addController();

    void setBits(std::uint8_t bits) { out8(c, reg::kChipCommand, std::uint8_t(in8(c, reg::kChipCommand) | bits)); }
    void clearBits(std::uint8_t bits) {
        out8(c, reg::kChipCommand, std::uint8_t(in8(c, reg::kChipCommand) & ~bits));
    }
};

TEST_F(ChipCommandTest, AReadModifyWriteInterleavedAcrossThreadsThatLosesTheOtherPathsBitIsCounted) {
    // The transmit path reads, the receive path sets its bit in between, and
    // the transmit path writes back its stale copy: the receiver bit is lost.
    std::promise<void> readDone, otherPathDone;
    std::thread txPath([&] {
        const std::uint8_t stale = in8(c, reg::kChipCommand);
        readDone.set_value();
        otherPathDone.get_future().wait();
        out8(c, reg::kChipCommand, std::uint8_t(stale | reg::kCmdTxEnable));
    });
    readDone.get_future().wait();
    setBits(reg::kCmdRxEnable);
    otherPathDone.set_value();
    txPath.join();
    EXPECT_EQ(c.peek8(reg::kChipCommand), reg::kCmdTxEnable);
    EXPECT_EQ(c.stats().chipCommandLostUpdates, 1u);
}

TEST_F(ChipCommandTest, SerialisedUpdatesFromTwoThreadsAndDeliberateClearsAreNotCounted) {
    std::thread([&] { setBits(reg::kCmdRxEnable); }).join();
    setBits(reg::kCmdTxEnable);
    std::thread([&] { clearBits(reg::kCmdRxEnable); }).join();  // seen, then cleared
    clearBits(reg::kCmdTxEnable);
    setBits(reg::kCmdTxEnable);
    out8(c, reg::kChipCommand, reg::kCmdReset);  // a reset clears by design
    EXPECT_EQ(c.stats().chipCommandLostUpdates, 0u);
}

TEST_F(ChipCommandTest, ABlindWriteThatClearsABitAnotherThreadSetIsCounted) {
    std::thread([&] { setBits(reg::kCmdRxEnable); }).join();
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);  // never read
    EXPECT_EQ(c.stats().chipCommandLostUpdates, 1u);
}

}  // namespace
}  // namespace simtest
