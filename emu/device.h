// The contract between the emulated machine and a simulated PCI function.
//
// A device sees the machine only through DeviceHost: DMA into physical memory,
// the virtual clock and its interrupt line. The machine sees a device only
// through Device: configuration space, its BARs and port accesses into its I/O
// BAR. Nothing else crosses this boundary, so sim/ never includes the platform
// API and the machine never knows which device it hosts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace emu {

using PhysAddr = std::uint64_t;

// Bus-master access to host physical memory. Every access is checked by the
// machine against the live DMA-visible mappings; an access outside them is a
// verifier violation and returns false (nothing is read or written).
// `handoffBytes`: how many leading bytes of the access are a descriptor's
// ownership word, the word driver and device hand a descriptor over with
// (see emu/dma_order.h); the rest is data.
class DmaSpace {
public:
    virtual ~DmaSpace() = default;
    virtual bool dmaRead(PhysAddr pa, void* dst, std::size_t len, std::size_t handoffBytes = 0) = 0;
    virtual bool dmaWrite(PhysAddr pa, const void* src, std::size_t len, std::size_t handoffBytes = 0) = 0;
};

// Virtual time in nanoseconds. Timers fire only when something advances the
// clock (KeStallExecutionProcessor, an NdisWaitEvent time-out, a test calling
// advance()); callbacks run on the thread that advances it, in time order.
class Clock {
public:
    using TimerId = std::uint64_t;
    using Callback = std::function<void()>;
    virtual ~Clock() = default;
    virtual std::uint64_t nowNs() const = 0;
    virtual TimerId schedule(std::uint64_t delayNs, Callback cb) = 0;
    virtual void cancel(TimerId id) = 0;
};

// A level-triggered interrupt line. The device drives it; the machine samples
// it after every port access, after every timer callback and whenever IRQL
// drops, and runs the registered ISR when it is asserted and the current IRQL
// allows. A device must never call back into the machine's ISR path itself:
// it only sets the level.
class InterruptLine {
public:
    virtual ~InterruptLine() = default;
    virtual void setLevel(bool asserted) = 0;
};

struct DeviceHost {
    DmaSpace& dma;
    Clock& clock;
    InterruptLine& irq;
};

struct Bar {
    enum class Kind { Io, Memory };
    Kind kind;
    std::uint32_t size;  // bytes (ports for an I/O BAR)
};

class Device {
public:
    virtual ~Device() = default;

    // Called once when the device is plugged into a machine's PCI bus, before
    // any other call. The host outlives the attachment; detach() ends it.
    virtual void attach(const DeviceHost& host) = 0;
    virtual void detach() = 0;

    // PCI configuration space (256 bytes for a conventional function). Both
    // return the number of bytes actually transferred; reads beyond the end
    // transfer fewer bytes.
    virtual std::uint32_t configRead(std::uint32_t offset, void* buf, std::uint32_t len) = 0;
    virtual std::uint32_t configWrite(std::uint32_t offset, const void* buf, std::uint32_t len) = 0;

    // BARs in order; the machine assigns bus addresses and builds the
    // resource list from them.
    virtual std::vector<Bar> bars() const = 0;

    // Accesses into the I/O BAR. offset is relative to the BAR's start;
    // width is 1, 2 or 4 bytes; values are little-endian.
    virtual std::uint32_t portRead(std::uint32_t offset, unsigned width) = 0;
    virtual void portWrite(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

    // If [offset, offset+width) touches a register the driver's interrupt
    // routine writes too (an interrupt mask), the value of this access that
    // masks every cause; nothing otherwise (the default). While the
    // interrupt is connected any other writer must hold the interrupt's lock
    // (run inside the ISR or NdisMSynchronizeWithInterruptEx), or it races an
    // ISR on another processor; only masking everything, as the ISR does,
    // cannot undo what the ISR wrote.
    virtual std::optional<std::uint32_t> isrShared(std::uint32_t offset, unsigned width) const {
        (void)offset;
        (void)width;
        return std::nullopt;
    }
};

}  // namespace emu
