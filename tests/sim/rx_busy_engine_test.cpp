// A receive engine that is still on a frame keeps its order whatever its
// timings do meanwhile: a frame that arrives while the engine owes a
// write-back waits in the FIFO behind the frame the engine is on, even once
// the engine has been taken off the clock, where an idle engine would take
// it at once.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

TEST_F(SimTest, AFrameArrivingBeforeTheWriteBackWaitsBehindItEvenOffTheClock) {
    ControllerConfig cfg = withMac(kMacA);
    cfg.timings.descriptorWriteBackNs = 1'000;
    Controller& c = addController(cfg);
    RxRing ring = makeRxRing(c, 4);
    startEngines(c);
    acknowledge(c);

    const Frame first = makeFrame(kMacA, kMacB, 200, 1);
    const Frame second = makeFrame(kMacA, kMacB, 100, 2);
    c.controls().inject(first);
    ASSERT_TRUE(ring.owned(0)) << "the write-back is still to come";
    c.controls().setTimings(Timings::immediate());
    c.controls().inject(second);
    EXPECT_TRUE(ring.owned(0)) << "the second frame took nothing of the first's descriptor";

    advanceNs(1'000);
    ASSERT_FALSE(ring.owned(0));
    ASSERT_FALSE(ring.owned(1));
    EXPECT_EQ(ring.frame(0), first);
    EXPECT_EQ(ring.frame(1), second);
    EXPECT_EQ(c.rxCursor(), 2u);
    EXPECT_EQ(c.stats().framesReceived, 2u);
}

}  // namespace
}  // namespace simtest
