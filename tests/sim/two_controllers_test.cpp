// Two controllers on one cable: negotiation needs both ends, and frames go
// from one transmit ring to the other's receive ring by DMA, both ways.
#include "two_controllers_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Steps virtual time across the moment both ends have negotiated, then moves frames between the
// rings and compares what lands in memory with the cable's tap and the counters. Rings are set up
// and engines started before the link settles, and posted frames leave only when poll is called.
TEST_F(TwoControllersTest, LinkComesUpWhenBothEndsHaveNegotiated) {
    Cable& cable = connect(a.port(), b.port());
    // b needs 3,000 us, so this stops one microsecond short although a was ready at 1,000 us.
    advanceUs(2'999);
    EXPECT_EQ(in8(a, reg::kPhyStatus), 0);
    EXPECT_EQ(in8(b, reg::kPhyStatus), 0);
    advanceUs(1);
    EXPECT_EQ(in8(a, reg::kPhyStatus), 0x13);
    EXPECT_EQ(in8(b, reg::kPhyStatus), 0x13);
    EXPECT_EQ(cable.link(), (LinkMode{1000, true}));
    EXPECT_EQ(in16(a, reg::kIntrStatus), reg::kIntLinkChange);
    EXPECT_EQ(in16(b, reg::kIntrStatus), reg::kIntLinkChange);

    // One end renegotiating takes the link down at both.
    out32(a, reg::kPhyAccess, reg::kPhyFlag | 0u << 16 | 0x1200);
    // 20 us is well inside a's 1 ms negotiation, so b is read while the link is still down.
    advanceUs(20);
    EXPECT_EQ(in8(b, reg::kPhyStatus), 0);
    settleLink();
    EXPECT_EQ(in8(a, reg::kPhyStatus), 0x13);
    EXPECT_EQ(in8(b, reg::kPhyStatus), 0x13);
}

TEST_F(TwoControllersTest, FramesMoveFromRingToRingBothWays) {
    Cable& cable = connect(a.port(), b.port());
    std::vector<std::pair<const Port*, Frame>> tapped;
    cable.setTap([&](const Port& from, std::span<const std::uint8_t> f) {
        // The span is only a view, so the bytes are copied for the comparisons at the end.
        tapped.emplace_back(&from, Frame(f.begin(), f.end()));
    });
    TxRing txA = makeTxRing(a, 16);
    TxRing txB = makeTxRing(b, 16);
    RxRing rxA = makeRxRing(a, 8);
    RxRing rxB = makeRxRing(b, 8);
    startEngines(a);
    startEngines(b);
    settleLink();
    // Clears the link-change bits, which would break the exact status comparisons below.
    out16(a, reg::kIntrStatus, 0xFFFF);
    out16(b, reg::kIntrStatus, 0xFFFF);

    const std::vector<Frame> aToB = {makeFrame(kMacB, kMacA, 60, 1), makeFrame(kMacB, kMacA, 1514, 2),
                                     makeFrame(kBroadcast, kMacA, 342, 3)};
    txA.post(aToB[0]);
    // Segment lengths must add up to the frame: 14 + 500 + 1000 = 1514.
    txA.post(aToB[1], {14, 500, 1000});
    txA.post(aToB[2], {42, 300});
    poll(a);
    for (std::size_t i = 0; i < aToB.size(); ++i)
        EXPECT_EQ(rxB.frame(i), aToB[i]);
    EXPECT_EQ(in16(a, reg::kIntrStatus), reg::kIntTxOk);
    EXPECT_EQ(in16(b, reg::kIntrStatus), reg::kIntRxOk);
    EXPECT_TRUE(interruptLine(b));

    const std::vector<Frame> bToA = {makeFrame(kMacA, kMacB, 100, 4), makeFrame(kMacA, kMacB, 1000, 5)};
    for (const Frame& f : bToA)
        txB.post(f, {f.size() / 2, f.size() - f.size() / 2});
    poll(b);
    for (std::size_t i = 0; i < bToA.size(); ++i)
        EXPECT_EQ(rxA.frame(i), bToA[i]);

    // A frame to an address B does not accept never reaches its ring.
    txA.post(makeFrame({0x02, 0x99, 0, 0, 0, 9}, kMacA, 60));
    poll(a);
    // Descriptors 0 to 2 took the three earlier frames, so an untouched descriptor 3 shows that
    // nothing more was delivered.
    EXPECT_TRUE(rxB.owned(3));
    // 3 from a, 2 from b and the unaccepted one: the cable carries it, and B's address filter
    // drops it.
    EXPECT_EQ(cable.framesCarried(), 6u);
    ASSERT_EQ(tapped.size(), 6u);
    EXPECT_EQ(tapped[0].first, &a.port());
    EXPECT_EQ(tapped[1].second, aToB[1]);
    EXPECT_EQ(tapped[3].first, &b.port());
    EXPECT_EQ(a.tallyCounters().txOk, 4u);
    EXPECT_EQ(b.tallyCounters().rxOk, 3u);
}

}  // namespace
}  // namespace simtest
