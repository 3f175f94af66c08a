#include "emu/cpu.h"

#include <algorithm>
#include <atomic>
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
}  // namespace

void LockTracker::noteThread(std::uintptr_t token) {
    std::lock_guard lk(mutex_);
    tokens_.insert(token);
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

void LockTracker::acquire(ThreadState& ts, PKSPIN_LOCK lock) {
    std::atomic_ref<KSPIN_LOCK> word(*lock);
    const std::uintptr_t me = ts.token();
    if (word.load(std::memory_order_relaxed) == me) {
        machine_.violation(Rule::LockReacquire, lockName(lock) + " acquired again by the thread that holds it");
        return;
    }
    // Learn the order: every lock held now comes before this one. Taking it
    // while something it was once held before is held now closes a cycle.
    // With nothing held there is nothing to learn, and the table's lock is
    // not taken (the common case, once per frame and more).
    std::vector<const void*> inverted;
    if (!ts.held.empty()) {
        std::lock_guard lk(mutex_);
        for (PKSPIN_LOCK held : ts.held) {
            if (held == lock)
                continue;
            // While the orders learnt have no cycle, one already learnt
            // cannot be inverted: the search is only for new ones.
            std::set<const void*>& later = after_[held];
            if (!cycle_ && later.count(lock))
                continue;
            if (reaches(lock, held)) {
                inverted.push_back(held);
                cycle_ = true;
            }
            later.insert(lock);
        }
    }
    for (const void* held : inverted)
        machine_.violation(Rule::LockOrderInversion, lockName(lock) + " taken while holding " + lockName(held) +
                                                         ", but earlier in the run it was held while " +
                                                         lockName(held) + " was taken");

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
    std::lock_guard lk(mutex_);
    holderNodes_.assign(holders_, lock, &ts);
}

void LockTracker::release(ThreadState& ts, PKSPIN_LOCK lock) {
    const ThreadState* holder = nullptr;
    {
        std::lock_guard lk(mutex_);
        auto h = holders_.find(lock);
        if (h != holders_.end()) {
            holder = h->second;
            if (holder == &ts)
                holderNodes_.erase(holders_, h);
        }
    }
    if (holder == &ts) {
        auto it = std::find(ts.held.rbegin(), ts.held.rend(), lock);
        if (it != ts.held.rend())
            ts.held.erase(std::next(it).base());
        std::atomic_ref<KSPIN_LOCK>(*lock).store(0, std::memory_order_release);
        return;
    }
    // A lock this thread no longer holds (its memory may be gone): the word
    // is not read.
    auto it = std::find(ts.held.rbegin(), ts.held.rend(), lock);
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
        std::lock_guard lk(mutex_);
        auto h = holders_.find(lock);
        if (h == holders_.end() || h->second != &ts)
            continue;  // freed while held, already reported
        holders_.erase(h);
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
        for (auto h = holders_.begin(); h != holders_.end();) {
            if (!inside(h->first)) {
                ++h;
                continue;
            }
            heldInside.push_back(h->first);
            h = holders_.erase(h);
        }
    }
    for (const void* lock : heldInside)
        machine_.violation(Rule::FreedWhileLockHeld,
                           "memory freed while " + lockName(lock) + " inside it is held; the lock is forgotten");
    std::lock_guard lk(mutex_);
    for (auto it = after_.begin(); it != after_.end();) {
        if (inside(it->first)) {
            it = after_.erase(it);
            continue;
        }
        for (auto s = it->second.begin(); s != it->second.end();)
            s = inside(*s) ? it->second.erase(s) : std::next(s);
        ++it;
    }
}

}  // namespace emu
