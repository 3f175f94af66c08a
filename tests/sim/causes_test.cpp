// The causes the driver must handle beyond the ordinary ones: a lost frame
// for want of FIFO room, a receiver that stops by itself, causes latched on
// demand and the acknowledge race.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class CausesTest : public SimTest {
protected:
    CausesTest() : c(addController(withMac())), ring(makeRxRing(c, 8)) {
        startEngines(c);
        acknowledge(c);
    }
    void deliver() { c.controls().inject(makeFrame(kMacA, kMacB, 64)); }
    Controller& c;
    RxRing ring;
};

TEST_F(CausesTest, AForcedFifoOverflowLosesTheFrameWithItsOwnCause) {
    c.controls().overflowRxFifo(1);
    deliver();
    EXPECT_EQ(acknowledge(c), reg::kIntRxOverflow);
    EXPECT_TRUE(ring.owned(0));
    EXPECT_EQ(in32(c, reg::kRxMissed), 1u);
    EXPECT_EQ(c.tallyCounters().rxMissed, 1u);
    EXPECT_EQ(c.stats().rxFifoOverflows, 1u);
    deliver();
    EXPECT_EQ(acknowledge(c), reg::kIntRxOk) << "only the one frame";
}

TEST_F(CausesTest, AnEmptyRingRaisesDescriptorUnavailableNotOverflow) {
    for (std::size_t i = 0; i < ring.entries(); ++i)
        ring.disarm(i);
    deliver();
    EXPECT_EQ(acknowledge(c), reg::kIntRxDescUnavailable);
    EXPECT_FALSE(interruptLine(c)) << "0x0010 is not among the causes a driver enables";
}

TEST_F(CausesTest, TheReceiverCanStopSilentlyOrWithAChosenCause) {
    c.controls().stopReceiver();
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdRxEnable, 0);
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0) << "silently: nothing tells the driver";
    EXPECT_FALSE(interruptLine(c));
    deliver();
    EXPECT_TRUE(ring.owned(0)) << "frames are dropped until the receiver is enabled again";
    EXPECT_EQ(c.stats().rxDroppedDisabled, 1u);

    out8(c, reg::kChipCommand, in8(c, reg::kChipCommand) | reg::kCmdRxEnable);
    c.controls().stopReceiver(reg::kIntRxError);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntRxError);
    EXPECT_TRUE(interruptLine(c));
}

TEST_F(CausesTest, LatchedCausesShowOnTheLineWhenEnabled) {
    c.controls().latchCauses(reg::kIntLinkChange | reg::kIntTxDescUnavailable);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange | reg::kIntTxDescUnavailable);
    EXPECT_TRUE(interruptLine(c));
    out16(c, reg::kIntrStatus, reg::kIntLinkChange);
    EXPECT_FALSE(interruptLine(c)) << "0x0080 alone is not enabled";
}

// A busy ring raises the same cause for every frame: raised again while it
// is latched, a cause changes neither status nor line, yet it is traced each
// time, and any new cause raised with it still latches.
TEST_F(CausesTest, ACauseRaisedAgainWhileLatchedKeepsStatusAndLineAndNewOnesStillLatch) {
    out16(c, reg::kIntrMask, reg::kIntRxOk | reg::kIntRxError);
    c.setTracing(true);
    c.controls().latchCauses(reg::kIntRxOk);
    ASSERT_TRUE(interruptLine(c));
    c.controls().latchCauses(reg::kIntRxOk);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntRxOk);
    EXPECT_TRUE(interruptLine(c));
    c.controls().latchCauses(reg::kIntRxOk | reg::kIntSystemError);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntRxOk | reg::kIntSystemError);
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::Causes, TraceKind::Line}),
              (std::vector<TraceEvent>{trace::causes(reg::kIntRxOk), trace::line(true), trace::causes(reg::kIntRxOk),
                                       trace::causes(reg::kIntRxOk | reg::kIntSystemError)}));

    // Acknowledged, the same cause latches afresh and raises the line again.
    out16(c, reg::kIntrStatus, reg::kIntRxOk | reg::kIntSystemError);
    ASSERT_FALSE(interruptLine(c));
    c.controls().latchCauses(reg::kIntRxOk);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntRxOk);
    EXPECT_TRUE(interruptLine(c));
}

// The acknowledge race: a cause latches right after the driver has read
// IntrStatus. Writing back exactly what was read keeps it pending; anything
// wider clears it unseen.
struct AckCase {
    const char* name;
    bool writeBackWhatWasRead;
    std::uint16_t written;  // when not writing back what was read
    bool keepsTheLateCause;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class AckRaceTest : public CausesTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckRaceTest, OnlyWritingBackTheValueReadKeepsALateCause) {
    const AckCase& k = GetParam();
    deliver();  // receive OK pending
    c.controls().latchCausesAfterNextStatusRead(reg::kIntTxOk);
    const std::uint16_t s = std::uint16_t(in16(c, reg::kIntrStatus) & 0x006F);
    EXPECT_EQ(s, reg::kIntRxOk) << "the late cause is not in the value read";
    out16(c, reg::kIntrStatus, k.writeBackWhatWasRead ? s : k.written);
    EXPECT_EQ((in16(c, reg::kIntrStatus) & reg::kIntTxOk) != 0, k.keepsTheLateCause);
    EXPECT_EQ(interruptLine(c), k.keepsTheLateCause) << "the next interrupt tells the driver, or nothing does";
}

INSTANTIATE_TEST_SUITE_P(Causes, AckRaceTest,
                         ::testing::Values(AckCase{"WriteBackTheValueRead", true, 0, true},
                                           AckCase{"WriteAllOnes", false, 0xFFFF, false},
                                           AckCase{"WriteTheEnabledMask", false, 0x006F, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
