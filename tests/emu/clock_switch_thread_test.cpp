// The clock's time is read without its lock. While real time starts and
// stops over and over, and virtual time moves in between, readers on other
// threads never see the time go back.
#include <atomic>
#include <thread>
#include <vector>

#include "emu/testing.h"

namespace emu {
namespace {

class ClockSwitchThreadTest : public EmuTest {};

TEST_F(ClockSwitchThreadTest, ReadersNeverSeeTimeGoBackAsRealTimeStartsAndStops) {
    VirtualClock& clock = machine.clock();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> backwards{0};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            std::uint64_t last = clock.nowNs();
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::uint64_t now = clock.nowNs();
                if (now < last)
                    backwards.fetch_add(1);
                last = now;
                ++n;
            }
            reads.fetch_add(n);
        });
    const std::uint64_t before = clock.nowNs();
    for (int round = 0; round < 500; ++round) {
        clock.startRealTime();
        clock.advance(2'000);  // in real time: waits that long
        clock.stopRealTime();
        clock.advance(1'000);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(backwards.load(), 0u) << "of " << reads.load() << " reads";
    EXPECT_GE(clock.nowNs(), before + 500 * 3'000);
}

}  // namespace
}  // namespace emu
