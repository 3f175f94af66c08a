/*
 * Filters recorded device events and renders them as text for test output. Both filters copy
 * matches into a new vector, keeping the recorded order and leaving the source unchanged. Text is
 * built in layers: the stream operator calls the event overload, which takes its prefix from the
 * kind overload and chooses a format by kind. The event time is not printed, just as event
 * comparison ignores it.
 */
#include "sim/trace.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace sim {

namespace trace {

std::vector<TraceEvent> only(const std::vector<TraceEvent>& events, std::initializer_list<TraceKind> kinds) {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : events)
        if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end())
            out.push_back(e);
    return out;
}

// The kind is tested first because the same field holds a physical address or a PHY register in
// other events. The offset must match exactly: a 4-byte read at 0x3C is not returned for 0x3E.
std::vector<TraceEvent> atPort(const std::vector<TraceEvent>& events, std::uint32_t offset) {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : events)
        if ((e.kind == TraceKind::PortRead || e.kind == TraceKind::PortWrite) && e.at == offset)
            out.push_back(e);
    return out;
}

}  // namespace trace

std::string to_string(TraceKind kind) {
    switch (kind) {
    case TraceKind::PortRead:
        return "port read";
    case TraceKind::PortWrite:
        return "port write";
    case TraceKind::ConfigRead:
        return "config read";
    case TraceKind::ConfigWrite:
        return "config write";
    case TraceKind::PhyRead:
        return "phy read";
    case TraceKind::PhyWrite:
        return "phy write";
    case TraceKind::PhyAccessWhileBusy:
        return "PhyAccess written while busy";
    case TraceKind::DmaRead:
        return "dma read";
    case TraceKind::DmaWrite:
        return "dma write";
    case TraceKind::Causes:
        return "causes";
    case TraceKind::Line:
        return "line";
    case TraceKind::ChipResetStart:
        return "chip reset start";
    case TraceKind::ChipResetEnd:
        return "chip reset end";
    case TraceKind::PhyResetStart:
        return "phy reset start";
    case TraceKind::PhyResetEnd:
        return "phy reset end";
    case TraceKind::PowerState:
        return "power state";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new kind lacks a name.
    return "?";
}

std::string to_string(const TraceEvent& e) {
    char buf[128];
    // The cast makes the 64-bit field match the ll formats on platforms where uint64_t is unsigned
    // long.
    const auto at = static_cast<unsigned long long>(e.at);
    switch (e.kind) {
    case TraceKind::PortRead:
    case TraceKind::PortWrite:
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite:
        // A two-byte write of 5 at 0x3C reads "port write 2@0x3c = 0x5".
        std::snprintf(buf, sizeof buf, "%s %u@0x%llx = 0x%x", to_string(e.kind).c_str(), unsigned(e.size), at,
                      unsigned(e.value));
        break;
    case TraceKind::PhyRead:
    case TraceKind::PhyWrite:
        std::snprintf(buf, sizeof buf, "%s page %u reg %llu = 0x%04x", to_string(e.kind).c_str(), unsigned(e.page),
                      at, unsigned(e.value));
        break;
    case TraceKind::DmaRead:
    case TraceKind::DmaWrite:
        std::snprintf(buf, sizeof buf, "%s %u bytes at 0x%llx%s", to_string(e.kind).c_str(), unsigned(e.size), at,
                      e.ok ? "" : " (refused)");
        break;
    case TraceKind::PhyAccessWhileBusy:
    case TraceKind::Causes:
    case TraceKind::Line:
    case TraceKind::PowerState:
        std::snprintf(buf, sizeof buf, "%s 0x%x", to_string(e.kind).c_str(), unsigned(e.value));
        break;
    // The reset kinds carry no data, so their name is the whole text. A new kind also lands here
    // until it gets its own format.
    default:
        std::snprintf(buf, sizeof buf, "%s", to_string(e.kind).c_str());
        break;
    }
    return buf;
}

std::ostream& operator<<(std::ostream& os, const TraceEvent& e) {
    return os << to_string(e);
}

}  // namespace sim
