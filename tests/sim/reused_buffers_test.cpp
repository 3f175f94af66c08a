// The engines keep their frame buffers from frame to frame: a transmitted
// frame leaves in a buffer an earlier, longer frame went out in, and a
// received one waits in a FIFO slot an earlier frame filled. Whatever those
// held before, each frame arrives with its own length and bytes only.
#include "two_controllers_fixture.h"

namespace simtest {
namespace {

using namespace sim;

TEST_F(TwoControllersTest, EachFrameArrivesWholeInBuffersThatLongerFramesFilledBefore) {
    connect(a.port(), b.port());
    TxRing tx = makeTxRing(a, 64);
    RxRing rx = makeRxRing(b, 64);
    startEngines(a);
    startEngines(b);
    settleLink();

    // Batch after batch, each shorter than the one before, so that every
    // buffer and slot a frame lands in last held more.
    const std::vector<std::vector<std::size_t>> batches = {
        {1514, 1514, 1514, 1514, 1514, 1514, 1514, 1514, 1514, 1514},
        {1000, 999, 800, 700, 600, 500, 400, 300, 200, 100},
        {61, 60, 59, 20, 14, 61, 60, 59, 20, 14},
    };
    std::vector<Frame> expected;
    std::uint8_t seed = 0;
    for (const std::vector<std::size_t>& lengths : batches) {
        for (std::size_t length : lengths) {
            Frame f = makeFrame(kMacB, kMacA, length, ++seed);
            tx.post(f);
            f.resize(std::max<std::size_t>(f.size(), 60), 0);  // padded with zeros on the wire
            expected.push_back(f);
        }
        poll(a);
    }
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(rx.frame(i), expected[i]) << "frame " << i;
    EXPECT_EQ(b.stats().framesReceived, expected.size());
}

}  // namespace
}  // namespace simtest
