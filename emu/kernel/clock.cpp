#include "emu/clock.h"

#include <algorithm>

namespace emu {

std::uint64_t VirtualClock::nowNs() const {
    std::lock_guard lk(mutex_);
    return now_;
}

VirtualClock::TimerId VirtualClock::add(std::uint64_t delayNs, Callback cb, bool platform) {
    std::lock_guard lk(mutex_);
    TimerId id = nextId_++;
    std::uint64_t due = now_ + delayNs < now_ ? UINT64_MAX : now_ + delayNs;
    auto key = std::make_pair(due, nextSeq_++);
    timers_.emplace(key, Timer{id, std::move(cb), platform});
    byId_.emplace(id, key);
    if (platform)
        ++platformTimers_;
    return id;
}

VirtualClock::TimerId VirtualClock::schedule(std::uint64_t delayNs, Callback cb) {
    return add(delayNs, std::move(cb), false);
}

VirtualClock::TimerId VirtualClock::schedulePlatform(std::uint64_t delayNs, Callback cb) {
    return add(delayNs, std::move(cb), true);
}

void VirtualClock::cancel(TimerId id) {
    // The callback is destroyed outside the lock: it may own objects whose
    // destructors reach back into the clock.
    Callback doomed;
    {
        std::lock_guard lk(mutex_);
        auto it = byId_.find(id);
        if (it == byId_.end())
            return;
        auto t = timers_.find(it->second);
        if (t != timers_.end()) {
            if (t->second.platform)
                --platformTimers_;
            doomed = std::move(t->second.cb);
            timers_.erase(t);
        }
        byId_.erase(it);
    }
}

bool VirtualClock::fireNext(std::uint64_t limitNs) {
    Callback cb;
    std::function<void()> after;
    {
        std::lock_guard lk(mutex_);
        if (timers_.empty())
            return false;
        auto it = timers_.begin();
        if (it->first.first > limitNs)
            return false;
        now_ = std::max(now_, it->first.first);
        cb = std::move(it->second.cb);
        if (it->second.platform)
            --platformTimers_;
        byId_.erase(it->second.id);
        timers_.erase(it);
        after = after_;
    }
    if (cb)
        cb();
    if (after)
        after();
    return true;
}

void VirtualClock::advance(std::uint64_t deltaNs) {
    std::uint64_t target;
    {
        std::lock_guard lk(mutex_);
        target = now_ + deltaNs < now_ ? UINT64_MAX : now_ + deltaNs;
    }
    while (fireNext(target)) {
    }
    std::lock_guard lk(mutex_);
    // A nested advance inside a callback may already have gone further.
    now_ = std::max(now_, target);
}

std::optional<std::uint64_t> VirtualClock::nextDue() const {
    std::lock_guard lk(mutex_);
    if (timers_.empty())
        return std::nullopt;
    return timers_.begin()->first.first;
}

bool VirtualClock::platformTimerPending() const {
    std::lock_guard lk(mutex_);
    return platformTimers_ > 0;
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lk(mutex_);
    return timers_.size();
}

void VirtualClock::setAfterCallback(std::function<void()> hook) {
    std::lock_guard lk(mutex_);
    after_ = std::move(hook);
}

}  // namespace emu
