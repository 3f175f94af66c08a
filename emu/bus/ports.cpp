// Port I/O and the calibrated busy-wait. A port pointer is the port number
// itself (what NdisMRegisterIoPortRange returned plus a register offset); the
// access goes to the device whose I/O BAR holds it, if the driver registered
// that range, and the interrupt lines are sampled after it.
#include <algorithm>
#include <optional>

#include "ddk/hal.h"
#include "emu/interrupts.h"
#include "emu/pci.h"
#include "emu/platform.h"

using namespace emu;

namespace {

// I/O space is 64 KiB: a pointer beyond it is no port, whatever its low bits.
constexpr std::uintptr_t kLastPort = 0xFFFF;

struct PortTarget {
    PciSlot* slot;
    std::uint32_t offset;  // relative to the I/O BAR that holds the port
};

// The last ports this thread reached: one registered range of one BAR of
// one slot, good while the bus's decoding and the slot's adapter stay. A
// driver goes on at its own registers, so most accesses need no lock.
struct DecodedPorts {
    std::uint64_t decoding = 0;  // no bus's
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    PciSlot* slot = nullptr;
    AdapterState* adapter = nullptr;
    std::uint64_t barBase = 0;
};

// The slot serving [port, port+width) if the range is registered; records a
// violation otherwise.
std::optional<PortTarget> resolve(PlatformCall& c, PVOID pointer, unsigned width) {
    const auto raw = reinterpret_cast<std::uintptr_t>(pointer);
    if (raw > kLastPort) {
        c.violation(Rule::PortOutsideRange, std::to_string(width * 8) + "-bit access to port pointer " + hex(raw) +
                                                ", beyond the 16-bit I/O space");
        return std::nullopt;
    }
    const auto port = static_cast<std::uint32_t>(raw);
    thread_local DecodedPorts recent;
    // Read before the tables, so that a change while they are read is not
    // remembered as the decoding after it.
    const std::uint64_t decoding = c.m.bus().portDecoding();
    if (recent.decoding == decoding && port >= recent.first && port + width <= recent.end &&
        recent.slot->adapter.load(std::memory_order_relaxed) == recent.adapter)
        return PortTarget{recent.slot, static_cast<std::uint32_t>(port - recent.barBase)};
    PciSlot* slot = c.m.bus().slotForPort(port, width);
    const PortRangeRecord* registered = nullptr;
    AdapterState* adapter = slot ? slot->adapter.load() : nullptr;
    if (slot) {
        std::lock_guard lk(c.ps.busMutex);
        for (const auto& r : c.ps.portRanges) {
            if (r->adapter != adapter)
                continue;
            if (port >= r->first && std::uint64_t(port) + width <= std::uint64_t(r->first) + r->count) {
                registered = r.get();
                break;
            }
        }
    }
    if (slot && registered) {
        auto bar = slot->ioBarHolding(port, width);
        const std::uint64_t rangeEnd = std::uint64_t(registered->first) + registered->count;
        recent = DecodedPorts{decoding,
                              std::max<std::uint64_t>(bar->base, registered->first),
                              std::min<std::uint64_t>(bar->base + bar->size, rangeEnd),
                              slot,
                              adapter,
                              bar->base};
        return PortTarget{slot, port - static_cast<std::uint32_t>(bar->base)};
    }
    c.violation(Rule::PortOutsideRange,
                std::to_string(width * 8) + "-bit access to port " + hex(port) +
                    (slot ? " outside every registered port range" : " that no device decodes"),
                slot ? slot->adapter.load() : nullptr);
    return std::nullopt;
}

std::uint32_t portIn(const char* name, PVOID port, unsigned width) {
    PlatformCall c(name, HIGH_LEVEL);
    std::uint32_t value = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    if (auto t = resolve(c, port, width)) {
        value = t->slot->device->portRead(t->offset, width);
        // A register read is ordered after the device's DMA so far.
        t->slot->order.toDriver.acquire();
        if (width < 4)
            value &= (1u << (width * 8)) - 1;
    }
    c.m.interrupts().sample();
    return value;
}

// A register the ISR writes, written by anyone else while the interrupt is
// connected: on a multiprocessor the ISR may run meanwhile, and one of the
// two writes is lost. Masking every cause is exempt: it agrees with what the
// ISR writes there, whichever comes last (and halt, reset and shutdown do it
// before they can synchronize with anything). The deterministic machine
// holds drivers to the rule too: it interleaves the ISR at every port access
// below DEVICE_LEVEL, and the driver it tests runs on multiprocessors. A
// crash shutdown is alone: the other processors are stopped.
void checkIsrShared(PlatformCall& c, const PortTarget& t, unsigned width, std::uint32_t value) {
    if (c.ts.shutdown == ShutdownKind::BugCheck)
        return;
    std::optional<std::uint32_t> masksAll = t.slot->device->isrShared(t.offset, width);
    if (!masksAll || value == *masksAll || !c.m.interrupts().racesIsr(t.slot, c.ts))
        return;
    c.violation(Rule::IsrSharedRegisterUnsynchronized,
                std::to_string(width * 8) + "-bit write of " + hex(value) + " to device register " + hex(t.offset) +
                    ", which the ISR writes too, from " + (c.caller() ? c.caller() : "a host call") +
                    " while the interrupt is connected, outside the ISR and NdisMSynchronizeWithInterruptEx",
                t.slot->adapter.load());
}

void portOut(const char* name, PVOID port, unsigned width, std::uint32_t value) {
    PlatformCall c(name, HIGH_LEVEL);
    if (auto t = resolve(c, port, width)) {
        // What the driver stored before a register write (a poll, a command)
        // is what the device's DMA sees from then on.
        t->slot->order.toDevice.release();
        checkIsrShared(c, *t, width, value);
        t->slot->device->portWrite(t->offset, width, value);
    }
    c.m.interrupts().sample();
}

}  // namespace

extern "C" {

UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port) {
    return static_cast<UCHAR>(portIn("READ_PORT_UCHAR", Port, 1));
}
USHORT NTAPI READ_PORT_USHORT(PUSHORT Port) {
    return static_cast<USHORT>(portIn("READ_PORT_USHORT", Port, 2));
}
ULONG NTAPI READ_PORT_ULONG(PULONG Port) {
    return portIn("READ_PORT_ULONG", Port, 4);
}
void NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    portOut("WRITE_PORT_UCHAR", Port, 1, Value);
}
void NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    portOut("WRITE_PORT_USHORT", Port, 2, Value);
}
void NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    portOut("WRITE_PORT_ULONG", Port, 4, Value);
}

void NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
    PlatformCall c("KeStallExecutionProcessor", HIGH_LEVEL);
    c.m.clock().advance(std::uint64_t(MicroSeconds) * 1000ull);
    c.m.interrupts().sample();
}

NDIS_STATUS NTAPI NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                           UINT NumberOfPorts) {
    PlatformCall c("NdisMRegisterIoPortRange", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a || !PortOffset) {
        if (a)
            c.violation(Rule::InvalidParameter, "NdisMRegisterIoPortRange given no place for the port offset", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    c.checkResourceClaim(*a);
    if (c.m.faults().shouldFail("io-port", NumberOfPorts))
        return c.m.faults().failureStatus("io-port");
    // Any of the device's I/O BARs; accesses are then relative to that BAR.
    if (NumberOfPorts == 0 || NumberOfPorts > kLastPort + 1 || !a->slot.ioBarHolding(InitialPort, NumberOfPorts))
        return NDIS_STATUS_RESOURCE_CONFLICT;
    std::lock_guard lk(c.ps.busMutex);
    c.ps.portRanges.push_back(std::make_unique<PortRangeRecord>(PortRangeRecord{a, InitialPort, NumberOfPorts}));
    c.m.bus().portDecodingChanged();
    c.m.resources().add(ResourceKind::PortRange, c.ps.portRanges.back().get(), a, NumberOfPorts);
    *PortOffset = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(InitialPort));
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts,
                                      PVOID PortOffset) {
    PlatformCall c("NdisMDeregisterIoPortRange", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a)
        return;
    std::unique_ptr<PortRangeRecord> found;
    {
        std::lock_guard lk(c.ps.busMutex);
        auto it = std::find_if(c.ps.portRanges.begin(), c.ps.portRanges.end(), [&](const auto& r) {
            return r->adapter == a && r->first == InitialPort && r->count == NumberOfPorts &&
                   PortOffset == reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(InitialPort));
        });
        if (it != c.ps.portRanges.end()) {
            found = std::move(*it);
            c.ps.portRanges.erase(it);
            c.m.bus().portDecodingChanged();
        }
    }
    if (!found) {
        c.violation(Rule::FreeUnknown,
                    "NdisMDeregisterIoPortRange for ports " + hex(InitialPort) + "+" + std::to_string(NumberOfPorts) +
                        " at " + hex(reinterpret_cast<std::uintptr_t>(PortOffset)) + ": no such registered range",
                    a);
        return;
    }
    c.m.resources().release(ResourceKind::PortRange, found.get());
}

}  // extern "C"
