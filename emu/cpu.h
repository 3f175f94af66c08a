// Processor state: what each thread (each emulated processor) carries — its
// IRQL, the spin locks it holds, how deep it is in host calls and handlers.
// The machine-wide spin-lock bookkeeping (owners, learned order) is in
// lock_tracker.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ddk/kernel.h"
#include "emu/lock_tracker.h"

namespace emu {

struct AdapterState;
class Machine;

// Which MiniportShutdownEx, if any, runs on a thread.
enum class ShutdownKind : std::uint8_t { None, PowerOff, BugCheck };

struct ThreadState {
    std::uint64_t machineSerial = 0;
    // Beside the IRQL, and with the held list just after: what a quick
    // lock call looks at shares one cache line.
    KIRQL irql = PASSIVE_LEVEL;
    ShutdownKind shutdown = ShutdownKind::None;
    std::vector<PKSPIN_LOCK> held;  // in acquisition order
    // What the machine's lock tracker shows other threads of `held`, made
    // when the thread first meets the machine: every lock call finds it here.
    LockTracker::Record* lockRecord = nullptr;
    // Locks taken with the raising acquire and the IRQL each was raised
    // from: what its release must return to (lock_irql.h).
    std::vector<std::pair<PKSPIN_LOCK, KIRQL>> raisedFrom;
    int hostCallDepth = 0;
    int isrDepth = 0;
    bool drainingDpcs = false;
    const void* isrOf = nullptr;      // the interrupt object whose ISR runs on this thread
    const void* dpcOf = nullptr;      // ... whose DPC runs on this thread
    AdapterState* adapter = nullptr;  // the adapter whose handler runs on this thread
    const char* call = nullptr;       // the platform call or handler running now

    // Threaded machine: the processor this thread holds now (-1: none) and
    // the one it takes for its host calls.
    int processor = -1;
    int home = -1;
    bool tookProcessor = false;  // the outermost host call took it and gives it back
    bool carrying = false;       // between Machine::beginCarrying and endCarrying
    // Stack sides and end-of-call workers this thread is inside now: their
    // owners wait for every other thread to leave them before they go.
    std::vector<const void*> inside;

    // The owner token a spin lock holds while this thread owns it.
    std::uintptr_t token() const { return reinterpret_cast<std::uintptr_t>(this) | 1u; }
};

}  // namespace emu
