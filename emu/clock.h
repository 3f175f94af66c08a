// The machine's clock. By default it is virtual: nothing moves it but an
// explicit advance (KeStallExecutionProcessor, an NdisWaitEvent time-out, a
// test), and timers fire on the advancing thread in time order (ties in
// scheduling order). In real time (the threaded machine) it follows the host's
// steady clock from where it stood, timers fire on a timer thread of their
// own as they fall due, and an advance waits for the time to pass. Either
// way the machine's hook runs after each callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "emu/device.h"

namespace emu {

class VirtualClock final : public Clock {
public:
    std::uint64_t nowNs() const override;
    TimerId schedule(std::uint64_t delayNs, Callback cb) override;
    void cancel(TimerId id) override;
    // Cancels, and if the callback is running on another thread waits for
    // it to return: the owner of what it captured may free it afterwards.
    // Never call it holding a lock the callback takes.
    void cancelAndWait(TimerId id);

    // Real time from now on (a timer thread fires what falls due), and back
    // to virtual time where real time left it. Neither may be called from a
    // timer callback.
    void startRealTime();
    void stopRealTime();
    bool realTime() const { return realTime_.load(); }

    // Platform timers are the machine's own (timed async completions, late
    // receive returns); a wait counts them as work that may still arrive.
    TimerId schedulePlatform(std::uint64_t delayNs, Callback cb);

    // Moves time forward by delta, firing every timer due on the way; in
    // real time, waits until delta has passed.
    void advance(std::uint64_t deltaNs);
    // Fires the earliest timer if it is due at or before limitNs (moving the
    // clock to its due time); false when none is. Virtual time only.
    bool fireNext(std::uint64_t limitNs);

    // Real time: fires the earliest timer here if it is due within soonNs,
    // waiting out the gap by spinning; false when none is that close (or
    // the timer thread took it first).
    bool fireSoon(std::uint64_t soonNs);
    // While a thread fires timers itself (fireSoon), the timers it adds do
    // not stir the timer thread; once it stops, handOver stirs it for what
    // was left, if that is due before it would wake.
    void carryTimers(bool on);
    void handOver();

    std::optional<std::uint64_t> nextDue() const;
    bool platformTimerPending() const;
    std::size_t pendingTimers() const;

    // Runs after every timer callback (the machine samples interrupt lines),
    // told whether the timer was a platform timer.
    void setAfterCallback(std::function<void(bool platform)> hook);

private:
    struct Timer {
        TimerId id;
        Callback cb;
        bool platform;
    };
    TimerId add(std::uint64_t delayNs, Callback cb, bool platform);
    // Runs a timer taken out of the table, then the after hook.
    void fire(Timer& t, const std::function<void(bool)>& after);
    std::uint64_t nowLocked() const;
    // The time, given where it stands (now_) and whether it is real time.
    std::uint64_t timeFrom(std::uint64_t from, bool real) const;
    void moveTo(std::uint64_t ns);  // virtual time forward to ns, if behind (mutex_ held)
    void switchTime(bool real);     // to real time or back (mutex_ held)
    static std::int64_t hostNs();   // the host's steady clock
    // Takes the earliest timer due at or before limitNs out of the table and
    // notes it running; caller holds mutex_.
    std::optional<Timer> takeDue(std::uint64_t limitNs);
    void finished(TimerId id);
    void timerThread();

    mutable std::mutex mutex_;
    // Virtual time, or where real time started from; written under mutex_.
    std::atomic<std::uint64_t> now_{0};
    std::atomic<bool> realTime_{false};
    std::atomic<std::int64_t> epochNs_{0};  // the host time (hostNs) at which real time started
    // Odd while real time starts or stops (switchTime, mutex_ held), one
    // more after: a lock-free reader that saw it change reads again.
    std::atomic<std::uint32_t> switches_{0};
    bool stopTimerThread_ = false;
    // When the timer thread looks again by itself: UINT64_MAX while it waits
    // for any timer, 0 while it is awake (and will look before it sleeps).
    std::uint64_t timerThreadWakesAt_ = 0;
    std::thread timerThread_;
    std::condition_variable changed_;                  // a timer was added, or real time stops
    std::condition_variable done_;                     // a callback returned
    std::multimap<TimerId, std::thread::id> running_;  // callbacks running now
    TimerId nextId_ = 1;
    std::uint64_t nextSeq_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Timer> timers_;  // (due, seq) -> timer
    std::map<TimerId, std::pair<std::uint64_t, std::uint64_t>> byId_;
    std::size_t platformTimers_ = 0;
    std::function<void(bool)> after_;
};

}  // namespace emu
