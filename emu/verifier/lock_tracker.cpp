#include "emu/lock_tracker.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "emu/machine.h"

namespace emu {

namespace {

std::string lockName(const void* lock) {
    std::ostringstream s;
    s << "lock " << lock;
    return s.str();
}

// Unique across machines, so that what a thread remembers of one machine's
// order table is never taken for another's.
std::atomic<std::uint64_t> g_orderEpochs{0};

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

LockTracker::LockTracker(Machine& machine)
    : machine_(machine), holders_(std::size_t(1) << kHolderShardBits), orderEpoch_(++g_orderEpochs) {}

void LockTracker::noteThread(std::uintptr_t token) {
    std::lock_guard lk(mutex_);
    tokens_.insert(token);
}

bool LockTracker::isThreadToken(std::uintptr_t token) const {
    std::lock_guard lk(mutex_);
    return tokens_.count(token) > 0;
}

LockTracker::Holders& LockTracker::holdersOf(const void* lock) {
    return holders_[mix(reinterpret_cast<std::uintptr_t>(lock)) >> (64 - kHolderShardBits)];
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

void LockTracker::acquire(ThreadState& ts, PKSPIN_LOCK lock) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = ts.token();
    if (word.load(std::memory_order_relaxed) == me) {
        machine_.violation(Rule::LockReacquire, lockName(lock) + " acquired again by the thread that holds it");
        return;
    }
    // With nothing held there is nothing to learn.
    if (!ts.held.empty())
        learnOrder(ts, lock);

    for (;;) {
        KSPIN_LOCK expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire))
            break;
        if (expected != 0 && !isThreadToken(expected)) {
            // Not an owner token: the word was never initialised (or was
            // overwritten). Spinning on it would hang the run.
            machine_.violation(Rule::InvalidParameter,
                               lockName(lock) + " holds a value that no thread owns (uninitialised spin lock?)");
            word.store(me, std::memory_order_release);
            break;
        }
        std::this_thread::yield();
    }
    ts.held.push_back(lock);
    Holders& h = holdersOf(lock);
    std::lock_guard lk(h.mutex);
    auto same = [&](const Holding& x) { return x.lock == lock; };
    if (Holding* x = h.table.find(HoldingTraits::hash({lock, nullptr}), same)) {
        x->holder = &ts;  // an overwritten word's holder
        return;
    }
    if (h.table.wantsRoom())
        h.table = h.table.grown();
    h.table.place(HoldingTraits::hash({lock, nullptr})) = Holding{lock, &ts};
}

const ThreadState* LockTracker::dropHolder(const ThreadState& ts, const void* lock) {
    Holders& h = holdersOf(lock);
    std::lock_guard lk(h.mutex);
    Holding* x = h.table.find(HoldingTraits::hash({lock, nullptr}), [&](const Holding& y) { return y.lock == lock; });
    if (!x)
        return nullptr;
    const ThreadState* holder = x->holder;
    if (holder == &ts)
        h.table.erase(*x);
    return holder;
}

void LockTracker::release(ThreadState& ts, PKSPIN_LOCK lock) {
    const ThreadState* holder = dropHolder(ts, lock);
    auto it = std::find(ts.held.rbegin(), ts.held.rend(), lock);
    if (holder == &ts) {
        if (it != ts.held.rend())
            ts.held.erase(std::next(it).base());
        std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
        return;
    }
    // A lock this thread no longer holds (its memory may be gone): the word
    // is not read.
    if (it != ts.held.rend()) {
        // Still listed but no longer held: its memory was freed while held,
        // which forgetRange reported.
        ts.held.erase(std::next(it).base());
        if (!holder)
            return;
    }
    if (holder) {
        machine_.violation(Rule::LockReleaseOtherThread,
                           lockName(lock) + " released by a thread that does not hold it");
        return;
    }
    machine_.violation(Rule::LockReleaseNotHeld, lockName(lock) + " released but not held");
}

void LockTracker::forceRelease(ThreadState& ts, std::size_t keep) {
    while (ts.held.size() > keep) {
        PKSPIN_LOCK lock = ts.held.back();
        ts.held.pop_back();
        if (dropHolder(ts, lock) == &ts)
            std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
        // else: freed while held, already reported
    }
}

void LockTracker::forgetRange(const void* start, std::size_t len) {
    auto lo = static_cast<const std::uint8_t*>(start);
    auto inside = [&](const void* p) {
        auto b = static_cast<const std::uint8_t*>(p);
        return b >= lo && b < lo + len;
    };
    std::vector<const void*> heldInside;
    for (Holders& h : holders_) {
        std::lock_guard lk(h.mutex);
        for (std::size_t i = 0; i < h.table.slots().size();) {
            Holding& x = h.table.slots()[i];
            if (HoldingTraits::empty(x) || !inside(x.lock)) {
                ++i;
                continue;
            }
            heldInside.push_back(x.lock);
            h.table.erase(x);  // may move a later slot here: look at this one again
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
        orderEpoch_.store(++g_orderEpochs, std::memory_order_relaxed);
}

}  // namespace emu
