// The transmit engine: ring walk, multi-descriptor frames, EOR wrap, OWN
// given back, malformed chains, a held transmitter and DMA faults.
#include <algorithm>
#include <tuple>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Drives one controller's transmit engine against a link partner that collects whatever reaches
// the wire. The fixture cables the two, waits for the link and enables the transmitter; a test
// then fills descriptors, calls poll and checks the collected frames, the OWN bits, the engine's
// cursor, the interrupt status and the counters. The malformed chains run on the same fixture from
// a table of hand-written descriptors.
class TxTest : public SimTest {
protected:
    TxTest() : c(addController()), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
        out16(c, reg::kIntrMask, 0x006F);
        out8(c, reg::kChipCommand, reg::kCmdTxEnable);
        // Bringing the link up leaves a link-change bit behind, which would upset the tests that
        // compare the whole status.
        out16(c, reg::kIntrStatus, 0xFFFF);
    }
    // Returns the pending status bits and clears them, so the next read shows only what has
    // happened since.
    std::uint16_t ack() { return acknowledge(c); }
    Controller& c;
    LinkPartner& partner;
};

// Three frames take 3 + 1 + 2 = 6 descriptors, which is why the loops run to 6 and the cursor ends
// there.
TEST_F(TxTest, WalksTheRingGatheringEachFrameFromFirstToLastSegment) {
    TxRing ring = makeTxRing(c, 8);
    const Frame f1 = makeFrame(kMacB, kMacA, 60, 1);
    const Frame f2 = makeFrame(kMacB, kMacA, 1514, 2);
    const Frame f3 = makeFrame(kBroadcast, kMacA, 300, 3);
    ring.post(f1, {14, 20, 26});
    ring.post(f2);
    ring.post(f3, {100, 200});
    // The words are saved before the poll, so the comparison afterwards can prove that OWN is the
    // only bit that changed.
    std::vector<std::uint32_t> before;
    for (std::size_t i = 0; i < 6; ++i)
        before.push_back(ring.opts1(i));

    poll(c);
    EXPECT_EQ(partner.takeCollected(), (std::vector<Frame>{f1, f2, f3}));
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(ring.opts1(i), before[i] & ~desc::kOwn) << "descriptor " << i << " keeps all but OWN";
    EXPECT_EQ(c.txCursor(), 6u);
    EXPECT_EQ(ack(), reg::kIntTxOk);
    EXPECT_FALSE(interruptLine(c));

    poll(c);  // nothing new
    EXPECT_EQ(partner.collectedCount(), 0u);
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0);
    EXPECT_EQ(c.stats().framesSent, 3u);
}

// Three single-descriptor frames bring the cursor to 3. The next frame then takes descriptor 3,
// which carries EOR, and descriptor 0, so the cursor ends at 1.
TEST_F(TxTest, WrapsAfterTheDescriptorWithEor) {
    TxRing ring = makeTxRing(c, 4);
    for (int i = 0; i < 3; ++i)
        ring.post(makeFrame(kMacB, kMacA, 60, std::uint8_t(i)));
    poll(c);
    ASSERT_EQ(partner.takeCollected().size(), 3u);

    const Frame spanning = makeFrame(kMacB, kMacA, 200, 9);
    // post returns the index of the frame's first descriptor.
    EXPECT_EQ(ring.post(spanning, {50, 150}), 3u);
    poll(c);
    EXPECT_EQ(partner.takeCollected(), std::vector<Frame>{spanning});
    EXPECT_EQ(c.txCursor(), 1u);
    // Only OWN is gone. EOR has to survive the write-back, or the engine would not wrap here on
    // its next round.
    EXPECT_EQ(ring.opts1(3), desc::kEor | desc::kFirst | 50u);
    EXPECT_EQ(ring.opts1(0), desc::kLast | 150u);
}

TEST_F(TxTest, PollIsIgnoredWhileTheTransmitterIsOff) {
    TxRing ring = makeTxRing(c, 4);
    ring.post(makeFrame(kMacB, kMacA, 60));
    out8(c, reg::kChipCommand, 0);
    poll(c);
    EXPECT_TRUE(ring.opts1(0) & desc::kOwn);
    EXPECT_EQ(c.stats().txPollsIgnored, 1u);
    // The poll register reads zero, so the ignored request is not left pending for a later enable.
    EXPECT_EQ(in8(c, reg::kTxPoll), 0);

    out8(c, reg::kChipCommand, reg::kCmdTxEnable);  // enabling alone fetches nothing
    EXPECT_TRUE(ring.opts1(0) & desc::kOwn);
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
}

// The first frame uses two descriptors and the others one each, so descriptors 0 to 3 are the ones
// in play.
TEST_F(TxTest, HeldTransmitterFinishesFramesOnlyOnDemand) {
    TxRing ring = makeTxRing(c, 8);
    c.controls().holdTransmits(true);
    ring.post(makeFrame(kMacB, kMacA, 60, 1), {30, 30});
    ring.post(makeFrame(kMacB, kMacA, 60, 2));
    ring.post(makeFrame(kMacB, kMacA, 60, 3));
    poll(c);
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 0u);
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(ring.opts1(i) & desc::kOwn);
    EXPECT_EQ(c.stats().txPollsHeld, 2u);

    // The argument counts frames, not descriptors: two frames give back descriptors 0 to 2 and
    // leave 3 owned.
    EXPECT_EQ(c.controls().completeHeldTransmits(2), 2u);
    EXPECT_EQ(partner.takeCollected().size(), 2u);
    EXPECT_FALSE(ring.opts1(2) & desc::kOwn);
    EXPECT_TRUE(ring.opts1(3) & desc::kOwn);
    EXPECT_EQ(ack(), reg::kIntTxOk);

    // Asking for more than is waiting finishes what there is and returns that number, here 1 and
    // then 0.
    EXPECT_EQ(c.controls().completeHeldTransmits(5), 1u);
    EXPECT_EQ(c.controls().completeHeldTransmits(5), 0u);
    EXPECT_EQ(c.txCursor(), 4u);
}

TEST_F(TxTest, AHoldUntilChipResetIsCuredByTheDriversResetAlone) {
    TxRing ring = makeTxRing(c, 8);
    c.controls().holdTransmitsUntilChipReset();
    ring.post(makeFrame(kMacB, kMacA, 60));
    poll(c);
    // Not a cure: turning the transmitter off and on and polling again.
    out8(c, reg::kChipCommand, 0);
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 0u);
    EXPECT_TRUE(ring.opts1(0) & desc::kOwn);

    // The reset path: reset, wait for the bit, start the transmitter again.
    out8(c, reg::kChipCommand, reg::kCmdReset);
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 0u) << "still held while the reset runs";
    // The reset bit clears only as virtual time passes, so the loop has to advance the clock
    // itself.
    while (in8(c, reg::kChipCommand) & reg::kCmdReset)
        advanceUs(20);
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    // The ring address is not written again after the reset, so this frame also shows that the
    // controller kept it.
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
    EXPECT_EQ(c.txCursor(), 1u);
}

// One hand-made chain and what the engine must leave behind after a single poll.
struct MalformedCase {
    const char* name;
    // Lays descriptors out by hand: (index, flags, length); each gets a
    // buffer of its own.
    std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> descriptors;
    std::size_t framesOnWire;
    std::uint64_t txErrors;
    // Index of the descriptor the engine looks at next; 0 when the walk used all eight and
    // wrapped.
    std::uint32_t cursorAfter;
    // Indices that must still carry OWN. An empty list means that the engine gave back everything
    // it was handed.
    std::vector<std::size_t> stillOwned;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedChainTest : public TxTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedChainTest, ClosesTheChainWithATransmitError) {
    const MalformedCase& k = GetParam();
    TxRing ring = makeTxRing(c, 8);
    for (const auto& [index, flags, length] : k.descriptors) {
        // An empty segment still gets a one-byte buffer so that its address is real; the
        // descriptor itself keeps length 0.
        const emu::PhysAddr buf = dma().allocate(length == 0 ? 1 : length, 8);
        dma().fill(buf, makeFrame(kMacB, kMacA, length == 0 ? 1 : length));
        ring.write(index, flags, length, buf);
    }
    poll(c);
    EXPECT_EQ(partner.takeCollected().size(), k.framesOnWire);
    EXPECT_EQ(c.tallyCounters().txErrors, k.txErrors);
    EXPECT_EQ(c.stats().txMalformed, k.txErrors);
    // Tested as a single bit because cases with a good second frame can raise TxOk as well.
    EXPECT_TRUE(in16(c, reg::kIntrStatus) & reg::kIntTxError);
    EXPECT_EQ(c.txCursor(), k.cursorAfter);
    // The whole ring is checked, including descriptors the case never wrote.
    for (std::size_t i = 0; i < ring.entries(); ++i) {
        const bool owned = std::find(k.stillOwned.begin(), k.stillOwned.end(), i) != k.stillOwned.end();
        EXPECT_EQ((ring.opts1(i) & desc::kOwn) != 0, owned) << "descriptor " << i;
    }
}

constexpr std::uint32_t O = desc::kOwn, F = desc::kFirst, L = desc::kLast;

// Where a chain breaks decides where the engine goes on. In NoFirstSegment, descriptor 0 is closed
// alone and the good frame at 1 still leaves, so the cursor is 2. In
// DriverStillOwnsTheNextSegment, descriptor 1 lacks OWN, so the walk stops there.
// LongerThanAnyFrame adds up to 5000 + 5000 + 100 = 10,100 bytes and counts as one error, not
// three. The last two cases use all eight descriptors without an L and come back to 0.
INSTANTIATE_TEST_SUITE_P(
    Chains, MalformedChainTest,
    ::testing::Values(
        MalformedCase{"NoFirstSegment", {{0, O | L, 60}, {1, O | F | L, 60}}, 1, 1, 2, {}},
        MalformedCase{"DriverStillOwnsTheNextSegment", {{0, O | F, 30}, {1, F | L, 30}}, 0, 1, 1, {}},
        MalformedCase{"AnotherFrameStartsInside", {{0, O | F, 30}, {1, O | F | L, 60}}, 1, 1, 2, {}},
        MalformedCase{"LongerThanAnyFrame", {{0, O | F, 5000}, {1, O, 5000}, {2, O | L, 100}}, 0, 1, 3, {}},
        MalformedCase{"EmptyFrame", {{0, O | F | L, 0}, {1, O | F | L, 60}}, 1, 1, 2, {}},
        MalformedCase{
            "NeverEnds",
            {{0, O | F, 10}, {1, O, 10}, {2, O, 10}, {3, O, 10}, {4, O, 10}, {5, O, 10}, {6, O, 10}, {7, O, 10}},
            0,
            1,
            0,
            {}},
        MalformedCase{"NeitherStartsNorEnds",
                      {{0, O, 10}, {1, O, 10}, {2, O, 10}, {3, O, 10}, {4, O, 10}, {5, O, 10}, {6, O, 10}, {7, O, 10}},
                      0,
                      1,
                      0,
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxTest, ShortFramesArePaddedOnTheWire) {
    TxRing ring = makeTxRing(c, 4);
    const Frame small = makeFrame(kMacB, kMacA, 42);
    ring.post(small);
    poll(c);
    Frame padded = small;
    padded.resize(60, 0);
    EXPECT_EQ(partner.takeCollected(), std::vector<Frame>{padded});
    // The 18 bytes of padding exist only on the wire; the descriptor keeps the driver's length.
    EXPECT_EQ(ring.opts1(0) & desc::kTxLengthMask, 42u);
}

TEST_F(TxTest, FramesSentWithoutLinkCountAsAborted) {
    partner.setLinkEnabled(false);
    // Clears whatever dropping the link has raised, so the later check sees the transmit error
    // alone.
    ack();
    TxRing ring = makeTxRing(c, 4);
    ring.post(makeFrame(kMacB, kMacA, 60));
    poll(c);
    // The descriptor comes back even though nothing was sent, so a missing link does not block the
    // ring.
    EXPECT_FALSE(ring.opts1(0) & desc::kOwn);
    EXPECT_EQ(ack(), reg::kIntTxError);
    EXPECT_EQ(c.tallyCounters().txAborted, 1u);
    EXPECT_EQ(c.tallyCounters().txOk, 0u);
    EXPECT_EQ(partner.collectedCount(), 0u);
}

TEST_F(TxTest, DmaFaultStopsTheTransmitter) {
    TxRing ring = makeTxRing(c, 4);
    const emu::PhysAddr gone = dma().allocate(60, 8);
    // Allocating and then releasing yields an address that no longer belongs to mapped memory.
    dma().release(gone);
    ring.write(0, O | F | L, 60, gone);
    poll(c);
    EXPECT_EQ(ack(), reg::kIntTxError | reg::kIntSystemError);
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdTxEnable, 0);
    EXPECT_TRUE(ring.opts1(0) & desc::kOwn) << "a frame never read is not given back";
    EXPECT_EQ(c.stats().dmaFaults, 1u);
    // The cursor stays on the failed descriptor, which is why repairing index 0 in place is
    // enough.
    EXPECT_EQ(c.txCursor(), 0u);
    expectRefusedDma(c, {{RefusedDma::Kind::Read, 60, gone}});

    // Once the driver repairs the descriptor and restarts, the frame goes out.
    const emu::PhysAddr buf = dma().allocate(60, 8);
    dma().fill(buf, makeFrame(kMacB, kMacA, 60));
    ring.write(0, O | F | L, 60, buf);
    // The fault switched the transmitter off, so a poll without this write would be ignored.
    out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
}

TEST_F(TxTest, RingOutsideMappedMemoryIsADmaFault) {
    const emu::PhysAddr gone = dma().allocate(256, 256);
    dma().release(gone);
    out32(c, reg::kTxRingAddrLow, std::uint32_t(gone));
    out32(c, reg::kTxRingAddrHigh, std::uint32_t(gone >> 32));
    poll(c);
    EXPECT_EQ(ack(), reg::kIntTxError | reg::kIntSystemError);
    EXPECT_EQ(c.stats().dmaFaults, 1u);
    // The refused read is 16 bytes, one descriptor, at the ring's base: the fault comes from the
    // descriptor fetch, before any frame buffer is known.
    expectRefusedDma(c, {{RefusedDma::Kind::Read, 16, gone}});
}

}  // namespace
}  // namespace simtest
