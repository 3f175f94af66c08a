// Arming a timer costs the controller no heap allocation: the callback it
// hands the clock is small enough for the callback to hold in itself. The
// controller sits on a host of this test's own here, whose clock keeps the
// callbacks in room reserved beforehand, because the machine's clock
// allocates for every timer itself; that one is the clock's to answer for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "sim/controller.h"
#include "sim/registers.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

}  // namespace

// Every plain operator new in this test binary, counted while a test asks.
void* operator new(std::size_t bytes) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace simtest {
namespace {

using namespace sim;

class ReservedClock final : public emu::Clock {
public:
    ReservedClock() { pending.reserve(16); }
    std::uint64_t nowNs() const override { return now; }
    TimerId schedule(std::uint64_t delayNs, Callback cb) override {
        pending.push_back({now + delayNs, std::move(cb)});
        return pending.size();
    }
    void cancel(TimerId) override {}
    struct Timer {
        std::uint64_t dueNs;
        Callback cb;
    };
    std::vector<Timer> pending;
    std::uint64_t now = 0;
};

struct NoDma final : emu::DmaSpace {
    bool dmaRead(emu::PhysAddr, void*, std::size_t, std::size_t) override { return false; }
    bool dmaWrite(emu::PhysAddr, const void*, std::size_t, std::size_t) override { return false; }
};

struct Line final : emu::InterruptLine {
    void setLevel(bool) override {}
};

TEST(TimerAllocationTest, ArmingAndFiringATimerAllocatesNothing) {
    Controller c;
    NoDma dma;
    ReservedClock clock;
    Line line;
    c.attach({dma, clock, line});
    const std::size_t before = clock.pending.size();

    // A PHY read cycle: the controller arms its PHY access timer.
    counting = true;
    c.portWrite(reg::kPhyAccess, 4, 1u << reg::kPhyRegShift);
    counting = false;
    ASSERT_EQ(clock.pending.size(), before + 1);
    EXPECT_EQ(allocations.load(), 0u) << "arming the timer allocated";

    allocations = 0;
    counting = true;
    clock.now = clock.pending.back().dueNs;
    clock.pending.back().cb();
    counting = false;
    EXPECT_EQ(allocations.load(), 0u) << "the timer's callback allocated";
    EXPECT_FALSE(c.phyAccessPending());
    c.detach();
}

}  // namespace
}  // namespace simtest
