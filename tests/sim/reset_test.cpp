// The software reset: its completion timing, what it clears and what it
// keeps, and a reset that never completes.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Starts MAC resets by writing kCmdReset to ChipCommand and follows them in simulated time. The
// controller from the constructor takes 30 µs; until then it holds its command, mask and status
// registers at their reset values, while registers the reset keeps still take writes. A driver
// must therefore see the bit clear before it enables the engines or unmasks interrupts. Faults and
// causes are set through controls(), and the trace shows how often a reset began and ended.
class ResetTest : public SimTest {
protected:
    ResetTest() {
        ControllerConfig cfg;
        cfg.timings.chipResetNs = 30'000;
        c = &addController(cfg);
    }
    Controller* c;
};

TEST_F(ResetTest, ResetBitClearsAfterTheConfiguredDelay) {
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset);
    advanceUs(29);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset);
    advanceUs(1);
    EXPECT_EQ(in8(*c, reg::kChipCommand), 0);
}

TEST_F(ResetTest, DriverStylePollingSeesTheResetFinish) {
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    int reads = 0;
    // reads goes up before each poll, so the count includes the poll that finds the bit clear;
    // running out of the 1000 polls leaves it at 1001.
    while (++reads <= 1000 && (in8(*c, reg::kChipCommand) & reg::kCmdReset))
        advanceUs(20);
    EXPECT_EQ(reads, 3) << "busy at 0 and 20 µs, done at 40 µs";
}

TEST_F(ResetTest, ReturnsTheEnginesToTheirInitialStateAndKeepsConfiguration) {
    LinkPartner& partner = addPartner();
    connect(c->port(), partner.port());
    TxRing tx = makeTxRing(*c, 4);
    RxRing rx = makeRxRing(*c, 4);
    startEngines(*c);
    out32(*c, reg::kMar0, 0xFFFFFFFF);
    out32(*c, reg::kTallyAddrLow, 0x00001000);
    out32(*c, reg::kTxConfig, 0x03000700);
    settleLink();
    tx.post(makeFrame(kBroadcast, kMacA, 60));
    poll(*c);
    ASSERT_TRUE(partner.inject(makeFrame(kBroadcast, kMacB, 60)));
    // These make sure there is something to reset: both cursors have moved, a cause is latched and
    // the line is up. Otherwise the zeros below would prove nothing.
    ASSERT_EQ(c->txCursor(), 1u);
    ASSERT_EQ(c->rxCursor(), 1u);
    ASSERT_NE(in16(*c, reg::kIntrStatus), 0);
    ASSERT_TRUE(interruptLine(*c));

    // The enable bits go in with the reset bit, to show that they are dropped and not applied when
    // the reset ends.
    out8(*c, reg::kChipCommand, reg::kCmdReset | reg::kCmdRxEnable | reg::kCmdTxEnable);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset) << "enable bits do not survive a reset";
    // Checked before time moves: masks, causes and cursors are cleared when the reset starts, not
    // when it ends.
    EXPECT_EQ(in16(*c, reg::kIntrMask), 0);
    EXPECT_EQ(in16(*c, reg::kIntrStatus), 0);
    EXPECT_FALSE(interruptLine(*c));
    EXPECT_EQ(c->txCursor(), 0u);
    EXPECT_EQ(c->rxCursor(), 0u);
    advanceUs(30);
    EXPECT_EQ(in8(*c, reg::kChipCommand), 0);

    // From here on, what the reset must leave alone: ring bases, filters, the tally address and
    // sizes, so a driver need not program them again.
    EXPECT_EQ(in32(*c, reg::kTxRingAddrLow), std::uint32_t(tx.base()));
    EXPECT_EQ(in32(*c, reg::kRxRingAddrHigh), std::uint32_t(rx.base() >> 32));
    EXPECT_EQ(in32(*c, reg::kRxConfig), 0xE70Eu);
    EXPECT_EQ(in32(*c, reg::kMar0), 0xFFFFFFFFu);
    EXPECT_EQ(in32(*c, reg::kTallyAddrLow), 0x1000u);
    // The read-only version bits joined with the 0x03000700 written above.
    EXPECT_EQ(in32(*c, reg::kTxConfig), 0x3C000000u | 0x03000700u);
    EXPECT_EQ(in16(*c, reg::kRxMaxSize), 0x0640);
    EXPECT_TRUE(c->link().has_value()) << "the PHY is not part of the MAC reset";
}

TEST_F(ResetTest, ResetThatNeverCompletesHoldsTheControllerInReset) {
    LinkPartner& partner = addPartner();
    connect(c->port(), partner.port());
    TxRing tx = makeTxRing(*c, 4);
    RxRing rx = makeRxRing(*c, 4);
    startEngines(*c);
    settleLink();

    c->controls().setResetNeverCompletes(true);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    int reads = 0;
    while (++reads <= 1000 && (in8(*c, reg::kChipCommand) & reg::kCmdReset))
        advanceUs(20);
    EXPECT_EQ(reads, 1001);

    // The held controller ignores the enable bits, so neither engine may touch its ring in the
    // checks that follow.
    out8(*c, reg::kChipCommand, reg::kCmdRxEnable | reg::kCmdTxEnable);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset);
    tx.post(makeFrame(kBroadcast, kMacA, 60));
    poll(*c);
    // The descriptor still belongs to the controller, so the transmit engine never took the frame.
    EXPECT_TRUE(tx.opts1(0) & desc::kOwn);
    partner.inject(makeFrame(kBroadcast, kMacB, 60));
    EXPECT_TRUE(rx.owned(0));
    EXPECT_EQ(partner.collectedCount(), 0u);

    // Only a new reset, given once the fault is gone, gets it out.
    c->controls().setResetNeverCompletes(false);
    // Over thirty times the normal delay: removing the fault does not finish a reset that was
    // started under it.
    advanceUs(1000);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    advanceUs(30);
    EXPECT_EQ(in8(*c, reg::kChipCommand), 0);
}

TEST_F(ResetTest, WritesToWhatItResetsAreLostAndTheResetValuesApplyAtItsEnd) {
    // Differs from the address written during the reset, so the final read tells which of the two
    // writes counted.
    out32(*c, reg::kTxRingAddrLow, 0x00012300);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    // A driver that does not wait for the reset bit: enables, unmasks and
    // sets the ring address at once.
    out8(*c, reg::kChipCommand, reg::kCmdRxEnable | reg::kCmdTxEnable);
    out16(*c, reg::kIntrMask, 0x006F);
    out32(*c, reg::kTxRingAddrLow, 0x00045600);
    advanceUs(30);
    EXPECT_EQ(in8(*c, reg::kChipCommand), 0) << "the engines stay off";
    EXPECT_EQ(in16(*c, reg::kIntrMask), 0) << "the interrupts stay masked";
    EXPECT_EQ(in32(*c, reg::kTxRingAddrLow), 0x00045600u) << "a register the reset keeps takes the write";
    // The cause can latch again now, but with the mask at 0 it does not raise the line.
    c->controls().latchCauses(reg::kIntLinkChange);
    EXPECT_FALSE(interruptLine(*c)) << "so this driver never hears of anything again";
}

TEST_F(ResetTest, UnmaskingBeforeTheBitClearsIsLost) {
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    // 20 of the 30 µs have passed, so the unmasking below falls inside the reset.
    advanceUs(20);
    ASSERT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset);
    out16(*c, reg::kIntrMask, 0x006F);  // wrong: still in reset
    advanceUs(20);
    ASSERT_EQ(in8(*c, reg::kChipCommand), 0);
    EXPECT_EQ(in16(*c, reg::kIntrMask), 0);

    out16(*c, reg::kIntrMask, 0x006F);  // right: after the bit cleared
    c->controls().latchCauses(reg::kIntLinkChange);
    EXPECT_TRUE(interruptLine(*c));
}

TEST_F(ResetTest, CausesLatchedBeforeTheResetDoNotSurviveIt) {
    c->controls().latchCauses(reg::kIntRxOk | reg::kIntLinkChange);
    // Switched on after the first latch, so a Causes event in the trace could come only from the
    // reset or from what follows it.
    c->setTracing(true);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    c->controls().latchCauses(reg::kIntRxOk);  // nothing latches while the MAC is held
    // Writing 0 acknowledges nothing, so the empty status at the end is not the work of this
    // write.
    out16(*c, reg::kIntrStatus, 0);
    advanceUs(30);
    EXPECT_EQ(in16(*c, reg::kIntrStatus), 0);
    EXPECT_TRUE(trace::only(c->trace(), {TraceKind::Causes}).empty());
}

TEST_F(ResetTest, AResetWrittenDuringOneStartsItAgain) {
    c->setTracing(true);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    advanceUs(20);
    out8(*c, reg::kChipCommand, reg::kCmdReset);
    advanceUs(20);
    EXPECT_EQ(in8(*c, reg::kChipCommand), reg::kCmdReset) << "40 µs after the first write, 20 after the second";
    // Now 50 µs after the first write and 30 after the second, from which the delay is counted.
    advanceUs(10);
    EXPECT_EQ(in8(*c, reg::kChipCommand), 0);
    const std::vector<TraceEvent> resets =
        trace::only(c->trace(), {TraceKind::ChipResetStart, TraceKind::ChipResetEnd});
    // Two starts but one end: the second write cancels the pending end of the first reset, which
    // would otherwise have cleared the bit at 30 µs.
    EXPECT_EQ(resets, (std::vector<TraceEvent>{trace::simple(TraceKind::ChipResetStart),
                                               trace::simple(TraceKind::ChipResetStart),
                                               trace::simple(TraceKind::ChipResetEnd)}));
}

TEST_F(SimTest, ResetWithZeroDelayCompletesWithinTheWrite) {
    ControllerConfig cfg;
    cfg.timings.chipResetNs = 0;
    Controller& c = addController(cfg);
    // With no delay the reset ends inside this call, so the first poll finds the bit clear without
    // time moving.
    out8(c, reg::kChipCommand, reg::kCmdReset);
    EXPECT_EQ(in8(c, reg::kChipCommand), 0);
}

}  // namespace
}  // namespace simtest
