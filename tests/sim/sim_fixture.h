// The one fixture every simulator test goes through: a machine (TestHost),
// controllers attached to it, register access the way a machine performs it
// (through emu::Device), and rings laid out by hand in DMA memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/sim.h"
#include "sim_host.h"

namespace simtest {

using Frame = std::vector<std::uint8_t>;
using sim::MacAddress;

inline constexpr MacAddress kMacA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
inline constexpr MacAddress kMacB = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
inline constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet frame of `length` bytes: destination, source, a type field
// and a payload pattern that depends on `seed`.
Frame makeFrame(const MacAddress& dst, const MacAddress& src, std::size_t length, std::uint8_t seed = 0);

// A transmit ring laid out as a driver would: 16-byte descriptors, EOR on
// the last one, buffers of its own for every frame posted.
class TxRing {
public:
    TxRing(TestDma& dma, std::size_t entries);
    emu::PhysAddr base() const { return base_; }
    std::size_t entries() const { return entries_; }
    emu::PhysAddr descriptorAddress(std::size_t index) const { return base_ + index * 16; }
    std::uint32_t opts1(std::size_t index) const;
    // Writes one descriptor, keeping EOR where the ring has it.
    void write(std::size_t index, std::uint32_t flags, std::uint32_t length, emu::PhysAddr buffer);
    // Puts the frame into fresh buffers cut at `pieces` (whole frame when
    // empty) and hands the descriptors over from the next free index, FS on
    // the first, LS on the last, OWN on all. Returns the first index.
    std::size_t post(const Frame& frame, const std::vector<std::size_t>& pieces = {});
    std::size_t next() const { return next_; }

private:
    TestDma& dma_;
    emu::PhysAddr base_;
    std::size_t entries_;
    std::size_t next_ = 0;
};

// A receive ring with one buffer per descriptor, all armed (OWN and the
// buffer size), EOR on the last.
class RxRing {
public:
    RxRing(TestDma& dma, std::size_t entries, std::uint32_t bufferSize = 0x640);
    emu::PhysAddr base() const { return base_; }
    std::size_t entries() const { return entries_; }
    emu::PhysAddr descriptorAddress(std::size_t index) const { return base_ + index * 16; }
    emu::PhysAddr buffer(std::size_t index) const { return buffers_.at(index); }
    std::uint32_t bufferSize() const { return bufferSize_; }
    std::uint32_t opts1(std::size_t index) const;
    bool owned(std::size_t index) const { return (opts1(index) & sim::desc::kOwn) != 0; }
    std::uint32_t length(std::size_t index) const { return opts1(index) & sim::desc::kRxLengthMask; }
    // The completed frame in descriptor `index` (its reported length).
    Frame frame(std::size_t index) const;
    void arm(std::size_t index);
    void disarm(std::size_t index);

private:
    TestDma& dma_;
    emu::PhysAddr base_;
    std::size_t entries_;
    std::uint32_t bufferSize_;
    std::vector<emu::PhysAddr> buffers_;
};

class SimTest : public ::testing::Test {
protected:
    // A controller attached to the machine with its own interrupt line.
    sim::Controller& addController(sim::ControllerConfig config = {});
    TestIrq& irq(const sim::Controller& c);
    TestDma& dma() { return host_.dma(); }

    // Register access as the machine performs it.
    std::uint8_t in8(sim::Controller& c, std::uint32_t off) { return std::uint8_t(c.portRead(off, 1)); }
    std::uint16_t in16(sim::Controller& c, std::uint32_t off) { return std::uint16_t(c.portRead(off, 2)); }
    std::uint32_t in32(sim::Controller& c, std::uint32_t off) { return c.portRead(off, 4); }
    void out8(sim::Controller& c, std::uint32_t off, std::uint8_t v) { c.portWrite(off, 1, v); }
    void out16(sim::Controller& c, std::uint32_t off, std::uint16_t v) { c.portWrite(off, 2, v); }
    void out32(sim::Controller& c, std::uint32_t off, std::uint32_t v) { c.portWrite(off, 4, v); }

    void advanceNs(std::uint64_t ns) { host_.clock().advance(ns); }
    void advanceUs(std::uint64_t us) { host_.clock().advance(us * 1000); }
    std::uint64_t nowNs() const { return const_cast<TestHost&>(host_).clock().nowNs(); }

    TxRing makeTxRing(sim::Controller& c, std::size_t entries);
    RxRing makeRxRing(sim::Controller& c, std::size_t entries, std::uint32_t bufferSize = 0x640);
    // Receiver and transmitter on, with these accept bits, 1600-byte frames
    // and the six causes a driver enables.
    void startEngines(sim::Controller& c, std::uint32_t acceptBits = 0x0E);
    void poll(sim::Controller& c) { out8(c, sim::reg::kTxPoll, sim::reg::kTxPollNormal); }
    // Lets every pending negotiation finish.
    void settleLink() { advanceUs(5'000); }

    // PHY cycles with the polling a driver does (100 µs between polls, at
    // most 100 polls). A read that never completes gives none.
    std::optional<std::uint16_t> phyRead(sim::Controller& c, unsigned reg);
    bool phyWrite(sim::Controller& c, unsigned reg, std::uint16_t value);

    sim::Cable& connect(sim::Port& a, sim::Port& b);
    sim::LinkPartner& addPartner(sim::Abilities abilities = sim::Abilities::all());

private:
    TestHost host_;
    std::vector<std::unique_ptr<sim::Controller>> controllers_;
    std::vector<std::unique_ptr<sim::LinkPartner>> partners_;
    std::vector<std::unique_ptr<sim::Cable>> cables_;  // last: unplugged first
};

}  // namespace simtest
