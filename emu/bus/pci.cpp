/*
 * Gives each plugged device a numbered slot with I/O and memory address ranges for its BARs, and
 * answers which slot serves a port. The bus owns the slots under one mutex, and a change to them
 * also draws a new decoding number, by which port lookups remembered elsewhere can tell they are
 * out of date. Through its slot a device raises its interrupt line and copies to and from physical
 * memory. Such a copy tries a quick path first, then a checked one that records a rule violation
 * on refusal.
 */
#include "emu/pci.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "emu/adapter.h"
#include "emu/interrupts.h"
#include "emu/machine.h"

namespace emu {

namespace {
// Division instead of a mask, so the alignment may be any nonzero number: alignUp(0x1234, 0x100)
// gives 0x1300, and an aligned value stays as it is.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}
// Shared by every bus of the process, so that no two decodings look alike.
std::uint64_t freshPortDecoding() {
    // Starts at 1, so 0 is never handed out and a cache whose decoding is still 0 matches no bus.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
// Doubles the minimum until it covers the size: size 0x2000 with minimum 0x1000 gives 0x2000,
// while size 0x40 with minimum 0x100 stays at 0x100. The minimum must not be zero, or the loop
// would not end.
std::uint64_t barAlignment(std::uint32_t size, std::uint64_t minimum) {
    // BARs are naturally aligned to their (power-of-two) size.
    std::uint64_t a = minimum;
    while (a < size)
        a <<= 1;
    return a;
}
}  // namespace

void PciSlot::Line::setLevel(bool asserted) {
    // The exchange returns the level before this call, so only a real edge reaches the interrupt
    // controller; setting the same level again reports nothing.
    bool was = level_.exchange(asserted);
    if (was && !asserted)
        machine_.interrupts().lineDropped(&slot_);
    else if (!was && asserted)
        machine_.interrupts().lineRaised(&slot_);
}

// Every DMA access sees what the processors published to this device (a port
// write) or to all devices (a barrier), and publishes in turn what the device
// did: a buffer the device wrote is readable, and one it read reusable, only
// after a point that orders it.
template <typename Access>
PhysicalMemory::Access PciSlot::Dma::ordered(Access access) {
    slot_.order.toDevice.acquire();
    machine_.barrierOrder().toDevice.acquire();
    const PhysicalMemory::Access result = access();
    slot_.order.toDriver.release();
    machine_.barrierOrder().toDriver.release();
    return result;
}

namespace {
// Kept apart from the copies, which every frame makes, as only a refusal needs text.
[[gnu::cold, gnu::noinline]] void reportRefused(Machine& m, PciSlot& slot, PhysicalMemory::Access why, const char* did,
                                                std::size_t len, PhysAddr pa) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(pa));
    const std::string access =
        "device in slot " + std::to_string(slot.number) + " " + did + " " + std::to_string(len) + " bytes at PA 0x" + b;
    if (why == PhysicalMemory::Access::HeldReceive)
        m.violation(Rule::DmaIntoHeldReceiveBuffer, access + " into a receive buffer the stack holds", slot.adapter);
    else
        m.violation(Rule::DmaOutsideMapping, access + " outside every live mapping", slot.adapter);
}
}  // namespace

// The copy of almost every access, then (out of line, so that the copy
// keeps nothing in registers for it) everything else.
bool PciSlot::Dma::dmaRead(PhysAddr pa, void* dst, std::size_t len, std::size_t handoffBytes) {
    if (machine_.physicalMemory().copyInOneRegion(slot_.adapter, pa, static_cast<std::uint8_t*>(dst), len, false))
        [[likely]]
        return true;
    // A false from the quick copy is not yet a refusal; the checked path starts over with the
    // whole range and decides.
    return readChecked(pa, dst, len, handoffBytes);
}

bool PciSlot::Dma::dmaWrite(PhysAddr pa, const void* src, std::size_t len, std::size_t handoffBytes) {
    // The source is only read.
    if (machine_.physicalMemory().copyInOneRegion(
            slot_.adapter, pa, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(src)), len, true)) [[likely]]
        return true;
    return writeChecked(pa, src, len, handoffBytes);
}

bool PciSlot::Dma::readChecked(PhysAddr pa, void* dst, std::size_t len, std::size_t handoffBytes) {
    const auto r = ordered([&] { return machine_.physicalMemory().read(slot_.adapter, pa, dst, len, handoffBytes); });
    if (r == PhysicalMemory::Access::Ok)
        return true;
    reportRefused(machine_, slot_, r, "read", len, pa);
    return false;
}

bool PciSlot::Dma::writeChecked(PhysAddr pa, const void* src, std::size_t len, std::size_t handoffBytes) {
    const auto r =
        ordered([&] { return machine_.physicalMemory().write(slot_.adapter, pa, src, len, handoffBytes); });
    if (r == PhysicalMemory::Access::Ok)
        return true;
    reportRefused(machine_, slot_, r, "wrote", len, pa);
    return false;
}

// Interrupt level and vector follow from the slot number: slot 2 gets level 12 and vector 0x52.
PciSlot::PciSlot(Machine& m, unsigned n, Device& d)
    : number(n),
      device(&d),
      irqLevel(10 + n),
      irqVector(0x50 + n),
      line(m, *this),
      dma(m, *this),
      host{dma, m.clock(), line} {}

std::optional<BarAssignment> PciSlot::ioBar() const {
    for (const auto& b : bars)
        if (b.kind == Bar::Kind::Io)
            return b;
    return std::nullopt;
}

// The whole access must lie in one BAR. With base 0x1000 and size 0x100, a 2-byte access at 0x10FE
// ends at 0x1100 and fits, but a 4-byte one does not.
std::optional<BarAssignment> PciSlot::ioBarHolding(std::uint64_t port, unsigned width) const {
    for (const auto& b : bars)
        if (b.kind == Bar::Kind::Io && port >= b.base && port + width <= b.base + b.size)
            return b;
    return std::nullopt;
}

std::optional<BarAssignment> PciSlot::memoryBar() const {
    for (const auto& b : bars)
        if (b.kind == Bar::Kind::Memory)
            return b;
    return std::nullopt;
}

PciBus::PciBus(Machine& machine) : machine_(machine), portDecoding_(freshPortDecoding()) {}

// Call this after the tables have changed: a number drawn earlier could be remembered together
// with the old contents.
void PciBus::portDecodingChanged() {
    portDecoding_.store(freshPortDecoding(), std::memory_order_release);
}

PciSlot& PciBus::plug(Device& device) {
    PciSlot* slot;
    {
        std::lock_guard lk(mutex_);
        for (const auto& s : slots_)
            if (s->device == &device)
                throw std::logic_error("device is already plugged into this machine");
        // Numbers only count up, so a slot number is not given out again after an unplug.
        slots_.push_back(std::make_unique<PciSlot>(machine_, nextNumber_++, device));
        slot = slots_.back().get();
        for (const Bar& bar : device.bars()) {
            BarAssignment a{bar.kind, 0, bar.size};
            if (bar.kind == Bar::Kind::Io) {
                // With nextIo_ at 0x1100, a BAR of size 0x400 goes to 0x1400 and nextIo_ becomes
                // 0x1800; the ports skipped for alignment stay unused. A small BAR still takes
                // 0x100 ports.
                std::uint64_t base = alignUp(nextIo_, barAlignment(bar.size, 0x100));
                a.base = base;
                nextIo_ = static_cast<std::uint32_t>(base + std::max<std::uint32_t>(bar.size, 0x100));
            } else {
                std::uint64_t base = alignUp(nextMemory_, barAlignment(bar.size, 0x1000));
                a.base = base;
                nextMemory_ = base + std::max<std::uint32_t>(bar.size, 0x1000);
            }
            slot->bars.push_back(a);
        }
    }
    portDecodingChanged();
    // Runs with mutex_ released, so a device may query the bus from attach() without locking it
    // twice.
    device.attach(slot->host);
    slot->attached = true;
    return *slot;
}

void PciBus::unplug(PciSlot& slot) {
    if (slot.attached) {
        // The device is detached while its slot still exists, since the host it was given lives in
        // the slot. The erase below destroys the slot, and the caller's reference with it.
        slot.attached = false;
        slot.device->detach();
    }
    std::lock_guard lk(mutex_);
    std::erase_if(slots_, [&](const auto& s) { return s.get() == &slot; });
    portDecodingChanged();
}

PciSlot* PciBus::slotOf(const Device& device) const {
    std::lock_guard lk(mutex_);
    for (const auto& s : slots_)
        if (s->device == &device)
            return s.get();
    return nullptr;
}

PciSlot* PciBus::slotForPort(std::uint32_t port, unsigned width) const {
    std::lock_guard lk(mutex_);
    for (const auto& s : slots_) {
        for (const auto& b : s->bars) {
            if (b.kind != Bar::Kind::Io)
                continue;
            // Widened to 64 bits before adding, so a port near the top of the 32-bit range cannot
            // wrap round into a low BAR.
            if (port >= b.base && std::uint64_t(port) + width <= b.base + b.size)
                return s.get();
        }
    }
    return nullptr;
}

// A snapshot: the pointers are not owned, and each is good only until its slot is unplugged.
std::vector<PciSlot*> PciBus::slots() const {
    std::lock_guard lk(mutex_);
    std::vector<PciSlot*> out;
    for (const auto& s : slots_)
        out.push_back(s.get());
    return out;
}

}  // namespace emu
