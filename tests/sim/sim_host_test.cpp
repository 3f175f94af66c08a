// The stand-in machine itself: every other test relies on it rejecting
// stray DMA and firing timers in order.
#include "sim_host.h"

#include <gtest/gtest.h>

namespace simtest {
namespace {

TEST(TestDmaTest, AcceptsOnlyAccessesInsideAllocatedRanges) {
    TestDma dma;
    const emu::PhysAddr a = dma.allocate(64, 256);
    EXPECT_GT(a, 0xFFFFFFFFull);
    EXPECT_EQ(a % 256, 0u);
    std::uint8_t buf[64] = {};
    // The edges matter most: a zero-length access at the very end passes, while one byte there
    // fails.
    struct Case {
        emu::PhysAddr pa;
        std::size_t len;
        bool ok;
    } cases[] = {
        {a, 64, true},      {a + 63, 1, true},  {a + 64, 0, true}, {a - 1, 1, false},
        {a + 60, 8, false}, {a + 64, 1, false}, {0, 4, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dma.dmaRead(c.pa, buf, c.len), c.ok) << std::hex << c.pa << " " << c.len;
        EXPECT_EQ(dma.dmaWrite(c.pa, buf, c.len), c.ok) << std::hex << c.pa << " " << c.len;
    }
    // Four of the seven cases are refused, each once as a read and once as a write, which makes 8.
    EXPECT_EQ(dma.rejected(), 8u);
    dma.release(a);
    EXPECT_FALSE(dma.dmaRead(a, buf, 1));
}

TEST(TestClockTest, FiresDueTimersInOrderAndSkipsCancelled) {
    TestClock clock;
    std::vector<int> fired;
    clock.schedule(300, [&] { fired.push_back(3); });
    clock.schedule(100, [&] { fired.push_back(1); });
    const auto id = clock.schedule(200, [&] { fired.push_back(2); });
    // Due at 100 like the timer that pushes 1, but scheduled later, so 11 must follow 1.
    clock.schedule(100, [&] { fired.push_back(11); });
    clock.cancel(id);
    clock.advance(150);
    EXPECT_EQ(fired, (std::vector<int>{1, 11}));
    clock.schedule(100, [&] { fired.push_back(4); });  // due at 250
    // Time goes from 150 to 350, passing 250 and then 300, so 4 fires before 3 although it was
    // scheduled last.
    clock.advance(200);
    EXPECT_EQ(fired, (std::vector<int>{1, 11, 4, 3}));
    EXPECT_EQ(clock.nowNs(), 350u);
    EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
}  // namespace simtest
