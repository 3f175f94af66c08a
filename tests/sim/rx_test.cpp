// The receive engine: filter and size checks, DMA into the ring with EOR
// wrap, overflow, error-summary frames, frames bigger than their buffer and
// a device that lies about lengths.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class RxTest : public SimTest {
protected:
    // The link has to settle before a test injects, as the frames travel from the partner over
    // this cable.
    RxTest() : c(addController(withMac(kMacA))), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
    }
    std::uint16_t ack() { return acknowledge(c); }
    Controller& c;
    LinkPartner& partner;
};

// Three frames of 60, 160 and 260 bytes fill a ring of three, and a fourth must land in descriptor
// 0 again.
TEST_F(RxTest, FramesFillTheRingInOrderAndWrapAfterEor) {
    RxRing ring = makeRxRing(c, 3);
    startEngines(c);
    ack();
    std::vector<Frame> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(makeFrame(kMacA, kMacB, 60 + std::size_t(i) * 100, std::uint8_t(i)));
        ASSERT_TRUE(partner.inject(sent.back()));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ring.frame(i), sent[i]);
        // The completion has to preserve EOR on the last descriptor, or the engine would lose its
        // place to wrap.
        const std::uint32_t eor = i == 2 ? desc::kEor : 0;
        EXPECT_EQ(ring.opts1(i), eor | desc::kFirst | desc::kLast | std::uint32_t(sent[i].size()));
        // The address word must survive completion, as only the status word is expected to change
        // here.
        EXPECT_EQ(dma().read32(ring.descriptorAddress(i) + 8), std::uint32_t(ring.buffer(i)));
    }
    EXPECT_EQ(c.rxCursor(), 0u);
    EXPECT_EQ(ack(), reg::kIntRxOk);

    // Only descriptor 0 is given back, so the fourth frame fits there or nowhere.
    ring.arm(0);
    const Frame fourth = makeFrame(kMacA, kMacB, 1514, 4);
    partner.inject(fourth);
    EXPECT_EQ(ring.frame(0), fourth);
    EXPECT_EQ(c.rxCursor(), 1u);
    EXPECT_EQ(c.stats().framesReceived, 4u);
}

// Frames sent as one batch go through the engine one by one, as if sent
// singly: in order into the ring, and past its last free descriptor missed.
TEST_F(RxTest, ABatchFillsTheRingInOrderAndWhatFindsNoDescriptorIsMissed) {
    RxRing ring = makeRxRing(c, 3);
    startEngines(c);
    ack();
    std::vector<Frame> sent;
    for (int i = 0; i < 5; ++i)
        sent.push_back(makeFrame(kMacA, kMacB, 60 + std::size_t(i), std::uint8_t(i)));
    ASSERT_TRUE(partner.inject(std::span<const Frame>(sent)));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ring.frame(i), sent[i]);
    EXPECT_EQ(c.stats().framesReceived, 3u);
    EXPECT_EQ(c.stats().rxMissed, 2u);
    EXPECT_EQ(in32(c, reg::kRxMissed), 2u);
    // Causes accumulate until acknowledged, so the three stored frames and the two missed ones
    // show in a single status value.
    EXPECT_EQ(ack(), reg::kIntRxOk | reg::kIntRxDescUnavailable);
}

TEST_F(RxTest, FilterFollowsRxConfigStationAddressAndHashRegisters) {
    // Sixteen descriptors outlast the ten frames accepted below (3, then 1, then 6), so the cursor
    // never wraps and can serve as a count of accepted frames.
    RxRing ring = makeRxRing(c, 16);
    startEngines(c, 0x02 | 0x04);    // station and hashed multicast, no broadcast
    out32(c, reg::kMar0, 1u << 31);  // 01-00-5E-00-00-01 hashes to bit 31
    out32(c, reg::kMar4, 1u << 30);  // 33-33-00-00-00-01 hashes to bit 62
    const MacAddress group31 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    const MacAddress group62 = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    const MacAddress group15 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
    struct Case {
        MacAddress destination;
        bool accepted;
    } cases[] = {{kMacA, true},   {kMacB, false},  {kBroadcast, false},
                 {group31, true}, {group62, true}, {group15, false}};
    std::size_t expectedCursor = 0;
    for (const Case& k : cases) {
        partner.inject(makeFrame(k.destination, kMacB, 64));
        if (k.accepted)
            ++expectedCursor;
        EXPECT_EQ(c.rxCursor(), expectedCursor) << int(k.destination[0]) << ":" << int(k.destination[5]);
    }
    EXPECT_EQ(c.stats().rxFiltered, 3u);

    // Of the next two frames only the one to kMacB gets in, since this bit covers unicast
    // addresses and not broadcast.
    out32(c, reg::kRxConfig, 0xE700 | 0x01);  // all physical
    partner.inject(makeFrame(kMacB, kMacA, 64));
    partner.inject(makeFrame(kBroadcast, kMacA, 64));
    EXPECT_EQ(c.rxCursor(), expectedCursor + 1);

    // With the four accept bits and every hash bit set, all six destinations pass, including the
    // three refused at first.
    out32(c, reg::kRxConfig, 0xE700 | 0x0F);  // the driver's promiscuous setting
    out32(c, reg::kMar0, 0xFFFFFFFF);
    out32(c, reg::kMar4, 0xFFFFFFFF);
    for (const Case& k : cases)
        partner.inject(makeFrame(k.destination, kMacB, 64));
    EXPECT_EQ(c.rxCursor(), expectedCursor + 1 + std::size(cases));
}

// The limit is the 0x640 (1600) that startEngines() programs, and it counts the 4-byte FCS that
// the frame data lacks: 1596 + 4 just fits, 1597 + 4 = 1601 does not. The buffers are much larger,
// so they cannot be what stops the second frame.
TEST_F(RxTest, FramesLongerThanRxMaxSizeAreDropped) {
    RxRing ring = makeRxRing(c, 4, 0x3FFF);
    startEngines(c);
    ack();
    partner.inject(makeFrame(kMacA, kMacB, 1596));  // 1600 with its FCS
    partner.inject(makeFrame(kMacA, kMacB, 1597));
    EXPECT_EQ(c.rxCursor(), 1u);
    EXPECT_TRUE(ring.owned(1));
    EXPECT_EQ(c.stats().rxOversize, 1u);
    EXPECT_EQ(c.tallyCounters().rxErrors, 1u);
    // The oversize frame counts as an error in the tally but raises no receive error cause.
    EXPECT_EQ(ack(), reg::kIntRxOk);

    // Zero is taken as a limit of zero and not as "no limit", so even a 60-byte frame is dropped.
    out16(c, reg::kRxMaxSize, 0);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_EQ(c.rxCursor(), 1u);
}

// Two frames use up the ring and the next two find no descriptor. The first acknowledge separates
// the causes of the two halves.
TEST_F(RxTest, NoDescriptorMeansAMissedFrameAndDescriptorUnavailable) {
    RxRing ring = makeRxRing(c, 2);
    startEngines(c);
    ack();
    partner.inject(makeFrame(kMacA, kMacB, 60));
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_EQ(ack(), reg::kIntRxOk);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_EQ(ack(), reg::kIntRxDescUnavailable) << "not the FIFO overflow cause";
    EXPECT_EQ(in32(c, reg::kRxMissed), 2u);
    EXPECT_EQ(c.tallyCounters().rxMissed, 2u);
    EXPECT_EQ(c.rxCursor(), 0u) << "the cursor waits at the descriptor it needs";
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdRxEnable, reg::kCmdRxEnable) << "the receiver stays on";

    // Writing zero resets the missed counter, which would otherwise still show the two frames
    // above.
    out32(c, reg::kRxMissed, 0);
    EXPECT_EQ(in32(c, reg::kRxMissed), 0u);
    // Re-arming the descriptor is enough to resume reception: no register is written to restart
    // the engine.
    ring.arm(0);
    const Frame next = makeFrame(kMacA, kMacB, 80, 5);
    partner.inject(next);
    EXPECT_EQ(ring.frame(0), next);
}

TEST_F(RxTest, ReceiverCanTurnItselfOffWhenItMissesAFrame) {
    RxRing ring = makeRxRing(c, 1);
    // With its only descriptor taken away, the ring makes the very first frame a miss.
    ring.disarm(0);
    startEngines(c);
    c.controls().setStopReceiverOnOverflow(true);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdRxEnable, 0);
    // A free descriptor does not bring the receiver back, so this second frame is dropped as
    // disabled. The first counted as a miss, which is why rxDroppedDisabled is 1 and not 2.
    ring.arm(0);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_TRUE(ring.owned(0));
    EXPECT_EQ(c.stats().rxDroppedDisabled, 1u);

    // Reading the register first keeps the transmit enable bit as it was.
    out8(c, reg::kChipCommand, in8(c, reg::kChipCommand) | reg::kCmdRxEnable);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_FALSE(ring.owned(0));
}

TEST_F(RxTest, MarkedFramesCarryTheErrorSummaryBit) {
    RxRing ring = makeRxRing(c, 4);
    startEngines(c);
    ack();
    // Each received frame uses up one mark, so of the three frames sent the first two are flagged
    // and the third is normal.
    c.controls().markNextRxErrors(2);
    for (int i = 0; i < 3; ++i)
        partner.inject(makeFrame(kMacA, kMacB, 100));
    EXPECT_EQ(ring.opts1(0), desc::kFirst | desc::kLast | desc::kRxErrorSummary | 100u);
    EXPECT_EQ(ring.opts1(1) & desc::kRxErrorSummary, desc::kRxErrorSummary);
    EXPECT_EQ(ring.opts1(2) & desc::kRxErrorSummary, 0u);
    EXPECT_EQ(ack(), reg::kIntRxError | reg::kIntRxOk);
    EXPECT_EQ(c.tallyCounters().rxErrors, 2u);
    EXPECT_EQ(c.tallyCounters().rxOk, 1u);
}

// A 300-byte frame meets a 100-byte buffer: the first 100 bytes are stored, the length reads 100,
// and the summary bit tells that the frame is not whole.
TEST_F(RxTest, FrameBiggerThanItsBufferIsCutToTheBuffer) {
    RxRing ring = makeRxRing(c, 2, 100);
    startEngines(c);
    ack();
    const Frame big = makeFrame(kMacA, kMacB, 300);
    partner.inject(big);
    EXPECT_EQ(refusedDmaCount(), 0u) << "nothing written past the buffer";
    EXPECT_EQ(ring.opts1(0), desc::kFirst | desc::kLast | desc::kRxErrorSummary | 100u);
    EXPECT_EQ(ring.frame(0), Frame(big.begin(), big.begin() + 100));
    EXPECT_EQ(ack(), reg::kIntRxError);
}

TEST_F(RxTest, LyingDeviceReportsALengthBeyondWhatItWrote) {
    RxRing ring = makeRxRing(c, 4);
    startEngines(c);
    c.controls().reportRxLengthBeyondBuffer(0x3FFF);
    const Frame f = makeFrame(kMacA, kMacB, 64);
    partner.inject(f);
    EXPECT_EQ(ring.opts1(0), desc::kFirst | desc::kLast | 0x3FFFu);
    // The buffer is read directly because ring.frame(0) would ask for 0x3FFF bytes, far past the
    // 0x640-byte block, and throw.
    const Frame inBuffer = dma().bytes(ring.buffer(0), ring.bufferSize());
    EXPECT_EQ(Frame(inBuffer.begin(), inBuffer.begin() + 64), f);
    // Blocks start zero-filled, so 1600 - 64 = 1536 zeros after the frame prove that only the
    // length was false and nothing more was written.
    EXPECT_EQ(std::count(inBuffer.begin() + 64, inBuffer.end(), 0), std::ptrdiff_t(ring.bufferSize() - 64));
    EXPECT_EQ(refusedDmaCount(), 0u);

    partner.inject(f);
    EXPECT_EQ(ring.length(1), 64u) << "only the next frame lies";
}

TEST_F(RxTest, DisabledReceiverAndRuntsLeaveTheRingAlone) {
    RxRing ring = makeRxRing(c, 2);
    startEngines(c);
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_TRUE(ring.owned(0));
    out8(c, reg::kChipCommand, reg::kCmdTxEnable | reg::kCmdRxEnable);
    // Three bytes cannot hold even a destination address. The frame counts as a runt, apart from
    // the one dropped while the receiver was off.
    partner.inject(Frame{0x02, 0x11, 0x22});
    EXPECT_TRUE(ring.owned(0));
    EXPECT_EQ(c.stats().rxRunts, 1u);
    EXPECT_EQ(c.stats().rxDroppedDisabled, 1u);
}

TEST_F(RxTest, DmaFaultStopsTheReceiver) {
    RxRing ring = makeRxRing(c, 2);
    startEngines(c);
    ack();
    // Allocating a block and releasing it at once yields an address that was real but is no longer
    // mapped, so a write there is refused.
    const emu::PhysAddr gone = dma().allocate(0x640, 8);
    dma().release(gone);
    dma().write32(ring.descriptorAddress(0) + 8, std::uint32_t(gone));
    dma().write32(ring.descriptorAddress(0) + 12, std::uint32_t(gone >> 32));
    partner.inject(makeFrame(kMacA, kMacB, 60));
    EXPECT_EQ(ack(), reg::kIntRxError | reg::kIntSystemError);
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdRxEnable, 0);
    // A failed write must not complete the descriptor: OWN stays set and the cursor stays put.
    EXPECT_TRUE(ring.owned(0));
    EXPECT_EQ(c.rxCursor(), 0u);
    // The refusal is for the whole 60-byte frame at the start of the released block.
    expectRefusedDma(c, {{RefusedDma::Kind::Write, 60, gone}});
}

}  // namespace
}  // namespace simtest
