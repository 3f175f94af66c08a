// The device trace: one ordered record of port and configuration accesses,
// PHY cycles as they complete at the PHY, DMA, causes, the line and resets.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class TraceTest : public SimTest {
protected:
    // Tracing starts before any test body runs, so setup done there is recorded too; tests that
    // compare a whole trace clear it after their setup.
    TraceTest() : c(addController()) { c.setTracing(true); }
    // A partner at the far end of a settled link and the transmitter on.
    LinkPartner& readyToSend() {
        LinkPartner& partner = addPartner();
        connect(c.port(), partner.port());
        settleLink();
        out8(c, reg::kChipCommand, reg::kCmdTxEnable);
        return partner;
    }
    Controller& c;
};

TEST_F(TraceTest, PortWriteComesBeforeTheDmaItStartsAndTheCausesItRaises) {
    LinkPartner& partner = readyToSend();
    TxRing ring = makeTxRing(c, 4);
    // With the cause unmasked, a finished frame also raises the line; the expected line event
    // depends on this.
    out16(c, reg::kIntrMask, reg::kIntTxOk);
    const Frame f = makeFrame(kMacB, kMacA, 100);
    ring.post(f);
    c.clearTrace();
    poll(c);
    const std::vector<TraceEvent> seen = c.trace();
    // Must stop the test on a mismatch, because seen[2] is read next.
    ASSERT_EQ(seen.size(), 7u);
    // The buffer address comes from the trace itself, so for that read only its position, kind and
    // length are really checked. The descriptor addresses come from the ring.
    const std::uint64_t buffer = seen[2].at;  // wherever the ring put the frame
    const std::vector<TraceEvent> expected = {
        trace::portWrite(reg::kTxPoll, 1, reg::kTxPollNormal),
        trace::dmaRead(ring.descriptorAddress(0), 16),
        trace::dmaRead(buffer, 100),
        trace::dmaWrite(ring.descriptorAddress(0), 4),  // Opts1 given back
        trace::causes(reg::kIntTxOk),
        trace::line(true),
        trace::dmaRead(ring.descriptorAddress(1), 16),  // not owned: the walk ends
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(partner.takeCollected(), std::vector<Frame>{f});
}

// Traced, a frame's cause is recorded even when it is latched already and
// changes nothing.
TEST_F(TraceTest, EveryFramesCauseIsRecordedLatchedAlreadyOrNot) {
    LinkPartner& partner = readyToSend();
    TxRing ring = makeTxRing(c, 4);
    for (std::uint8_t i = 0; i < 3; ++i)
        ring.post(makeFrame(kMacB, kMacA, 60, i));
    c.clearTrace();
    poll(c);
    // Nothing acknowledges TxOk between the frames, so the second and third find it latched
    // already, yet three events are expected.
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::Causes}), std::vector<TraceEvent>(3, trace::causes(reg::kIntTxOk)));
    EXPECT_EQ(partner.collectedCount(), 3u);
}

TEST_F(TraceTest, PhyCyclesAppearWhenTheyCompleteAtThePhyWithTheirPage) {
    // Register 31 selects the page. The write that selects page 1 is itself recorded under page 0,
    // and the later write that returns to page 0 is recorded under page 1.
    EXPECT_TRUE(phyWrite(c, 31, 0x0001));
    EXPECT_TRUE(phyWrite(c, 6, 0x006E));
    EXPECT_EQ(phyRead(c, 6), 0x006E);
    EXPECT_TRUE(phyWrite(c, 31, 0x0000));
    const std::vector<TraceEvent> phy = trace::only(c.trace(), {TraceKind::PhyRead, TraceKind::PhyWrite});
    EXPECT_EQ(phy, (std::vector<TraceEvent>{trace::phyWrite(0, 31, 0x0001), trace::phyWrite(1, 6, 0x006E),
                                            trace::phyRead(1, 6, 0x006E), trace::phyWrite(1, 31, 0x0000)}));
    // Each cycle completes one PHY access delay after its PhyAccess write.
    const std::vector<TraceEvent> all = c.trace();
    // 0x801F0001 has the top bit set for a write, register 31 (0x1F) from bit 16 up and the value
    // 1 in the low half.
    ASSERT_EQ(all.front(), trace::portWrite(reg::kPhyAccess, 4, 0x801F0001));
    // The expected events above name no time, so the delay is checked here from the recorded
    // times.
    EXPECT_EQ(phy.front().timeNs - all.front().timeNs, c.config().timings.phyAccessNs);
}

TEST_F(TraceTest, APhyAccessWrittenWhileACycleIsBusyIsRecordedAndOnlyTheLastReachesThePhy) {
    out32(c, reg::kPhyAccess, 0x80040DE1);  // advertisement
    // No time passes between the two writes, so the cycle for register 4 is still pending when
    // this one, for register 9, replaces it.
    out32(c, reg::kPhyAccess, 0x80090300);  // before the first has completed
    advanceUs(100);
    const std::vector<TraceEvent> t = c.trace();
    EXPECT_EQ(trace::only(t, {TraceKind::PhyAccessWhileBusy}),
              std::vector<TraceEvent>{trace::phyAccessWhileBusy(0x80090300)});
    EXPECT_EQ(trace::only(t, {TraceKind::PhyWrite}), std::vector<TraceEvent>{trace::phyWrite(0, 9, 0x0300)});
    // An empty history for register 4 confirms that the first value never arrived at the PHY.
    EXPECT_EQ(c.phy().history(0, 4), std::vector<std::uint16_t>{});
}

TEST_F(TraceTest, ThePhyKeepsEveryValueWrittenPerPageAndRegisterInOrder) {
    // Seven groups on page 1 writing register 0 with different values, as
    // one variant's table does: the history tells them apart.
    const std::uint16_t values[] = {0x1000, 0x0077, 0xF0F9, 0xBA00, 0x00BB, 0x007D, 0xA0FF};
    EXPECT_TRUE(phyWrite(c, 31, 1));
    for (std::uint16_t v : values) {
        EXPECT_TRUE(phyWrite(c, 0, v));
        // Register 4 gets two writes for each of the seven values, hence the 14 entries expected
        // in its history.
        EXPECT_TRUE(phyWrite(c, 4, std::uint16_t(v | 0x0800)));
        EXPECT_TRUE(phyWrite(c, 4, v));
    }
    EXPECT_TRUE(phyWrite(c, 31, 0));
    EXPECT_EQ(c.phy().history(1, 0), std::vector<std::uint16_t>(std::begin(values), std::end(values)));
    EXPECT_EQ(c.phy().history(1, 4).size(), 14u);
    EXPECT_EQ(c.phy().history(0, 0), std::vector<std::uint16_t>{}) << "page 0 control never written";
    // The page in effect during the write decides where it is kept, so the switch to page 1 is in
    // page 0's history and the switch back in page 1's.
    EXPECT_EQ(c.phy().history(0, 31), std::vector<std::uint16_t>{1});
    EXPECT_EQ(c.phy().history(1, 31), std::vector<std::uint16_t>{0});
}

TEST_F(TraceTest, ConfigurationAccessesResetsAndTheLineAreTraced) {
    std::uint8_t id[4];
    // The four bytes appear in the trace as one little-endian number, with the PCI vendor ID in
    // the low half and the device ID in the high half.
    ASSERT_EQ(c.configRead(0x00, id, 4), 4u);
    const std::uint16_t command = 0x0007;
    // Sets the I/O space, memory space and bus master bits of the PCI command register.
    ASSERT_EQ(c.configWrite(0x04, &command, 2), 2u);
    out8(c, reg::kChipCommand, reg::kCmdReset);
    // Lets the reset run to its end; without this the trace would hold only its start.
    advanceUs(100);
    const std::vector<TraceEvent> t =
        trace::only(c.trace(), {TraceKind::ConfigRead, TraceKind::ConfigWrite, TraceKind::ChipResetStart,
                                TraceKind::ChipResetEnd});
    EXPECT_EQ(t, (std::vector<TraceEvent>{trace::configRead(0x00, 4, 0x816810EC), trace::configWrite(0x04, 2, 0x0007),
                                          trace::simple(TraceKind::ChipResetStart),
                                          trace::simple(TraceKind::ChipResetEnd)}));
    EXPECT_EQ(t[3].timeNs - t[2].timeNs, c.config().timings.chipResetNs);
}

TEST_F(TraceTest, RecordsNothingWhileOffAndKeepsWhatItHadWhenSwitchedOff) {
    out8(c, reg::kConfig1, 1);
    c.setTracing(false);
    out8(c, reg::kConfig1, 2);
    // Switching off keeps the first write and leaves out the second. Only clearTrace empties the
    // record, and it works while tracing is off.
    EXPECT_EQ(c.trace(), std::vector<TraceEvent>{trace::portWrite(reg::kConfig1, 1, 1)});
    c.clearTrace();
    EXPECT_TRUE(c.trace().empty());
}

TEST_F(TraceTest, ARefusedDmaIsRecordedAsRefused) {
    out32(c, reg::kTxRingAddrLow, 0x1000);  // nothing mapped there
    out32(c, reg::kTxRingAddrHigh, 0);
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    c.clearTrace();
    poll(c);
    // The first 16-byte descriptor fetch is refused. Taking the violation here keeps TearDown from
    // failing the test.
    expectRefusedDma(c, {{RefusedDma::Kind::Read, 16, 0x1000}});
    // The false marks the read as refused. It is the only read recorded, so the engine went no
    // further along the ring.
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::DmaRead}), std::vector<TraceEvent>{trace::dmaRead(0x1000, 16, false)});
}

}  // namespace
}  // namespace simtest
