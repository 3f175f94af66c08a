// The one fixture every simulator test goes through: an emulated machine
// with its verifier, controllers plugged into its PCI bus, their registers
// reached the way the bus reaches them, their DMA going through the
// machine's physical memory into blocks the test shares with it, time on the
// machine's clock and each interrupt line being the slot's. TearDown (from
// emu::EmuTest) fails a test that leaves a verifier violation behind, so a
// test that provokes a refused access takes it with expectRefusedDma().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emu/pci.h"
#include "emu/testing.h"
#include "rings.h"
#include "shared_memory.h"
#include "sim/sim.h"

namespace simtest {

// A device access the machine refused.
struct RefusedDma {
    enum class Kind { Read, Write };
    Kind kind;
    std::size_t bytes;
    emu::PhysAddr pa;
};

// A controller with this station address and the rest as configured by default.
inline sim::ControllerConfig withMac(const MacAddress& mac = kMacA) {
    sim::ControllerConfig cfg;
    cfg.mac = mac;
    return cfg;
}

class SimTest : public emu::EmuTest {
protected:
    ~SimTest() override;
    void TearDown() override;

    // A controller plugged into the machine's bus (which attaches it).
    sim::Controller& addController(sim::ControllerConfig config = {});
    // Takes the controller off the bus; the machine detaches it.
    void unplug(sim::Controller& c);
    // The slot's interrupt line as the machine sees it. It must agree with
    // the level the controller believes it drives.
    bool interruptLine(const sim::Controller& c);
    SharedMemory& dma() { return memory_; }

    // Register access as the bus performs it once it has decoded the port:
    // into the slot's device at the BAR-relative offset, with the interrupt
    // lines sampled afterwards.
    std::uint8_t in8(sim::Controller& c, std::uint32_t off) { return std::uint8_t(portIn(c, off, 1)); }
    std::uint16_t in16(sim::Controller& c, std::uint32_t off) { return std::uint16_t(portIn(c, off, 2)); }
    std::uint32_t in32(sim::Controller& c, std::uint32_t off) { return portIn(c, off, 4); }
    void out8(sim::Controller& c, std::uint32_t off, std::uint8_t v) { portOut(c, off, 1, v); }
    void out16(sim::Controller& c, std::uint32_t off, std::uint16_t v) { portOut(c, off, 2, v); }
    void out32(sim::Controller& c, std::uint32_t off, std::uint32_t v) { portOut(c, off, 4, v); }
    std::uint32_t portIn(sim::Controller& c, std::uint32_t off, unsigned width);
    void portOut(sim::Controller& c, std::uint32_t off, unsigned width, std::uint32_t value);

    // Reads IntrStatus and writes it back, as a driver acknowledges; returns
    // the causes that were pending.
    std::uint16_t acknowledge(sim::Controller& c);

    void advanceNs(std::uint64_t ns) { machine.advance(ns); }
    void advanceUs(std::uint64_t us) { machine.advance(us * 1000); }
    std::uint64_t nowNs() const { return machine.nowNs(); }

    TxRing makeTxRing(sim::Controller& c, std::size_t entries);
    RxRing makeRxRing(sim::Controller& c, std::size_t entries, std::uint32_t bufferSize = 0x640);
    // Receiver and transmitter on, with these accept bits, 1600-byte frames
    // and the six causes a driver enables.
    void startEngines(sim::Controller& c, std::uint32_t acceptBits = 0x0E);
    void poll(sim::Controller& c) { out8(c, sim::reg::kTxPoll, sim::reg::kTxPollNormal); }
    // Lets every pending negotiation finish.
    void settleLink() { advanceUs(5'000); }

    // PHY cycles with the polling a driver does (100 µs between polls, at
    // most 100 polls; a read's value from the read after the one that saw
    // the flag). A read that never completes gives none.
    std::optional<std::uint16_t> phyRead(sim::Controller& c, unsigned reg);
    bool phyWrite(sim::Controller& c, unsigned reg, std::uint16_t value);

    sim::Cable& connect(sim::Port& a, sim::Port& b);
    sim::LinkPartner& addPartner(sim::Abilities abilities = sim::Abilities::all());

    // Takes every violation recorded so far and checks that they are
    // exactly these accesses by c, refused for lying outside every live
    // mapping, in this order.
    void expectRefusedDma(const sim::Controller& c, const std::vector<RefusedDma>& expected);
    // Device accesses refused so far (without taking them).
    std::size_t refusedDmaCount();

private:
    emu::PciSlot& slotOf(const sim::Controller& c);
    // Cables first, then every controller still on the bus: nothing is left
    // to touch memory or the clock once the test is over.
    void unplugAll();

    // Declared first, destroyed last: controllers may reach it until then.
    SharedMemory memory_{machine.physicalMemory()};
    std::vector<std::unique_ptr<sim::Controller>> controllers_;
    std::vector<std::unique_ptr<sim::LinkPartner>> partners_;
    std::vector<std::unique_ptr<sim::Cable>> cables_;  // last: unplugged first
};

}  // namespace simtest
