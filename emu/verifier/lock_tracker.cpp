#include "emu/lock_tracker.h"
#include "emu/lock_tracker_inline.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "emu/machine.h"
#include "emu/open_table.h"

namespace emu {

namespace {

std::string lockName(const void* lock) {
    std::ostringstream s;
    s << "lock " << lock;
    return s.str();
}

// Unique across machines, so that what a thread remembers of one machine's
// tracker is never taken for another's.
std::atomic<std::uint64_t> g_serials{0};

constexpr std::uintptr_t kFreed = 1;

// The pairs (held, taken) this thread has seen learnt, for the order table's
// epoch it names. Direct-mapped: a pair that meets another in its place is
// looked up again in the table.
struct KnownPairs {
    static constexpr unsigned kBits = 6;
    struct Pair {
        const void* held;
        const void* taken;
    };
    std::uint64_t epoch;
    Pair pairs[1u << kBits];

    static std::size_t place(const void* held, const void* taken) {
        return static_cast<std::size_t>(mix(reinterpret_cast<std::uintptr_t>(held) ^
                                            (std::uint64_t(reinterpret_cast<std::uintptr_t>(taken)) << 17)) >>
                                        (64 - kBits));
    }
    bool knows(const void* held, const void* taken) const {
        const Pair& p = pairs[place(held, taken)];
        return p.held == held && p.taken == taken;
    }
    void note(const void* held, const void* taken) { pairs[place(held, taken)] = {held, taken}; }
    void renew(std::uint64_t current) {
        if (epoch == current)
            return;
        *this = KnownPairs{};
        epoch = current;
    }
};
constinit thread_local KnownPairs t_known{};

}  // namespace

LockTracker::LockTracker(Machine& machine) : machine_(machine), orderEpoch_(++g_serials) {}

void LockTracker::enrol(ThreadState& ts) {
    ts.held.reserve(8);
    std::lock_guard lk(mutex_);
    tokens_.insert(ts.token());
    ts.lockRecord = &records_.emplace_back();
}

bool LockTracker::isThreadToken(std::uintptr_t token) const {
    std::lock_guard lk(mutex_);
    return tokens_.count(token) > 0;
}

bool LockTracker::reaches(const void* from, const void* to) const {
    std::vector<const void*> work{from};
    std::set<const void*> seen{from};
    while (!work.empty()) {
        const void* at = work.back();
        work.pop_back();
        if (at == to)
            return true;
        auto it = after_.find(at);
        if (it == after_.end())
            continue;
        for (const void* next : it->second)
            if (seen.insert(next).second)
                work.push_back(next);
    }
    return false;
}

void LockTracker::learnOrder(ThreadState& ts, PKSPIN_LOCK lock) {
    // While the orders learnt have no cycle, one already learnt cannot be
    // inverted: only a pair this thread has not seen learnt is looked up.
    KnownPairs& known = t_known;
    known.renew(orderEpoch());
    if (!cycle_.load(std::memory_order_acquire) &&
        std::all_of(ts.held.begin(), ts.held.end(),
                    [&](PKSPIN_LOCK held) { return held == lock || known.knows(held, lock); }))
        return;
    // Learn the order: every lock held now comes before this one. Taking it
    // while something it was once held before is held now closes a cycle.
    std::vector<const void*> inverted;
    {
        std::lock_guard lk(mutex_);
        for (PKSPIN_LOCK held : ts.held) {
            if (held == lock)
                continue;
            std::set<const void*>& later = after_[held];
            if (!cycle_.load(std::memory_order_relaxed) && later.count(lock)) {
                known.note(held, lock);
                continue;
            }
            if (reaches(lock, held)) {
                inverted.push_back(held);
                cycle_.store(true, std::memory_order_release);
            }
            later.insert(lock);
            known.note(held, lock);
        }
    }
    for (const void* held : inverted)
        machine_.violation(Rule::LockOrderInversion, lockName(lock) + " taken while holding " + lockName(held) +
                                                         ", but earlier in the run it was held while " +
                                                         lockName(held) + " was taken");
}

void LockTracker::acquireTheLongWay(ThreadState& ts, PKSPIN_LOCK lock) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = ts.token();
    if (word.load(std::memory_order_relaxed) == me) {
        reacquired(lock);
        return;
    }
    if (!ts.held.empty())
        learnOrder(ts, lock);
    KSPIN_LOCK expected = 0;
    if (!word.compare_exchange_strong(expected, me, std::memory_order_acquire))
        spin(ts, lock);
    list(ts, lock);
}

void LockTracker::growHeld(std::vector<PKSPIN_LOCK>& held) {
    held.reserve(held.capacity() * 2 + 8);
}

void LockTracker::reacquired(PKSPIN_LOCK lock) {
    machine_.violation(Rule::LockReacquire, lockName(lock) + " acquired again by the thread that holds it");
}

void LockTracker::spin(ThreadState& ts, PKSPIN_LOCK lock) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = ts.token();
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire))
            return;
        if (expected != 0 && !isThreadToken(expected)) {
            // Not an owner token: the word was never initialised (or was
            // overwritten). Spinning on it would hang the run.
            machine_.violation(Rule::InvalidParameter,
                               lockName(lock) + " holds a value that no thread owns (uninitialised spin lock?)");
            word.store(me, std::memory_order_release);
            return;
        }
        std::this_thread::yield();
    }
}

std::uintptr_t LockTracker::unlist(ThreadState& ts, std::size_t index, std::size_t count) {
    Record& r = *ts.lockRecord;
    const std::size_t listed = std::min(count, Record::kSlots);
    if (index + 1 == count) {
        // The last lock, in the last slot: only forgetRange touches it
        // meanwhile, marking it.
        const std::uintptr_t was = r.slots[index].exchange(0, std::memory_order_acq_rel);
        r.used.store(index, std::memory_order_release);
        return was;
    }
    // Out of order: the slots above move down by one, with forgetRange kept
    // out so that no mark it makes is lost in the move.
    std::lock_guard lk(mutex_);
    const std::uintptr_t was = r.slots[index].load(std::memory_order_relaxed);
    for (std::size_t i = index; i + 1 < listed; ++i)
        r.slots[i].store(r.slots[i + 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
    // The held list has already lost the entry: one that was beyond the
    // record's slots may move into the last.
    const std::size_t top = listed - 1;
    r.slots[top].store(count - 1 > top ? reinterpret_cast<std::uintptr_t>(ts.held[top]) : 0,
                       std::memory_order_release);
    r.used.store(std::min(count - 1, Record::kSlots), std::memory_order_release);
    return was;
}

LockTracker::Held LockTracker::heldAs(const ThreadState& ts, PKSPIN_LOCK lock, std::uintptr_t slot) {
    if (slot != reinterpret_cast<std::uintptr_t>(lock))
        return Held::Freed;
    // Live memory: the word can be read. Another thread owns it if the
    // driver overwrote it and the other took it over.
    return std::atomic_ref<KSPIN_LOCK>(*lock).load(std::memory_order_relaxed) == ts.token() ? Held::Own
                                                                                           : Held::TakenOver;
}

LockTracker::Held LockTracker::drop(ThreadState& ts, PKSPIN_LOCK lock) {
    std::vector<PKSPIN_LOCK>& held = ts.held;
    const auto it = std::find(held.rbegin(), held.rend(), lock);
    if (it == held.rend())
        return Held::NotListed;
    const std::size_t count = held.size();
    const auto index = static_cast<std::size_t>(std::distance(held.begin(), std::next(it).base()));
    held.erase(held.begin() + std::ptrdiff_t(index));
    // One beyond the record's slots was never listed: as if live.
    const std::uintptr_t slot =
        index < Record::kSlots ? unlist(ts, index, count) : reinterpret_cast<std::uintptr_t>(lock);
    return heldAs(ts, lock, slot);
}

bool LockTracker::heldByAnother(const ThreadState& ts, const void* lock) {
    const Record* mine = ts.lockRecord;
    const auto p = reinterpret_cast<std::uintptr_t>(lock);
    std::lock_guard lk(mutex_);
    for (const Record& r : records_) {
        if (&r == mine)
            continue;
        const std::size_t used = r.used.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < used; ++i)
            if (r.slots[i].load(std::memory_order_relaxed) == p)
                return true;
    }
    return false;
}

void LockTracker::releaseTheLongWay(ThreadState& ts, PKSPIN_LOCK lock) {
    const Held held = drop(ts, lock);
    if (held == Held::Own) {
        std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
        return;
    }
    releasedWrongly(ts, lock, held);
}

void LockTracker::releasedWrongly(const ThreadState& ts, PKSPIN_LOCK lock, Held held) {
    switch (held) {
    case Held::Own:
        return;
    case Held::Freed:
        return;  // its memory was freed while held, which forgetRange reported; the word is not read
    case Held::TakenOver:
        break;
    case Held::NotListed:
        // A lock this thread does not hold (its memory may be gone): the
        // word is not read.
        if (!heldByAnother(ts, lock)) {
            machine_.violation(Rule::LockReleaseNotHeld, lockName(lock) + " released but not held");
            return;
        }
        break;
    }
    machine_.violation(Rule::LockReleaseOtherThread, lockName(lock) + " released by a thread that does not hold it");
}

void LockTracker::forceRelease(ThreadState& ts, std::size_t keep) {
    while (ts.held.size() > keep) {
        PKSPIN_LOCK lock = ts.held.back();
        if (drop(ts, lock) == Held::Own)
            std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
    }
}

void LockTracker::forgetRange(const void* start, std::size_t len) {
    auto lo = static_cast<const std::uint8_t*>(start);
    auto inside = [&](const void* p) {
        auto b = static_cast<const std::uint8_t*>(p);
        return b >= lo && b < lo + len;
    };
    std::vector<const void*> heldInside;
    {
        std::lock_guard lk(mutex_);
        for (Record& r : records_) {
            const std::size_t used = r.used.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < used; ++i) {
                std::uintptr_t v = r.slots[i].load(std::memory_order_relaxed);
                // The holder may take it out meanwhile: then it was not held.
                while (v != 0 && !(v & kFreed) && inside(reinterpret_cast<const void*>(v)))
                    if (r.slots[i].compare_exchange_weak(v, v | kFreed, std::memory_order_acq_rel)) {
                        heldInside.push_back(reinterpret_cast<const void*>(v));
                        break;
                    }
            }
        }
    }
    for (const void* lock : heldInside)
        machine_.violation(Rule::FreedWhileLockHeld,
                           "memory freed while " + lockName(lock) + " inside it is held; the lock is forgotten");
    std::lock_guard lk(mutex_);
    bool forgot = false;
    for (auto it = after_.begin(); it != after_.end();) {
        if (inside(it->first)) {
            it = after_.erase(it);
            forgot = true;
            continue;
        }
        forgot |= std::erase_if(it->second, inside) > 0;
        ++it;
    }
    if (forgot)
        orderEpoch_.store(++g_serials, std::memory_order_relaxed);
}

}  // namespace emu
