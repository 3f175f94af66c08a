/*
 * Puts controllers, cables and link partners on an emulated machine and drives the controllers as
 * a driver would, through registers and shared memory. A test adds a controller, makes its rings,
 * which programs their addresses, and then starts the engines. The fixture owns these objects
 * through pointers, so the references it returns stay valid as more are added. Teardown cuts the
 * cables and unplugs the controllers before the base fixture finishes.
 */
#include "sim_fixture.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "emu/interrupts.h"

namespace simtest {

using namespace sim;

SimTest::~SimTest() {
    // A fixture whose constructor failed never reached TearDown.
    unplugAll();
}

void SimTest::TearDown() {
    unplugAll();
    emu::EmuTest::TearDown();
}

// May run more than once, from TearDown() and again from the destructor: a controller that is
// already off the bus has no slot and is skipped.
void SimTest::unplugAll() {
    cables_.clear();
    for (const auto& c : controllers_)
        if (emu::PciSlot* slot = machine.bus().slotOf(*c))
            machine.bus().unplug(*slot);
}

Controller& SimTest::addController(ControllerConfig config) {
    controllers_.push_back(std::make_unique<Controller>(std::move(config)));
    Controller& c = *controllers_.back();
    machine.bus().plug(c);
    return c;
}

void SimTest::unplug(Controller& c) {
    machine.bus().unplug(slotOf(c));
}

emu::PciSlot& SimTest::slotOf(const Controller& c) {
    emu::PciSlot* slot = machine.bus().slotOf(c);
    if (slot == nullptr)
        throw std::logic_error("controller not on the machine's bus");
    return *slot;
}

// Checks the machine's line against the controller's own state on each call, so a test that asks
// for one verifies both.
bool SimTest::interruptLine(const Controller& c) {
    const bool line = slotOf(c).line.asserted();
    EXPECT_EQ(line, c.interruptAsserted()) << "the machine's line and the controller disagree";
    return line;
}

// Writes back exactly the bits it read, so a cause that arrives between the two accesses is not
// part of the acknowledgement.
std::uint16_t SimTest::acknowledge(sim::Controller& c) {
    const std::uint16_t s = in16(c, reg::kIntrStatus);
    out16(c, reg::kIntrStatus, s);
    return s;
}

std::uint32_t SimTest::portIn(Controller& c, std::uint32_t off, unsigned width) {
    emu::PciSlot& slot = slotOf(c);
    const std::uint32_t value = slot.device->portRead(off, width);
    // The access goes straight to the device, so the interrupt lines are sampled here for the
    // machine to notice a change it caused.
    machine.interrupts().sample();
    return value;
}

void SimTest::portOut(Controller& c, std::uint32_t off, unsigned width, std::uint32_t value) {
    emu::PciSlot& slot = slotOf(c);
    slot.device->portWrite(off, width, value);
    machine.interrupts().sample();
}

// The ring object can be returned by value because its descriptors live in shared memory, whose
// address the controller has been given.
TxRing SimTest::makeTxRing(Controller& c, std::size_t entries) {
    TxRing ring(dma(), entries);
    out32(c, reg::kTxRingAddrLow, std::uint32_t(ring.base()));
    out32(c, reg::kTxRingAddrHigh, std::uint32_t(ring.base() >> 32));
    return ring;
}

RxRing SimTest::makeRxRing(Controller& c, std::size_t entries, std::uint32_t bufferSize) {
    RxRing ring(dma(), entries, bufferSize);
    out32(c, reg::kRxRingAddrLow, std::uint32_t(ring.base()));
    out32(c, reg::kRxRingAddrHigh, std::uint32_t(ring.base() >> 32));
    return ring;
}

// Call this after the rings are made. Enabling comes last, when the size limit, filter and
// interrupt mask are already in place.
void SimTest::startEngines(Controller& c, std::uint32_t acceptBits) {
    out16(c, reg::kRxMaxSize, 0x0640);
    out32(c, reg::kRxConfig, 0xE700 | acceptBits);
    out16(c, reg::kIntrMask, 0x006F);
    out8(c, reg::kChipCommand, reg::kCmdRxEnable | reg::kCmdTxEnable);
}

std::optional<std::uint16_t> SimTest::phyRead(Controller& c, unsigned reg) {
    // Writing with the flag clear requests a read, and the flag turns set once the data is there.
    // Polling 100 times at 100 us allows 10 ms of machine time before giving up.
    out32(c, reg::kPhyAccess, (reg & 0x1F) << 16);
    for (int i = 0; i < 100; ++i) {
        if (in32(c, reg::kPhyAccess) & reg::kPhyFlag)
            return std::uint16_t(in32(c, reg::kPhyAccess));  // the data of the read after the flag
        advanceUs(100);
    }
    return std::nullopt;
}

bool SimTest::phyWrite(Controller& c, unsigned reg, std::uint16_t value) {
    // The flag works the other way round for a write: it is set with the request and clears when
    // the write is done.
    out32(c, reg::kPhyAccess, reg::kPhyFlag | (reg & 0x1F) << 16 | value);
    for (int i = 0; i < 100; ++i) {
        if (!(in32(c, reg::kPhyAccess) & reg::kPhyFlag))
            return true;
        advanceUs(100);
    }
    return false;
}

Cable& SimTest::connect(Port& a, Port& b) {
    cables_.push_back(std::make_unique<Cable>(a, b));
    return *cables_.back();
}

LinkPartner& SimTest::addPartner(Abilities abilities) {
    partners_.push_back(std::make_unique<LinkPartner>(abilities));
    return *partners_.back();
}

void SimTest::expectRefusedDma(const Controller& c, const std::vector<RefusedDma>& expected) {
    const unsigned slot = slotOf(c).number;
    const std::vector<emu::Violation> seen = takeViolations();
    // ASSERT leaves only this helper, not the calling test. It also keeps the loop below from
    // indexing past the violations seen.
    ASSERT_EQ(seen.size(), expected.size()) << [&] {
        std::string all;
        for (const emu::Violation& v : seen)
            all += "\n  " + emu::formatViolation(v);
        return "violations recorded:" + all;
    }();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RefusedDma& e = expected[i];
        char pa[32];
        std::snprintf(pa, sizeof pa, "%llx", static_cast<unsigned long long>(e.pa));
        // The verifier's wording is matched in full, so slot, direction, byte count and address
        // must all agree, as in "wrote 60 bytes".
        const std::string what = "device in slot " + std::to_string(slot) +
                                 (e.kind == RefusedDma::Kind::Read ? " read " : " wrote ") + std::to_string(e.bytes) +
                                 " bytes at PA 0x" + pa + " outside every live mapping";
        EXPECT_EQ(seen[i].rule, emu::Rule::DmaOutsideMapping) << emu::formatViolation(seen[i]);
        EXPECT_EQ(seen[i].message, what);
    }
}

std::size_t SimTest::refusedDmaCount() {
    return machine.verifier().count(emu::Rule::DmaOutsideMapping);
}

}  // namespace simtest
