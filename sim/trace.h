// The device trace: one ordered record of everything a controller did that a
// test may want to check a driver against — port and configuration-space
// accesses as the device received them, PHY cycles as they completed at the
// PHY, DMA, interrupt causes latched, the line, and resets.
//
// Events are appended under the controller's lock in the order they happen,
// so a port write comes before the DMA it starts and a PHY cycle appears at
// the moment it completes, not when it was asked for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

enum class TraceKind : std::uint8_t {
    PortRead,           // at = offset, size = width (1, 2, 4), value = what was read
    PortWrite,          // at = offset, size = width, value = what was written (masked to the width)
    ConfigRead,         // at = offset, size = bytes transferred, value = the first (up to) four bytes, little-endian
    ConfigWrite,        // as ConfigRead, for the bytes offered
    PhyRead,            // page, at = register, value: a read cycle completed at the PHY
    PhyWrite,           // page, at = register, value: a write cycle reached the PHY
    PhyAccessWhileBusy, // PhyAccess written while a cycle was in progress; value = the written word (the old cycle is lost)
    DmaRead,            // at = physical address, size = bytes, ok = the machine allowed it
    DmaWrite,           // as DmaRead
    Causes,             // value = the causes latched into IntrStatus by one event
    Line,               // value = 1 when the interrupt line rose, 0 when it fell
    ChipResetStart,     // software reset taken hold (also a restart by a write during one)
    ChipResetEnd,       // the reset bit cleared
    PhyResetStart,      // PHY control register reset written
    PhyResetEnd,        // the PHY reset bit cleared
    PowerState,         // value = the new PCI power state (0 = D0, 3 = D3hot)
};

struct TraceEvent {
    TraceKind kind{};
    std::uint64_t at = 0;     // offset, register or physical address (see TraceKind)
    std::uint32_t value = 0;
    std::uint32_t size = 0;   // width or length in bytes
    std::uint16_t page = 0;   // PHY page of a PHY cycle
    bool ok = true;           // a DMA the machine refused is recorded with ok = false
    std::uint64_t timeNs = 0; // host-clock time of the event

    // Time is left out, so a table of expected events compares directly;
    // a test that cares about when reads timeNs.
    bool operator==(const TraceEvent& o) const {
        return kind == o.kind && at == o.at && value == o.value && size == o.size && page == o.page && ok == o.ok;
    }
};

// Builders for tables of expected events.
namespace trace {
inline TraceEvent portRead(std::uint32_t offset, unsigned width, std::uint32_t value) {
    return {TraceKind::PortRead, offset, value, width};
}
inline TraceEvent portWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
    return {TraceKind::PortWrite, offset, value, width};
}
inline TraceEvent configRead(std::uint32_t offset, std::uint32_t bytes, std::uint32_t value) {
    return {TraceKind::ConfigRead, offset, value, bytes};
}
inline TraceEvent configWrite(std::uint32_t offset, std::uint32_t bytes, std::uint32_t value) {
    return {TraceKind::ConfigWrite, offset, value, bytes};
}
inline TraceEvent phyRead(std::uint16_t page, unsigned reg, std::uint16_t value) {
    return {TraceKind::PhyRead, reg, value, 0, page};
}
inline TraceEvent phyWrite(std::uint16_t page, unsigned reg, std::uint16_t value) {
    return {TraceKind::PhyWrite, reg, value, 0, page};
}
inline TraceEvent phyAccessWhileBusy(std::uint32_t written) {
    return {TraceKind::PhyAccessWhileBusy, 0x60, written, 4};
}
inline TraceEvent dmaRead(std::uint64_t pa, std::uint32_t bytes, bool ok = true) {
    return {TraceKind::DmaRead, pa, 0, bytes, 0, ok};
}
inline TraceEvent dmaWrite(std::uint64_t pa, std::uint32_t bytes, bool ok = true) {
    return {TraceKind::DmaWrite, pa, 0, bytes, 0, ok};
}
inline TraceEvent causes(std::uint16_t bits) {
    return {TraceKind::Causes, 0, bits};
}
inline TraceEvent line(bool asserted) {
    return {TraceKind::Line, 0, asserted ? 1u : 0u};
}
inline TraceEvent simple(TraceKind kind) {
    return {kind};
}

// The events of the given kinds, in order.
std::vector<TraceEvent> only(const std::vector<TraceEvent>& events, std::initializer_list<TraceKind> kinds);
// Port accesses to one register offset, in order.
std::vector<TraceEvent> atPort(const std::vector<TraceEvent>& events, std::uint32_t offset);
}  // namespace trace

std::string to_string(TraceKind kind);
std::string to_string(const TraceEvent& event);
std::ostream& operator<<(std::ostream& os, const TraceEvent& event);

}  // namespace sim
