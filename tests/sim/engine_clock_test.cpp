// Both DMA engines on the clock (Timings::realistic()): a poll returns
// before anything is read, descriptors are fetched and given back one by
// one, and frames arrive while the driver is busy. Each wrong driver
// sequence below would pass against engines that finish inside the poll.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

ControllerConfig realistic() {
    ControllerConfig cfg = withMac();
    cfg.timings = Timings::realistic();
    return cfg;
}

class EngineClockTest : public SimTest {
protected:
    EngineClockTest() : c(addController(realistic())), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
        startEngines(c);
        acknowledge(c);
    }
    const Timings t = Timings::realistic();
    // Advances in small steps until `done` holds (at most 10 ms).
    template <typename F>
    bool runUntil(F done) {
        for (int i = 0; i < 100'000; ++i) {
            if (done())
                return true;
            advanceNs(100);
        }
        return done();
    }
    emu::PhysAddr bufferOf(const TxRing& ring, std::size_t index) {
        const emu::PhysAddr d = ring.descriptorAddress(index);
        return emu::PhysAddr(dma().read32(d + 8)) | emu::PhysAddr(dma().read32(d + 12)) << 32;
    }
    bool owned(const TxRing& ring, std::size_t index) { return (ring.opts1(index) & desc::kOwn) != 0; }
    Controller& c;
    LinkPartner& partner;
};

TEST_F(EngineClockTest, TransmitFetchesSendsAndGivesBackStepByStep) {
    TxRing ring = makeTxRing(c, 8);
    const Frame f = makeFrame(kMacB, kMacA, 100);
    ring.post(f, {40, 60});
    c.setTracing(true);
    poll(c);
    EXPECT_EQ(c.trace().size(), 1u) << "the poll returns before the engine has read anything";
    EXPECT_TRUE(owned(ring, 0));

    ASSERT_TRUE(runUntil([&] { return !owned(ring, 1); }));
    EXPECT_EQ(partner.takeCollected(), std::vector<Frame>{f});
    const std::vector<TraceEvent> dma = trace::only(c.trace(), {TraceKind::DmaRead, TraceKind::DmaWrite});
    ASSERT_EQ(dma.size(), 6u);  // descriptor, buffer, descriptor, buffer, two write-backs
    const std::uint64_t start = c.trace()[0].timeNs;
    EXPECT_EQ(dma[0].timeNs - start, t.descriptorFetchNs);
    EXPECT_EQ(dma[2].timeNs - dma[0].timeNs, t.descriptorFetchNs);
    EXPECT_EQ(dma[4], trace::dmaWrite(ring.descriptorAddress(0), 4));
    EXPECT_EQ(dma[4].timeNs - dma[2].timeNs, t.descriptorWriteBackNs)
        << "the descriptors are given back while the MAC sends the frame, not after it";
    EXPECT_EQ(dma[5].timeNs - dma[4].timeNs, t.descriptorWriteBackNs);
    const std::vector<TraceEvent> causes = trace::only(c.trace(), {TraceKind::Causes});
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].timeNs, dma[5].timeNs) << "transmit OK only once the last descriptor is back";
}

TEST_F(EngineClockTest, TransmitOkForOneFrameComesWhileTheNextIsStillOwned) {
    TxRing ring = makeTxRing(c, 8);
    ring.post(makeFrame(kMacB, kMacA, 200, 1));
    ring.post(makeFrame(kMacB, kMacA, 200, 2));
    poll(c);
    ASSERT_TRUE(runUntil([&] { return (in16(c, reg::kIntrStatus) & reg::kIntTxOk) != 0; }));
    EXPECT_FALSE(owned(ring, 0));
    EXPECT_TRUE(owned(ring, 1));

    // A driver that completes every frame in flight on transmit OK, without
    // testing OWN, gives frame 2's buffer back while the device has yet to
    // read it: the device's read is refused and the frame never leaves.
    dma().release(bufferOf(ring, 1));
    advanceUs(100);
    expectRefusedDma(c, {{RefusedDma::Kind::Read, 200, bufferOf(ring, 1)}});
    EXPECT_EQ(partner.takeCollected().size(), 1u);
}

TEST_F(EngineClockTest, ADriverTestingTheFirstDescriptorReusesOnesTheDeviceStillWritesBack) {
    TxRing ring = makeTxRing(c, 4);
    const Frame a = makeFrame(kMacB, kMacA, 300, 1);
    const Frame b = makeFrame(kMacB, kMacA, 300, 2);
    ring.post(a, {100, 100, 100});  // descriptors 0, 1, 2
    poll(c);
    // Wrong: frame A counts as done when its first descriptor is back, and
    // frame B goes into descriptors 3, 0, 1 at once.
    ASSERT_TRUE(runUntil([&] { return !owned(ring, 0); }));
    ASSERT_TRUE(owned(ring, 2)) << "the device is still giving back frame A";
    ring.post(b, {100, 100, 100});
    poll(c);
    advanceUs(100);
    EXPECT_EQ(partner.takeCollected(), std::vector<Frame>{a}) << "frame B was broken by A's late write-back";
    EXPECT_EQ(c.stats().txMalformed, 1u);
}

TEST_F(EngineClockTest, ADriverTestingTheLastDescriptorReusesNothingTooEarly) {
    TxRing ring = makeTxRing(c, 4);
    const Frame a = makeFrame(kMacB, kMacA, 300, 1);
    const Frame b = makeFrame(kMacB, kMacA, 300, 2);
    ring.post(a, {100, 100, 100});
    poll(c);
    ASSERT_TRUE(runUntil([&] { return !owned(ring, 2); }));
    ring.post(b, {100, 100, 100});
    poll(c);
    advanceUs(100);
    EXPECT_EQ(partner.takeCollected(), (std::vector<Frame>{a, b}));
}

TEST_F(EngineClockTest, ReleasingTheBuffersRightAfterThePollLosesTheFrame) {
    TxRing ring = makeTxRing(c, 4);
    ring.post(makeFrame(kMacB, kMacA, 80));
    poll(c);
    const emu::PhysAddr buffer = bufferOf(ring, 0);
    dma().release(buffer);  // wrong: the scatter/gather list goes before the device read it
    advanceUs(50);
    expectRefusedDma(c, {{RefusedDma::Kind::Read, 80, buffer}});
    EXPECT_EQ(partner.collectedCount(), 0u);
    EXPECT_EQ(in8(c, reg::kChipCommand) & reg::kCmdTxEnable, 0) << "a failed DMA stops the transmitter";
}

TEST_F(EngineClockTest, AFramePostedDuringAWalkGoesOutInTheSameWalk) {
    TxRing ring = makeTxRing(c, 8);
    ring.post(makeFrame(kMacB, kMacA, 60, 1));
    poll(c);
    advanceNs(t.descriptorFetchNs);  // frame 1 fetched, on the wire
    ring.post(makeFrame(kMacB, kMacA, 60, 2));
    poll(c);
    advanceUs(50);
    EXPECT_EQ(partner.takeCollected().size(), 2u);
}

TEST_F(EngineClockTest, GiveBackLimitHoldsTheRestOfTheFrame) {
    TxRing ring = makeTxRing(c, 8);
    ring.post(makeFrame(kMacB, kMacA, 120), {40, 40, 40});
    c.controls().limitTxGiveBack(1);
    poll(c);
    advanceUs(100);
    EXPECT_FALSE(owned(ring, 0));
    EXPECT_TRUE(owned(ring, 1));
    EXPECT_TRUE(owned(ring, 2));
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0) << "no cause for a frame not yet given back";
    EXPECT_EQ(partner.collectedCount(), 1u) << "the frame itself went out";
    c.controls().limitTxGiveBack(std::nullopt);
    advanceUs(10);
    EXPECT_FALSE(owned(ring, 2));
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntTxOk);
}

TEST_F(EngineClockTest, ReceiveWritesTheDataBeforeGivingTheDescriptorBack) {
    RxRing ring = makeRxRing(c, 4);
    const Frame f = makeFrame(kMacA, kMacB, 64);
    c.controls().inject(f);
    EXPECT_TRUE(ring.owned(0)) << "nothing happens inside the arrival";
    advanceNs(t.descriptorFetchNs);
    EXPECT_TRUE(ring.owned(0));
    EXPECT_EQ(dma().bytes(ring.buffer(0), f.size()), f) << "the data is already in the buffer";
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0);
    advanceNs(t.descriptorWriteBackNs);
    EXPECT_FALSE(ring.owned(0));
    EXPECT_EQ(ring.frame(0), f);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntRxOk);
}

TEST_F(EngineClockTest, StreamedFramesArriveOnTheClock) {
    RxRing ring = makeRxRing(c, 8);
    std::vector<Frame> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(makeFrame(kMacA, kMacB, 64, std::uint8_t(i)));
    c.controls().injectStream(frames, 10'000, 10'000);
    EXPECT_EQ(c.controls().pendingInjections(), 3u);
    advanceUs(15);
    EXPECT_FALSE(ring.owned(0));
    EXPECT_TRUE(ring.owned(1));
    advanceUs(20);
    EXPECT_EQ(ring.frame(2), frames[2]);
    EXPECT_EQ(c.controls().pendingInjections(), 0u);
}

// A frame that lands between a deferred pass's ring scan and its
// acknowledge: acknowledging last clears the only notice of it.
TEST_F(EngineClockTest, AFrameLandingDuringTheDeferredPassIsLostToALateAcknowledge) {
    RxRing ring = makeRxRing(c, 8);
    c.controls().injectAfter(20'000, makeFrame(kMacA, kMacB, 64));
    // Wrong order: scan the ring, stall (the frame lands), then acknowledge.
    EXPECT_TRUE(ring.owned(0));
    advanceUs(30);
    acknowledge(c);
    EXPECT_FALSE(ring.owned(0)) << "a completed frame waits in the ring";
    EXPECT_FALSE(interruptLine(c)) << "and nothing will ever call the driver for it";
}

TEST_F(EngineClockTest, AcknowledgingFirstKeepsTheNoticeOfAFrameThatLandsLater) {
    RxRing ring = makeRxRing(c, 8);
    c.controls().injectAfter(20'000, makeFrame(kMacA, kMacB, 64));
    acknowledge(c);
    EXPECT_TRUE(ring.owned(0));
    advanceUs(30);
    EXPECT_TRUE(interruptLine(c));
}

TEST_F(SimTest, AFrameCanLandBetweenTheAcknowledgeAndTheRingScanWithoutTheClockMoving) {
    Controller& c = addController(withMac());
    RxRing ring = makeRxRing(c, 8);
    startEngines(c);
    c.controls().injectOnAccess(reg::kIntrStatus, makeFrame(kMacA, kMacB, 64));
    EXPECT_EQ(c.controls().pendingInjections(), 1u);
    const std::uint16_t s = in16(c, reg::kIntrStatus);  // the deferred pass reads the causes...
    EXPECT_EQ(s, 0);
    EXPECT_FALSE(ring.owned(0)) << "...and the frame is in the ring before it acknowledges";
    out16(c, reg::kIntrStatus, s);
    EXPECT_TRUE(interruptLine(c)) << "written back as read, its receive OK stays pending";
    EXPECT_EQ(c.controls().pendingInjections(), 0u);
}

TEST_F(EngineClockTest, FramesArrivingFasterThanTheEngineQueueUntilTheFifoIsFull) {
    RxRing ring = makeRxRing(c, 128);
    ControllerConfig cfg = c.config();
    for (std::size_t i = 0; i < cfg.rxFifoFrames + 2; ++i)
        c.controls().inject(makeFrame(kMacA, kMacB, 64, std::uint8_t(i)));
    EXPECT_EQ(c.stats().rxFifoOverflows, 2u);
    EXPECT_EQ(in16(c, reg::kIntrStatus) & reg::kIntRxOverflow, reg::kIntRxOverflow);
    advanceUs(500);
    EXPECT_EQ(c.stats().framesReceived, cfg.rxFifoFrames);
}

// On a real-time clock the receive engine's timer can fire long after its
// step fell due (its thread not scheduled). Frames arriving at line rate
// meanwhile must find the FIFO as the engine, on its own time, has emptied
// it: fetch and write-back take less than a frame's time on the wire, so
// the wire cannot overflow the FIFO, however late the timer is.
TEST_F(EngineClockTest, FramesAtLineRateAreNotLostWhileTheReceiveTimerIsLate) {
    constexpr std::size_t kFrames = 200;  // over three FIFOs' worth
    constexpr std::uint64_t kLateNs = 1'000'000;
    const std::uint64_t interval = wireBytes(60) * t.wireNsPerByte;
    ASSERT_LT(t.descriptorFetchNs + t.descriptorWriteBackNs, interval);
    ASSERT_GT(kFrames * interval, kLateNs / 10);
    RxRing ring = makeRxRing(c, kFrames);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < kFrames; ++i)
        frames.push_back(makeFrame(kMacA, kMacB, 60, std::uint8_t(i)));
    c.controls().delayReceiveTimer(kLateNs);
    c.controls().injectStream(frames, interval, interval);

    advanceNs((kFrames + 1) * interval);
    EXPECT_EQ(c.controls().pendingInjections(), 0u);
    EXPECT_TRUE(ring.owned(kFrames - 1)) << "the last frame waits for the late timer";
    EXPECT_EQ(c.stats().rxFifoOverflows, 0u);
    EXPECT_EQ(in16(c, reg::kIntrStatus) & reg::kIntRxOverflow, 0);

    advanceNs(kLateNs);
    EXPECT_EQ(c.stats().framesReceived, kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(ring.frame(i), frames[i]) << "descriptor " << i;
}

}  // namespace
}  // namespace simtest
