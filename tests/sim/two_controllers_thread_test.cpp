// Two controllers on one cable, each sending from a thread of its own.
#include <thread>

#include "two_controllers_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Sends 200 frames from each end at once and compares both receive rings only after the threads
// are joined. Each thread posts to and polls its own controller, while its frames land in the
// other one's receive ring.
TEST_F(TwoControllersTest, BothSendingAtOnceFromTwoThreads) {
    connect(a.port(), b.port());
    constexpr std::size_t kFrames = 200;
    // Two descriptors a frame make 400, so each transmit ring wraps during the run. The 200
    // received frames fit in 256 descriptors, so none is overwritten before it is checked.
    TxRing txA = makeTxRing(a, 256);
    TxRing txB = makeTxRing(b, 256);
    RxRing rxA = makeRxRing(a, 256);
    RxRing rxB = makeRxRing(b, 256);
    startEngines(a);
    startEngines(b);
    settleLink();

    auto sender = [this](Controller& from, TxRing& ring, const MacAddress& to, const MacAddress& self) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            // The segments must cover the frame: 14 + (46 + i) = 60 + i.
            ring.post(makeFrame(to, self, 60 + i, std::uint8_t(i)), {14, 46 + i});
            poll(from);
        }
    };
    std::thread ta(sender, std::ref(a), std::ref(txA), kMacB, kMacA);
    std::thread tb(sender, std::ref(b), std::ref(txB), kMacA, kMacB);
    ta.join();
    tb.join();

    for (std::size_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(rxB.frame(i), makeFrame(kMacB, kMacA, 60 + i, std::uint8_t(i)));
        EXPECT_EQ(rxA.frame(i), makeFrame(kMacA, kMacB, 60 + i, std::uint8_t(i)));
    }
    EXPECT_EQ(a.stats().framesReceived, kFrames);
    EXPECT_EQ(b.stats().framesReceived, kFrames);
}

}  // namespace
}  // namespace simtest
