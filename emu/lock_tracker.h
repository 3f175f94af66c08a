// Spin-lock rules that need a machine-wide view: which words are owned by
// which live thread, and the order in which locks were seen taken.
//
// Every frame takes and drops a few locks on each processor, so the common
// path takes no lock shared by all processors: the holders are kept in
// shards, and the order is looked up in the machine-wide table only for a
// pair of locks this thread has not seen taken in that order before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ddk/kernel.h"
#include "emu/open_table.h"
#include "emu/spin_mutex.h"

namespace emu {

class Machine;
struct ThreadState;

class LockTracker {
public:
    explicit LockTracker(Machine& machine);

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

    // Changes whenever a learnt order is forgotten: what a thread remembers
    // of the order table is good only while this stays.
    std::uint64_t orderEpoch() const { return orderEpoch_.load(std::memory_order_relaxed); }

private:
    void learnOrder(ThreadState& ts, PKSPIN_LOCK lock);  // ts holds other locks
    bool reaches(const void* from, const void* to) const;  // caller holds mutex_
    // Takes the lock out of the holders if `ts` holds it; returns its holder.
    const ThreadState* dropHolder(const ThreadState& ts, const void* lock);

    // Every held lock and its holder. Only a lock listed here is a live word:
    // a thread's held list may still name one whose memory was freed.
    struct Holding {
        const void* lock = nullptr;
        const ThreadState* holder = nullptr;
    };
    struct HoldingTraits {
        static std::uint64_t hash(const Holding& h) { return mix(reinterpret_cast<std::uintptr_t>(h.lock)); }
        static bool empty(const Holding& h) { return h.lock == nullptr; }
        static void move(Holding& to, const Holding& from) { to = from; }
        static void clear(Holding& h) { h.lock = nullptr; }
    };
    struct alignas(64) Holders {
        SpinMutex mutex;
        OpenTable<Holding, HoldingTraits> table;
    };
    static constexpr unsigned kHolderShardBits = 5;
    Holders& holdersOf(const void* lock);

    Machine& machine_;
    std::vector<Holders> holders_;
    mutable std::mutex mutex_;  // the order table and the thread tokens
    std::set<std::uintptr_t> tokens_;
    std::map<const void*, std::set<const void*>> after_;  // a -> locks taken while a was held
    std::atomic<bool> cycle_{false};                      // after_ has had a cycle
    std::atomic<std::uint64_t> orderEpoch_;
};

}  // namespace emu
