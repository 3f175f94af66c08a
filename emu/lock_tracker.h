// Spin-lock rules that need a machine-wide view: which words are owned by
// which live thread, and the order in which locks were seen taken.
//
// Every frame takes and drops a few locks on each processor, so the common
// path takes no lock shared by the processors: each thread lists what it
// holds in a record of its own, which other threads read only when memory
// is freed or a release goes wrong; and the order is looked up in the
// machine-wide table only for a pair of locks this thread has not seen
// taken in that order before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ddk/kernel.h"

namespace emu {

class Machine;
struct ThreadState;

class LockTracker {
public:
    explicit LockTracker(Machine& machine);

    // A thread's first meeting with the machine: its owner token becomes
    // known, and it gets the record of its held locks and room for a few.
    void enrol(ThreadState& ts);
    bool isThreadToken(std::uintptr_t token) const;

    // Both record violations through the machine and never block forever on
    // a lock the calling thread already owns. Every spin-lock call makes one:
    // they are inline, in emu/lock_tracker_inline.h, which the caller includes.
    void acquire(ThreadState& ts, PKSPIN_LOCK lock);
    void release(ThreadState& ts, PKSPIN_LOCK lock);
    // The same for a thread's one lock when nothing about it is unusual,
    // made without a call: false, having changed nothing, where acquire()
    // or release() must decide.
    bool tryQuickAcquire(ThreadState& ts, PKSPIN_LOCK lock);
    bool tryQuickRelease(ThreadState& ts, PKSPIN_LOCK lock);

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

    // What one thread holds, for other threads to see: slot i is the
    // thread's i-th held lock (ThreadState::held[i]), its address with the
    // low bit set once its memory was freed (the word must not be touched
    // again); 0 while it is being taken out. Being a copy of the held list,
    // the last lock taken is the last slot, so the usual release needs no
    // search.
    struct Record {
        static constexpr std::size_t kSlots = 256;
        // The count first, so that it shares a cache line with the first
        // slots, which are all a frame's locks use.
        std::atomic<std::size_t> used{0};  // slots at and above this are 0
        std::atomic<std::uintptr_t> slots[kSlots] = {};
    };

private:
    // Out of the way of a first lock taken and of a last lock released:
    // nesting (which learns the order), a word not free, a release out of
    // order or of a lock not held.
    [[gnu::noinline]] void acquireTheLongWay(ThreadState& ts, PKSPIN_LOCK lock);
    [[gnu::noinline]] void releaseTheLongWay(ThreadState& ts, PKSPIN_LOCK lock);
    void list(ThreadState& ts, PKSPIN_LOCK lock);  // adds it to the held list and the record
    // The held list's growth, out of line so that taking a lock saves no registers.
    [[gnu::noinline]] static void growHeld(std::vector<PKSPIN_LOCK>& held);
    void learnOrder(ThreadState& ts, PKSPIN_LOCK lock);  // ts holds other locks
    bool reaches(const void* from, const void* to) const;  // caller holds mutex_
    bool heldByAnother(const ThreadState& ts, const void* lock);  // in another thread's record
    // Takes the lock out of the thread's held list and its record, and says
    // how the thread held it.
    enum class Held {
        Own,        // its word is live and the thread's
        TakenOver,  // its word is live but another thread's (the driver overwrote it)
        Freed,      // its memory was freed while held: the word is not to be read
        NotListed,  // the thread does not hold it
    };
    Held drop(ThreadState& ts, PKSPIN_LOCK lock);
    // Clears the slot of the held list's entry `index` (one of the record's,
    // out of `count` before the entry went) and returns what it held.
    std::uintptr_t unlist(ThreadState& ts, std::size_t index, std::size_t count);
    static Held heldAs(const ThreadState& ts, PKSPIN_LOCK lock, std::uintptr_t slot);
    // The rare turns of acquire and release, out of their way.
    [[gnu::noinline]] void reacquired(PKSPIN_LOCK lock);
    [[gnu::noinline]] void spin(ThreadState& ts, PKSPIN_LOCK lock);  // the word was not free
    [[gnu::noinline]] void releasedWrongly(const ThreadState& ts, PKSPIN_LOCK lock, Held held);

    Machine& machine_;
    mutable std::mutex mutex_;  // the records' list, the order table and the thread tokens
    std::deque<Record> records_;
    std::set<std::uintptr_t> tokens_;
    std::map<const void*, std::set<const void*>> after_;  // a -> locks taken while a was held
    std::atomic<bool> cycle_{false};                      // after_ has had a cycle
    std::atomic<std::uint64_t> orderEpoch_;
};

}  // namespace emu
