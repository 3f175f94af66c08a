// The spin-lock tracker's common turns, a first lock taken and the last one
// released, inline in the platform calls that make them: each is a few
// compares, one atomic and a store or two, where a call would cost as much
// again. Everything else goes out of line (lock_tracker.cpp).
#pragma once

#include <atomic>

#include "emu/cpu.h"
#include "emu/lock_tracker.h"

namespace emu {

inline void LockTracker::acquire(ThreadState& ts, PKSPIN_LOCK lock) {
    // Nothing held: no order to learn. A word not free (another's, or this
    // thread's own) takes the long way too.
    KSPIN_LOCK expected = 0;
    if (!ts.held.empty() ||
        !std::atomic_ref<KSPIN_LOCK>(*lock).compare_exchange_strong(expected, ts.token(), std::memory_order_acquire))
        [[unlikely]] {
        acquireTheLongWay(ts, lock);
        return;
    }
    list(ts, lock);
}

inline bool LockTracker::tryQuickAcquire(ThreadState& ts, PKSPIN_LOCK lock) {
    // Nothing held: no order to learn, and room in the held list (the
    // thread was given some when it met the machine).
    std::vector<PKSPIN_LOCK>& held = ts.held;
    if (!held.empty())
        return false;
    KSPIN_LOCK expected = 0;
    if (!std::atomic_ref<KSPIN_LOCK>(*lock).compare_exchange_strong(expected, ts.token(), std::memory_order_acquire))
        return false;
    if (held.size() == held.capacity())
        __builtin_unreachable();
    held.push_back(lock);
    Record& r = *ts.lockRecord;
    r.slots[0].store(reinterpret_cast<std::uintptr_t>(lock), std::memory_order_release);
    r.used.store(1, std::memory_order_release);
    return true;
}

inline bool LockTracker::tryQuickRelease(ThreadState& ts, PKSPIN_LOCK lock) {
    std::vector<PKSPIN_LOCK>& held = ts.held;
    if (held.size() != 1)
        return false;
    // The one slot says which lock is held (a copy of held[0]), and it says
    // so before the word is read: a lock whose memory was freed is marked
    // there, and its word is not to be read.
    Record& r = *ts.lockRecord;
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    if (r.slots[0].load(std::memory_order_acquire) != reinterpret_cast<std::uintptr_t>(lock) ||
        word.load(std::memory_order_relaxed) != ts.token())
        return false;
    held.pop_back();
    const std::uintptr_t was = r.slots[0].exchange(0, std::memory_order_acq_rel);
    r.used.store(0, std::memory_order_release);
    // Marked freed by another thread since the look at the word: forgetRange
    // reported it, and the word is not to be touched.
    if (was == reinterpret_cast<std::uintptr_t>(lock)) [[likely]]
        word.store(0, std::memory_order_release);
    return true;
}

inline void LockTracker::list(ThreadState& ts, PKSPIN_LOCK lock) {
    std::vector<PKSPIN_LOCK>& held = ts.held;
    const std::size_t i = held.size();
    if (i == held.capacity()) [[unlikely]]
        growHeld(held);
    // There is room now: told so, the compiler leaves out push_back's own
    // growth and the registers it would save.
    if (held.size() == held.capacity())
        __builtin_unreachable();
    held.push_back(lock);
    if (i >= Record::kSlots)
        return;  // beyond any driver's nesting: the lock goes unlisted
    Record& r = *ts.lockRecord;
    r.slots[i].store(reinterpret_cast<std::uintptr_t>(lock), std::memory_order_release);
    r.used.store(i + 1, std::memory_order_release);
}

inline void LockTracker::release(ThreadState& ts, PKSPIN_LOCK lock) {
    // Locks are mostly released in the reverse order of their acquires: the
    // last one taken is the last slot.
    std::vector<PKSPIN_LOCK>& held = ts.held;
    const std::size_t count = held.size();
    if (count == 0 || count > Record::kSlots || held.back() != lock) [[unlikely]] {
        releaseTheLongWay(ts, lock);
        return;
    }
    held.pop_back();
    Record& r = *ts.lockRecord;
    const std::uintptr_t was = r.slots[count - 1].exchange(0, std::memory_order_acq_rel);
    r.used.store(count - 1, std::memory_order_release);
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    if (was == reinterpret_cast<std::uintptr_t>(lock) && word.load(std::memory_order_relaxed) == ts.token())
        [[likely]] {
        word.store(0, std::memory_order_release);
        return;
    }
    releasedWrongly(ts, lock, heldAs(ts, lock, was));
}

}  // namespace emu
