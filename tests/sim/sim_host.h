// A small stand-in for the emulated machine, as much of it as a device
// sees: DMA into allocated "physical" ranges above 4 GiB, a virtual clock
// with ordered timers, and interrupt lines that record their level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "emu/device.h"

namespace simtest {

class TestDma final : public emu::DmaSpace {
public:
    static constexpr emu::PhysAddr kBase = 0x1'2340'0000ull;  // above 4 GiB

    // A zero-filled range at the next free address with the given
    // alignment; ranges are never adjacent, so running off the end of one
    // always fails.
    emu::PhysAddr allocate(std::size_t bytes, std::size_t alignment = 256);
    void release(emu::PhysAddr pa);

    bool dmaRead(emu::PhysAddr pa, void* dst, std::size_t len) override;
    bool dmaWrite(emu::PhysAddr pa, const void* src, std::size_t len) override;
    std::size_t rejected() const;

    // The test's own view of memory (not counted as device accesses).
    std::vector<std::uint8_t> bytes(emu::PhysAddr pa, std::size_t len) const;
    void fill(emu::PhysAddr pa, const std::vector<std::uint8_t>& data);
    std::uint32_t read32(emu::PhysAddr pa) const;
    void write32(emu::PhysAddr pa, std::uint32_t value);

private:
    struct Range {
        emu::PhysAddr base;
        std::vector<std::uint8_t> data;
    };
    // The range holding [pa, pa+len), or null.
    Range* find(emu::PhysAddr pa, std::size_t len);
    const Range* find(emu::PhysAddr pa, std::size_t len) const;

    mutable std::mutex mu_;
    std::map<emu::PhysAddr, Range> ranges_;
    emu::PhysAddr next_ = kBase;
    std::size_t rejected_ = 0;
};

class TestClock final : public emu::Clock {
public:
    std::uint64_t nowNs() const override;
    TimerId schedule(std::uint64_t delayNs, Callback cb) override;
    void cancel(TimerId id) override;

    // Moves time forward, firing due callbacks in time order (equal times in
    // scheduling order) without holding the clock's lock.
    void advance(std::uint64_t ns);
    std::size_t pending() const;

private:
    mutable std::mutex mu_;
    std::uint64_t now_ = 0;
    TimerId nextId_ = 1;
    std::map<std::pair<std::uint64_t, TimerId>, Callback> timers_;
};

class TestIrq final : public emu::InterruptLine {
public:
    void setLevel(bool asserted) override;
    bool level() const;
    std::size_t calls() const;

private:
    mutable std::mutex mu_;
    bool level_ = false;
    std::size_t calls_ = 0;
};

// One machine: shared memory and clock, one interrupt line per device.
class TestHost {
public:
    emu::DeviceHost hostFor(std::size_t device);
    TestDma& dma() { return dma_; }
    TestClock& clock() { return clock_; }
    TestIrq& irq(std::size_t device);

private:
    TestDma dma_;
    TestClock clock_;
    std::deque<TestIrq> irqs_;
};

}  // namespace simtest
