// Processor state: what each thread (each emulated processor) carries — its
// IRQL, the spin locks it holds, how deep it is in host calls and handlers —
// and the machine-wide spin-lock bookkeeping (owners, learned order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ddk/kernel.h"
#include "emu/node_recycler.h"

namespace emu {

struct AdapterState;
class Machine;

// Which MiniportShutdownEx, if any, runs on a thread.
enum class ShutdownKind { None, PowerOff, BugCheck };

struct ThreadState {
    std::uint64_t machineSerial = 0;
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<PKSPIN_LOCK> held;  // in acquisition order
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
    ShutdownKind shutdown = ShutdownKind::None;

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

// Spin-lock rules that need a machine-wide view: which words are owned by
// which live thread, and the order in which locks were seen taken.
class LockTracker {
public:
    explicit LockTracker(Machine& machine) : machine_(machine) {}

    void noteThread(std::uintptr_t token);
    bool isThreadToken(std::uintptr_t token) const;

    // Both record violations through the machine and never block forever on
    // a lock the calling thread already owns.
    void acquire(ThreadState& ts, PKSPIN_LOCK lock);
    void release(ThreadState& ts, PKSPIN_LOCK lock);

    // Releases every lock the thread took after the first `keep` ones (a
    // handler that returned with a lock held): the run goes on without
    // deadlocking on it.
    void forceRelease(ThreadState& ts, std::size_t keep);

    // Memory that held locks was freed: a later lock at the same address is
    // a different lock. A lock in it that a thread still holds is a
    // violation; it is dropped, so nothing touches the freed word again.
    void forgetRange(const void* start, std::size_t len);

private:
    bool reaches(const void* from, const void* to) const;  // caller holds mutex_

    Machine& machine_;
    mutable std::mutex mutex_;
    std::set<std::uintptr_t> tokens_;
    std::map<const void*, std::set<const void*>> after_;  // a -> locks taken while a was held
    bool cycle_ = false;                                   // after_ has had a cycle
    // Every held lock and its holder. Only a lock listed here is a live word:
    // a thread's held list may still name one whose memory was freed.
    std::map<const void*, const ThreadState*> holders_;
    NodeRecycler<std::map<const void*, const ThreadState*>> holderNodes_;  // taken and released per frame
};

}  // namespace emu
