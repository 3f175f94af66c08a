// The receive engine: a frame from the wire passes the MAC's checks (enable,
// address filter, size limit) into the receive FIFO; the engine takes frames
// from the FIFO in order, fetches the descriptor at the cursor, writes the
// frame into its buffer and then writes Opts1 back with OWN clear.
//
// Like the transmit engine it runs in steps on the host clock (fetch and
// data, then write-back); with zero delays a frame is in the ring before the
// call that brought it returns.
#include <algorithm>

#include "sim/controller.h"
#include "sim/controller_dma.h"
#include "sim/registers.h"

namespace sim {

namespace {

constexpr std::size_t kFcsBytes = 4;  // counted against RxMaxSize, never delivered
constexpr std::size_t kAddressBytes = 6;

}  // namespace

std::uint32_t Controller::rxStatusOf(const RxErrors& e) {
    if (!e.any())
        return 0;
    std::uint32_t bits = desc::kRxErrorSummary;
    if (e.crc)
        bits |= desc::kRxCrc;
    if (e.runt)
        bits |= desc::kRxRunt;
    if (e.alignment)
        bits |= desc::kRxAlignment;
    if (e.tooLong)
        bits |= desc::kRxTooLong;
    return bits;
}

void Controller::frameArrived(std::span<const std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    arrive(frame, 0, nowNs(), rxFilter());
}

// A sender whose timer fired late sends every frame that fell due meanwhile
// in one batch. On the wire they came one after another, never faster than
// the receive engine takes them, so each is taken as of its own time: the
// FIFO is as the engine had left it then, not as a burst would leave it.
// No register changes while the lock is held, so the filter is read once.
void Controller::framesArrived(std::span<const std::vector<std::uint8_t>> frames,
                               std::span<const std::uint64_t> sentAtNs) {
    std::lock_guard lk(mu_);
    const std::uint64_t now = nowNs();
    const RxFilterSettings filter = rxFilter();
    std::size_t i = plainRx() ? takePlainRx(frames, filter) : 0;
    for (; i < frames.size(); ++i)
        arrive(frames[i], 0, i < sentAtNs.size() ? std::min(sentAtNs[i], now) : now, filter);
    catchUpRx(now);
}

bool Controller::plainRx() const {
    // An idle engine off the clock, on the host's bus alone, that no test
    // control steers: each frame goes from the wire to the ring at once, so
    // its time does not matter. Only a frame the engine stops at changes
    // any of that while the lock is held.
    const Timings& t = cfg_.timings;
    return t.descriptorFetchNs == 0 && t.descriptorWriteBackNs == 0 && !rxBusy_ && bus_ != nullptr && rxEnabled() &&
           controls_.rxFifoOverflowsToForce_ == 0 && controls_.rxErrorsToMark_ == 0 && controls_.rxLiesToTell_ == 0 &&
           !controls_.stopRxOnOverflow_;
}

// The frames of a batch as arrive() and rxTake() take them, with what they
// test per frame known for the batch; the frames after one that stopped the
// engine are left to arrive() (they are dropped: the engine is off).
std::size_t Controller::takePlainRx(std::span<const std::vector<std::uint8_t>> frames,
                                    const RxFilterSettings& filter) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ++stats_.rxFramesSeen;
        if (passes(frames[i], filter) && rxTake<true>(frames[i], 0) == RxTaken::Stopped)
            return i + 1;
    }
    return frames.size();
}

// Stable by due time: frames due together arrive in the order given.
void Controller::scheduleInjections(std::vector<std::vector<std::uint8_t>> frames, std::uint64_t firstNs,
                                    std::uint64_t intervalNs, RxErrors errors, Outbox& out) {
    const std::uint64_t now = nowNs();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        ScheduledArrival a{now + firstNs + i * intervalNs, {std::move(frames[i]), rxStatusOf(errors)}};
        auto at = std::upper_bound(injections_.begin(), injections_.end(), a.dueNs,
                                   [](std::uint64_t due, const ScheduledArrival& s) { return due < s.dueNs; });
        injections_.insert(at, std::move(a));
    }
    armInjections(out);
}

void Controller::arriveOnAccess(std::uint32_t offset, unsigned width) {
    for (auto it = triggered_.begin(); it != triggered_.end();) {
        if (it->offset >= offset && it->offset < offset + width) {
            RxArrival arrival = std::move(it->arrival);
            it = triggered_.erase(it);
            injected(arrival.frame, arrival.status);
        } else {
            ++it;
        }
    }
}

void Controller::armInjections(Outbox& out) {
    if (injections_.empty() || clock_ == nullptr) {
        disarm(injectTimer_);
        return;
    }
    const std::uint64_t now = clock_->nowNs();
    const std::uint64_t due = injections_.front().dueNs;
    arm(injectTimer_, due > now ? due - now : 0, &Controller::injectionsDue, out);
}

void Controller::injectionsDue(Outbox& out) {
    const std::uint64_t now = clock_ != nullptr ? clock_->nowNs() : 0;
    std::size_t n = 0;
    while (n < injections_.size() && injections_[n].dueNs <= now)
        ++n;
    std::vector<ScheduledArrival> due(std::make_move_iterator(injections_.begin()),
                                      std::make_move_iterator(injections_.begin() + std::ptrdiff_t(n)));
    injections_.erase(injections_.begin(), injections_.begin() + std::ptrdiff_t(n));
    for (ScheduledArrival& a : due)
        injected(a.arrival.frame, a.arrival.status);
    armInjections(out);
}

void Controller::injected(std::span<const std::uint8_t> frame, std::uint32_t status) {
    ++stats_.rxInjected;
    arrive(frame, status, nowNs(), rxFilter());
}

RxFilterSettings Controller::rxFilter() const {
    return {stored(reg::kRxConfig), std::uint64_t(stored(reg::kMar4)) << 32 | stored(reg::kMar0), stationAddress()};
}

inline bool Controller::admit(std::span<const std::uint8_t> frame, const RxFilterSettings& filter) {
    if (dma_ == nullptr || !rxEnabled() || !powered()) {
        ++stats_.rxDroppedDisabled;
        return false;
    }
    return passes(frame, filter);
}

inline bool Controller::passes(std::span<const std::uint8_t> frame, const RxFilterSettings& filter) {
    if (frame.size() < kAddressBytes) {
        ++stats_.rxRunts;
        return false;
    }
    if (!filterAccepts(filter, frame.first<kAddressBytes>())) {
        ++stats_.rxFiltered;
        return false;
    }
    if (frame.size() + kFcsBytes > stored(reg::kRxMaxSize)) {
        ++stats_.rxOversize;
        ++tally_.rxErrors;
        return false;
    }
    return true;
}

inline void Controller::arrive(std::span<const std::uint8_t> frame, std::uint32_t status, std::uint64_t atNs,
                               const RxFilterSettings& filter) {
    ++stats_.rxFramesSeen;
    if (!admit(frame, filter))
        return;
    catchUpRx(atNs);
    if (controls_.rxFifoOverflowsToForce_ > 0 || rxFifo_.size() >= cfg_.rxFifoFrames) {
        if (controls_.rxFifoOverflowsToForce_ > 0)
            --controls_.rxFifoOverflowsToForce_;
        ++stats_.rxFifoOverflows;
        lose(reg::kIntRxOverflow);
        return;
    }
    if (!rxBusy_ && cfg_.timings.descriptorFetchNs == 0 && cfg_.timings.descriptorWriteBackNs == 0) {
        // An idle engine off the clock would take the frame from the FIFO
        // and finish it in this very step: it takes it from the wire.
        rxTake<false>(frame, status);
        return;
    }
    // Into the FIFO slot's own buffer: its room is kept from frame to frame.
    RxArrival& queued = rxFifo_.push_back();
    queued.frame.assign(frame.begin(), frame.end());
    queued.status = status;
    runRx(atNs);
}

void Controller::lose(std::uint16_t cause) {
    // A frame lost for want of a descriptor or of FIFO room: counted as
    // missed in both counters.
    ++tally_.rxMissed;
    ++rxMissed_;
    if (controls_.stopRxOnOverflow_)
        chipCommand_ &= std::uint8_t(~reg::kCmdRxEnable);
    raise(cause);
}

void Controller::stopRx() {
    disarm(rxTimer_);
    rxFifo_.clear();
    rxBusy_ = false;
    rxDataWritten_ = false;
}

// On a real-time clock the engine's timer may fire late (its thread not
// scheduled): a frame that arrives meanwhile finds the FIFO as the engine,
// keeping its own time, has left it by now, not as the late timer would.
void Controller::catchUpRx(std::uint64_t untilNs) {
    if (!rxBusy_ || rxAtNs_ > untilNs)
        return;
    disarm(rxTimer_);
    runRxUntil(untilNs);
}

void Controller::runRx(std::uint64_t atNs) {
    if (rxBusy_ || rxFifo_.empty())
        return;
    rxBusy_ = true;
    rxAtNs_ = atNs + cfg_.timings.descriptorFetchNs;
    runRxUntil(atNs);
}

void Controller::rxTimerFired(Outbox&) {
    runRxUntil(nowNs());
}

void Controller::runRxUntil(std::uint64_t untilNs) {
    for (;;) {
        if (rxAtNs_ > untilNs) {
            // A step already due by now (an engine taking a batch as of an
            // earlier time) runs as soon as the batch is in.
            const std::uint64_t now = nowNs();
            Outbox unused;  // the receive engine sends nothing
            arm(rxTimer_, (rxAtNs_ > now ? rxAtNs_ - now : 1) + controls_.rxTimerLateNs_, &Controller::rxTimerFired,
                unused);
            return;
        }
        const std::optional<std::uint64_t> next = rxStep();
        if (!next) {
            rxBusy_ = false;
            return;
        }
        // Late on a real-time clock: every step that has fallen due runs now.
        rxAtNs_ += *next;
    }
}

std::optional<std::uint64_t> Controller::rxStep() {
    if (rxFifo_.empty())
        return std::nullopt;
    if (!rxDataWritten_ && (!rxEnabled() || !powered())) {
        // Turned off with frames still waiting: they are lost.
        stats_.rxDroppedDisabled += rxFifo_.size();
        stopRx();
        return std::nullopt;
    }
    const RxArrival& head = rxFifo_.front();
    switch (rxTake<false>(head.frame, head.status)) {
    case RxTaken::Stopped:
        return std::nullopt;
    case RxTaken::DataWritten:
        return cfg_.timings.descriptorWriteBackNs;
    case RxTaken::Done:
        break;
    }
    rxFifo_.pop_front();
    return rxFifo_.empty() ? std::nullopt : std::optional(cfg_.timings.descriptorFetchNs);
}

template <bool kPlain>
inline Controller::RxTaken Controller::rxTake(std::span<const std::uint8_t> frame, std::uint32_t arrivedWith) {
    const std::uint64_t descAddress = rxRingBase_ + std::uint64_t(rxCursor_) * desc::kSize;
    if (kPlain || !rxDataWritten_) {
        if (!readDescriptor(descAddress, rxDescriptor_)) {
            stopRx();
            dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
            return RxTaken::Stopped;
        }
        if (!(rxDescriptor_.opts1 & desc::kOwn)) {
            // The ring is empty: descriptor unavailable, the frame is missed
            // and the cursor stays.
            ++stats_.rxMissed;
            lose(reg::kIntRxDescUnavailable);
            return RxTaken::Done;
        }
        // Never more than the buffer the descriptor lends: a frame that does
        // not fit is cut to the buffer and completed with the error-summary bit.
        const std::size_t bufferSize = rxDescriptor_.opts1 & desc::kRxLengthMask;
        const std::size_t written = std::min(frame.size(), bufferSize);
        if (written > 0 && !dmaWrite(rxDescriptor_.buffer, frame.data(), written)) {
            stopRx();
            dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
            return RxTaken::Stopped;
        }
        // A write-back off the clock follows at once, in this step.
        if (!kPlain && cfg_.timings.descriptorWriteBackNs != 0) {
            rxDataWritten_ = true;
            return RxTaken::DataWritten;
        }
    }

    const std::size_t bufferSize = rxDescriptor_.opts1 & desc::kRxLengthMask;
    std::uint32_t status = arrivedWith;
    if (frame.size() > bufferSize)
        status |= desc::kRxErrorSummary;
    if (!kPlain && controls_.rxErrorsToMark_ > 0) {
        --controls_.rxErrorsToMark_;
        status |= desc::kRxErrorSummary;
    }
    const bool failed = status != 0;
    std::uint32_t reported = std::uint32_t(failed ? std::min(frame.size(), bufferSize) : frame.size());
    if (!kPlain && controls_.rxLiesToTell_ > 0) {
        --controls_.rxLiesToTell_;
        reported = controls_.rxLieLength_;
    }
    const std::uint32_t opts1 =
        (rxDescriptor_.opts1 & desc::kEor) | desc::kFirst | desc::kLast | status | (reported & desc::kRxLengthMask);
    if (!writeOpts1(descAddress, opts1)) {
        stopRx();
        dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
        return RxTaken::Stopped;
    }
    rxDataWritten_ = false;
    rxCursor_ = (rxDescriptor_.opts1 & desc::kEor) ? 0 : rxCursor_ + 1;
    if (failed) {
        ++stats_.rxErrorFrames;
        ++tally_.rxErrors;
        if (status & desc::kRxAlignment)
            ++tally_.alignErrors;
        raise(reg::kIntRxError);
    } else {
        ++stats_.framesReceived;
        ++tally_.rxOk;
        switch (classify(frame.first<kAddressBytes>())) {
        case AddressClass::Unicast:
            ++tally_.rxOkPhysical;
            break;
        case AddressClass::Multicast:
            ++tally_.rxOkMulticast;
            break;
        case AddressClass::Broadcast:
            ++tally_.rxOkBroadcast;
            break;
        }
        raise(reg::kIntRxOk);
    }
    return RxTaken::Done;
}

}  // namespace sim
