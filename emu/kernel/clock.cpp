#include "emu/clock.h"

#include <sys/prctl.h>

#include <algorithm>

namespace emu {

namespace {
// An advance this short spins (a stall of a few microseconds); longer ones sleep.
constexpr std::uint64_t kSpinNs = 50'000;
thread_local bool tCarrying = false;
}  // namespace

std::int64_t VirtualClock::hostNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t VirtualClock::timeFrom(std::uint64_t from, bool real) const {
    return real ? from + std::uint64_t(hostNs() - epochNs_.load(std::memory_order_relaxed)) : from;
}

std::uint64_t VirtualClock::nowLocked() const {
    return timeFrom(now_.load(std::memory_order_relaxed), realTime_.load());
}

std::uint64_t VirtualClock::nowNs() const {
    // Read without the lock: virtual time is one word its writers only move
    // forward, and the words real time is made of change together only as
    // real time starts or stops, which a reader that overlaps it sees in
    // `switches_` and reads again (the host time is taken before that
    // check, so it belongs to the words it is added to).
    for (;;) {
        const std::uint32_t before = switches_.load(std::memory_order_acquire);
        const std::uint64_t now =
            timeFrom(now_.load(std::memory_order_acquire), realTime_.load(std::memory_order_relaxed));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!(before & 1) && switches_.load(std::memory_order_relaxed) == before)
            return now;
        std::this_thread::yield();
    }
}

void VirtualClock::switchTime(bool real) {
    // The odd count comes before the words below for any reader that sees
    // one of them (the fence pairs with the reader's), and the full barrier
    // of the add keeps the host time below from being taken before it.
    const std::uint32_t before = switches_.fetch_add(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_release);
    if (real)
        epochNs_.store(hostNs(), std::memory_order_relaxed);
    else
        now_.store(nowLocked(), std::memory_order_relaxed);
    realTime_.store(real);
    switches_.store(before + 2, std::memory_order_release);
}

void VirtualClock::moveTo(std::uint64_t ns) {
    if (ns > now_.load(std::memory_order_relaxed))
        now_.store(ns, std::memory_order_release);
}

VirtualClock::TimerId VirtualClock::add(std::uint64_t delayNs, Callback cb, bool platform) {
    std::lock_guard lk(mutex_);
    TimerId id = nextId_++;
    const std::uint64_t now = nowLocked();
    std::uint64_t due = now + delayNs < now ? UINT64_MAX : now + delayNs;
    auto key = std::make_pair(due, nextSeq_++);
    timers_.emplace(key, Timer{id, std::move(cb), platform});
    byId_.emplace(id, key);
    if (platform)
        ++platformTimers_;
    // The timer thread is stirred only for a timer due before it wakes by
    // itself, and not by a thread that fires timers itself until it hands
    // over: a device arming its next step behind the current one costs no
    // wake-up.
    if (due < timerThreadWakesAt_ && !tCarrying)
        changed_.notify_all();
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

void VirtualClock::cancelAndWait(TimerId id) {
    cancel(id);
    std::unique_lock lk(mutex_);
    const auto me = std::this_thread::get_id();
    done_.wait(lk, [&] {
        auto [first, last] = running_.equal_range(id);
        return std::all_of(first, last, [&](const auto& r) { return r.second == me; });
    });
}

std::optional<VirtualClock::Timer> VirtualClock::takeDue(std::uint64_t limitNs) {
    if (timers_.empty())
        return std::nullopt;
    auto it = timers_.begin();
    if (it->first.first > limitNs)
        return std::nullopt;
    if (!realTime_.load())
        moveTo(it->first.first);
    Timer t = std::move(it->second);
    if (t.platform)
        --platformTimers_;
    byId_.erase(t.id);
    timers_.erase(it);
    running_.emplace(t.id, std::this_thread::get_id());
    return t;
}

void VirtualClock::finished(TimerId id) {
    std::lock_guard lk(mutex_);
    const auto me = std::this_thread::get_id();
    auto [first, last] = running_.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (it->second == me) {
            running_.erase(it);
            break;
        }
    done_.notify_all();
}

void VirtualClock::fire(Timer& t, const std::function<void(bool)>& after) {
    if (t.cb)
        t.cb();
    finished(t.id);
    if (after)
        after(t.platform);
}

bool VirtualClock::fireNext(std::uint64_t limitNs) {
    std::optional<Timer> t;
    std::function<void(bool)> after;
    {
        std::lock_guard lk(mutex_);
        if (realTime_.load())
            return false;
        t = takeDue(limitNs);
        if (!t)
            return false;
        after = after_;
    }
    fire(*t, after);
    return true;
}

void VirtualClock::advance(std::uint64_t deltaNs) {
    if (realTime_.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deltaNs);
        if (deltaNs > kSpinNs)
            std::this_thread::sleep_until(until);
        while (std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return;
    }
    std::uint64_t target;
    {
        std::lock_guard lk(mutex_);
        const std::uint64_t now = now_.load(std::memory_order_relaxed);
        target = now + deltaNs < now ? UINT64_MAX : now + deltaNs;
    }
    while (fireNext(target)) {
    }
    std::lock_guard lk(mutex_);
    // A nested advance inside a callback may already have gone further.
    moveTo(target);
}

bool VirtualClock::fireSoon(std::uint64_t soonNs) {
    std::optional<Timer> t;
    std::function<void(bool)> after;
    {
        std::unique_lock lk(mutex_);
        if (!realTime_.load() || timers_.empty())
            return false;
        const std::uint64_t due = timers_.begin()->first.first;
        std::uint64_t now = nowLocked();
        if (due > now + soonNs)
            return false;
        while (now < due) {
            lk.unlock();
            std::this_thread::yield();
            lk.lock();
            now = nowLocked();
        }
        t = takeDue(now);
        if (!t)
            return false;
        after = after_;
    }
    fire(*t, after);
    return true;
}

void VirtualClock::carryTimers(bool on) {
    tCarrying = on;
}

void VirtualClock::handOver() {
    std::lock_guard lk(mutex_);
    if (!timers_.empty() && timers_.begin()->first.first < timerThreadWakesAt_)
        changed_.notify_all();
}

void VirtualClock::startRealTime() {
    std::lock_guard lk(mutex_);
    if (realTime_.load())
        return;
    stopTimerThread_ = false;
    switchTime(true);
    timerThread_ = std::thread([this] { timerThread(); });
}

void VirtualClock::stopRealTime() {
    {
        std::lock_guard lk(mutex_);
        if (!realTime_.load())
            return;
        stopTimerThread_ = true;
        changed_.notify_all();
    }
    timerThread_.join();
    std::lock_guard lk(mutex_);
    switchTime(false);
}

void VirtualClock::timerThread() {
    // Device steps are microseconds apart: the kernel's default slack on a
    // timed sleep (50 us) would make every one of them that late.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    ::prctl(PR_SET_NAME, "gbe8 timers", 0, 0, 0);
    std::unique_lock lk(mutex_);
    while (!stopTimerThread_) {
        if (timers_.empty()) {
            timerThreadWakesAt_ = UINT64_MAX;
            changed_.wait(lk);
            timerThreadWakesAt_ = 0;
            continue;
        }
        const std::uint64_t now = nowLocked();
        const std::uint64_t due = timers_.begin()->first.first;
        if (due > now) {
            // Woken early by a new timer, which may be due sooner.
            const std::uint64_t sleep = std::min<std::uint64_t>(due - now, 100'000'000);
            timerThreadWakesAt_ = now + sleep;
            changed_.wait_for(lk, std::chrono::nanoseconds(sleep));
            timerThreadWakesAt_ = 0;
            continue;
        }
        std::optional<Timer> t = takeDue(now);
        std::function<void(bool)> after = after_;
        lk.unlock();
        fire(*t, after);
        lk.lock();
    }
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

void VirtualClock::setAfterCallback(std::function<void(bool)> hook) {
    std::lock_guard lk(mutex_);
    after_ = std::move(hook);
}

}  // namespace emu
