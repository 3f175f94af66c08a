// A sender whose transmit timer fires late (on a real-time clock, its thread
// not scheduled) catches up and sends every frame that fell due meanwhile in
// one batch. On the wire those frames came one after another at line rate,
// which the far end's receive engine outpaces, so none may be lost there:
// the far end takes each frame as of its time on the wire.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class LateSenderTest : public SimTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    static ControllerConfig realistic(const MacAddress& mac) {
        ControllerConfig cfg = withMac(mac);
        cfg.timings = Timings::realistic();
        return cfg;
    }
    LateSenderTest() : a(addController(realistic(kMacA))), b(addController(realistic(kMacB))) {
        connect(a.port(), b.port());
        settleLink();
        startEngines(a);
        startEngines(b);
    }
    Controller& a;
    Controller& b;
};

TEST_P(LateSenderTest, EveryFrameOfTheCatchUpBatchReachesTheFarRing) {
    constexpr std::size_t kFrames = 400;  // over six receive FIFOs' worth
    TxRing tx = makeTxRing(a, 512);
    RxRing rx = makeRxRing(b, 512);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < kFrames; ++i) {
        frames.push_back(makeFrame(kMacB, kMacA, 60, std::uint8_t(i)));
        tx.post(frames.back());
    }
    a.controls().delayTransmitTimer(GetParam());
    poll(a);
    advanceUs(5'000);

    EXPECT_EQ(a.stats().framesSent, kFrames);
    EXPECT_EQ(b.stats().rxFifoOverflows, 0u);
    EXPECT_EQ(in32(b, reg::kRxMissed), 0u);
    ASSERT_EQ(b.stats().framesReceived, kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(rx.frame(i), frames[i]) << "descriptor " << i;
}

// Late by nothing, by less than a FIFO's worth of frames on the wire, and by
// several FIFOs' worth.
INSTANTIATE_TEST_SUITE_P(Lateness, LateSenderTest, ::testing::Values(0, 10'000, 50'000, 200'000),
                         [](const auto& info) { return std::to_string(info.param / 1000) + "us"; });

}  // namespace
}  // namespace simtest
