// The PCI bus: slots into which tests plug emu::Device objects. The machine
// assigns each BAR a bus address (I/O ports from 0xC000 upward, memory above
// 0xF0000000), an interrupt level and vector per slot, and gives the device
// its DeviceHost: the DMA space, the clock and the slot's interrupt line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ddk/ndis.h"
#include "emu/device.h"
#include "emu/dma_order.h"
#include "emu/physmem.h"

namespace emu {

class Machine;
struct AdapterState;

struct BarAssignment {
    Bar::Kind kind;
    std::uint64_t base;
    std::uint32_t size;
};

struct PciSlot {
    class Line final : public InterruptLine {
    public:
        explicit Line(Machine& m, PciSlot& s) : machine_(m), slot_(s) {}
        void setLevel(bool asserted) override;
        bool asserted() const { return level_.load(); }

    private:
        Machine& machine_;
        PciSlot& slot_;
        std::atomic<bool> level_{false};
    };
    class Dma final : public DmaSpace {
    public:
        explicit Dma(Machine& m, PciSlot& s) : machine_(m), slot_(s) {}
        bool dmaRead(PhysAddr pa, void* dst, std::size_t len, std::size_t handoffBytes = 0) override;
        bool dmaWrite(PhysAddr pa, const void* src, std::size_t len, std::size_t handoffBytes = 0) override;

    private:
        // Every access the fast way does not make, ordered for the race detector.
        [[gnu::noinline]] bool readChecked(PhysAddr pa, void* dst, std::size_t len, std::size_t handoffBytes);
        [[gnu::noinline]] bool writeChecked(PhysAddr pa, const void* src, std::size_t len, std::size_t handoffBytes);
        template <typename Access>
        PhysicalMemory::Access ordered(Access access);
        Machine& machine_;
        PciSlot& slot_;
    };

    PciSlot(Machine& m, unsigned n, Device& d);

    const unsigned number;
    Device* device;
    std::vector<BarAssignment> bars;
    ULONG irqLevel;
    ULONG irqVector;
    Line line;
    Dma dma;
    // The ordering between the processors and this device's DMA.
    DmaOrder order;
    DeviceHost host;
    bool attached = false;
    std::atomic<AdapterState*> adapter{nullptr};  // the binding that owns the slot

    std::optional<BarAssignment> ioBar() const;
    // The I/O BAR that holds [port, port+width), if any.
    std::optional<BarAssignment> ioBarHolding(std::uint64_t port, unsigned width) const;
    std::optional<BarAssignment> memoryBar() const;
};

class PciBus {
public:
    explicit PciBus(Machine& machine);

    // Assigns the BARs, then calls device.attach().
    PciSlot& plug(Device& device);
    // Calls device.detach() and frees the slot.
    void unplug(PciSlot& slot);

    PciSlot* slotOf(const Device& device) const;
    // The slot whose I/O BAR holds [port, port+width).
    PciSlot* slotForPort(std::uint32_t port, unsigned width) const;
    std::vector<PciSlot*> slots() const;

    // Which ports reach which device, as of now: a value no bus had before
    // and that changes whenever a slot or a registered port range does, so
    // that a decoding remembered with it is right while it stays the same.
    std::uint64_t portDecoding() const { return portDecoding_.load(std::memory_order_acquire); }
    void portDecodingChanged();

private:
    Machine& machine_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PciSlot>> slots_;
    unsigned nextNumber_ = 0;
    std::uint32_t nextIo_ = 0xC000;
    std::uint64_t nextMemory_ = 0xF0000000ull;
    std::atomic<std::uint64_t> portDecoding_;
};

}  // namespace emu
