// Line-based interrupts and their DPCs, delivered deterministically.
//
// Delivery rule: an interrupt is delivered when its line is asserted, the
// interrupt is connected and armed, and the current thread's IRQL is below
// DEVICE_LEVEL. Delivering disarms it; it is armed again when its ISR
// returns. The line is level-triggered: one still asserted when the ISR
// returns interrupts again at once (after the ISR, not after the DPC), so an
// ISR that claims without masking the device, or a level nobody clears, is
// taken again and again up to the storm limit, as a real processor would.
//
// The storm count belongs to one level: it starts again when the handling
// of an interrupt (the ISR, and the DPC a claiming ISR queued) ends with the
// line low, or when the line drops while the interrupt is armed. Separate
// interrupts at one instant never add up.
//
// A queued DPC runs at DISPATCH_LEVEL when the thread's IRQL next drops below
// DISPATCH_LEVEL (including right after an ISR that interrupted PASSIVE-level
// code), or at the end of the host call; a DPC already queued is not queued
// twice. Tests may hold DPCs to look at the state between ISR and DPC.
//
// On the threaded machine each interrupt is routed to one processor (its
// slot's number modulo the processors): only the thread holding that
// processor takes it, and the DPC its ISR queues waits in that processor's
// queue, for that processor. A rising line wakes the processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ddk/ndis.h"
#include "emu/spin_mutex.h"

namespace emu {

class Machine;
struct AdapterState;
struct PciSlot;
struct ThreadState;

struct InterruptObject {
    AdapterState* adapter;
    NDIS_HANDLE context;
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    PciSlot* slot;
    bool connected = true;
    bool armed = true;
    bool dpcQueued = false;
    bool dpcEndsHandling = false;                    // the queued DPC came from a claiming ISR: its end may end the level
    std::atomic<std::uintptr_t> lockOwner{0};  // the interrupt spin lock
    std::atomic<int> active{0};                // ISR and DPC calls in progress (any thread)
    std::atomic<std::uint64_t> isrCalls{0};
    std::atomic<std::uint64_t> dpcCalls{0};
    std::uint64_t burstAt = 0;     // virtual time of the current burst of deliveries
    std::uint64_t burstCount = 0;  // deliveries in it
    bool stormed = false;          // stopped as a storm until virtual time moves
};

// Deliveries of one level (one that never went low in between) at one
// instant of virtual time beyond which it is a storm: a claimed level that its DPC never clears would otherwise keep
// the machine in ISR and DPC for ever, as it would a real processor.
inline constexpr std::uint64_t kInterruptStormLimit = 10000;

class Interrupts {
public:
    explicit Interrupts(Machine& machine) : machine_(machine) {}

    InterruptObject* connect(AdapterState* adapter, NDIS_HANDLE context,
                             const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS& chars, PciSlot* slot);
    bool disconnect(NDIS_HANDLE handle);
    // The adapter is gone: its interrupts are never delivered again.
    void disconnectAll(const AdapterState* adapter);
    InterruptObject* find(NDIS_HANDLE handle);

    void lineRaised(const PciSlot* slot);
    void lineDropped(const PciSlot* slot);

    // The machine goes threaded with `count` processors (0: back to the
    // deterministic machine): queued DPCs move to the queue of the processor
    // their interrupt is routed to.
    void setProcessors(unsigned count);
    unsigned processorOf(const PciSlot* slot) const;

    // Delivers every due interrupt on this thread, then runs due DPCs; true
    // if an ISR or a DPC ran.
    bool sample();
    // Runs queued DPCs if the thread's IRQL and the hold allow; true if any ran.
    bool drainDpcs();

    // Runs fn under the interrupt's lock at DEVICE_LEVEL; the object cannot
    // be deregistered meanwhile. False (and nothing run) for an unknown handle.
    bool synchronize(NDIS_HANDLE handle, MINIPORT_SYNCHRONIZE_INTERRUPT* fn, PVOID context, BOOLEAN& result);

    // True if an interrupt of the slot is connected and this thread does not
    // hold its lock (it runs neither its ISR nor a routine synchronized with it).
    bool racesIsr(const PciSlot* slot, const ThreadState& ts) const;

    void hold(bool on);
    bool held() const;
    std::size_t queued() const;
    std::uint64_t delivered() const { return delivered_.load(); }
    std::uint64_t dpcsRun() const { return dpcsRun_.load(); }

private:
    using DpcQueue = std::vector<InterruptObject*>;
    InterruptObject* nextDue();
    // The DPC queue of the calling thread, or null when it holds no processor.
    DpcQueue* queueHere();  // caller holds mutex_
    bool alive(const InterruptObject* object) const;  // caller holds mutex_
    void runIsr(InterruptObject* object);
    void finishIsr(InterruptObject* object, bool dpcQueued);
    void takeLock(InterruptObject* object, bool& reentered);
    static void endBurst(InterruptObject& object);

    Machine& machine_;
    // Taken on every IRQL drop and DPC, for a few dozen instructions.
    mutable SpinMutex mutex_;
    std::vector<std::unique_ptr<InterruptObject>> objects_;
    std::vector<std::unique_ptr<InterruptObject>> retired_;  // deregistered from inside their own handler
    // An object is queued at most once (its dpcQueued flag), so a queue is
    // never longer than the objects registered: a vector whose room is kept
    // allocates nothing as DPCs come and go, where a deque takes a block
    // every few dozen pushes.
    std::vector<DpcQueue> dpcQueues_{1};  // one per processor
    std::atomic<std::size_t> queuedDpcs_{0};  // in all the queues; changed under mutex_
    unsigned processors_ = 1;
    bool threaded_ = false;  // false: the deterministic machine, where any thread takes anything
    bool hold_ = false;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> dpcsRun_{0};
};

}  // namespace emu
