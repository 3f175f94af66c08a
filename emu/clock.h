// The machine's virtual clock. Nothing moves it but an explicit advance:
// KeStallExecutionProcessor, an NdisWaitEvent time-out, or a test. Timers
// fire on the advancing thread in time order (ties in scheduling order), and
// the machine samples interrupt lines after each callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "emu/device.h"

namespace emu {

class VirtualClock final : public Clock {
public:
    std::uint64_t nowNs() const override;
    TimerId schedule(std::uint64_t delayNs, Callback cb) override;
    void cancel(TimerId id) override;

    // Platform timers are the machine's own (timed async completions, late
    // receive returns); a wait counts them as work that may still arrive.
    TimerId schedulePlatform(std::uint64_t delayNs, Callback cb);

    // Moves time forward by delta, firing every timer due on the way.
    void advance(std::uint64_t deltaNs);
    // Fires the earliest timer if it is due at or before limitNs (moving the
    // clock to its due time); false when none is.
    bool fireNext(std::uint64_t limitNs);

    std::optional<std::uint64_t> nextDue() const;
    bool platformTimerPending() const;
    std::size_t pendingTimers() const;

    // Runs after every timer callback (the machine samples interrupt lines).
    void setAfterCallback(std::function<void()> hook);

private:
    struct Timer {
        TimerId id;
        Callback cb;
        bool platform;
    };
    TimerId add(std::uint64_t delayNs, Callback cb, bool platform);

    mutable std::mutex mutex_;
    std::uint64_t now_ = 0;
    TimerId nextId_ = 1;
    std::uint64_t nextSeq_ = 0;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Timer> timers_;  // (due, seq) -> timer
    std::map<TimerId, std::pair<std::uint64_t, std::uint64_t>> byId_;
    std::size_t platformTimers_ = 0;
    std::function<void()> after_;
};

}  // namespace emu
