// The transmit engine: walks the transmit ring from its cursor while
// descriptors are owned by the controller, gathers each frame from its
// first to its last segment by DMA, sends it and gives the descriptors back
// in ring order, then raises the frame's cause.
//
// The engine is a sequence of steps on the host clock: fetch a descriptor
// (and read its buffer), hand the frame to the MAC once the wire is free,
// give back one descriptor. The MAC sends while the engine gives the frame
// back and fetches the next, so on a busy ring the wire, not the engine,
// sets the pace. With zero delays the steps run back to back inside the
// register write that started them.
#include <algorithm>
#include <utility>

#include "sim/controller.h"
#include "sim/controller_dma.h"
#include "sim/registers.h"

namespace sim {

namespace {

// Bound on the steps run back to back without the clock moving, so that no
// ring contents can keep the engine busy forever inside one register write.
constexpr std::size_t kMaxImmediateSteps = 1u << 18;
constexpr std::size_t kMinFrameBytes = 60;

}  // namespace

std::size_t Controller::wireLength(std::size_t length) const {
    return cfg_.padShortFrames && length < kMinFrameBytes ? kMinFrameBytes : length;
}

void Controller::txBusFault() {
    stopTx();
    dmaFault(reg::kIntTxError, reg::kCmdTxEnable);
}

std::uint64_t Controller::wireTime(std::size_t bytes) const {
    // Half duplex runs at its speed too; the far end never sends into a
    // frame on the wire here, so no collision ever stretches it.
    const std::optional<LinkMode> mode = phy_.linkLocked();
    const std::uint64_t slower = mode ? 1000 / mode->speedMbps : 1;
    return wireBytes(bytes) * cfg_.timings.wireNsPerByte * slower;
}

void Controller::poll(Outbox& out) {
    ++stats_.txPolls;
    if (inReset_ || !(chipCommand_ & reg::kCmdTxEnable) || dma_ == nullptr || !powered()) {
        ++stats_.txPollsIgnored;
        return;
    }
    if (controls_.holdTx_) {
        ++stats_.txPollsHeld;
        return;
    }
    if (tx_.stage != TxWork::Stage::Idle)
        return;  // the walk under way reads every descriptor after this write
    tx_.reset();
    tx_.stage = TxWork::Stage::Fetch;
    tx_.index = txCursor_;
    txAtNs_ = nowNs() + cfg_.timings.descriptorFetchNs;
    if (cfg_.timings.descriptorFetchNs == 0)
        runTx(out);
    else
        arm(txTimer_, cfg_.timings.descriptorFetchNs, &Controller::runTx, out);
}

void Controller::startTxWalk(Outbox& out) {
    // Not from the engine's own timer: its next step is due now.
    txAtNs_ = nowNs();
    runTx(out);
}

bool Controller::plainTx() const {
    // Nothing between fetch and write-back waits for the clock, no test
    // control holds the engine and the bus is the host's alone (nothing
    // traced); none of that changes while the engine walks under the lock.
    const Timings& t = cfg_.timings;
    return t.descriptorFetchNs == 0 && t.descriptorWriteBackNs == 0 && t.wireNsPerByte == 0 && bus_ != nullptr &&
           !inReset_ && (chipCommand_ & reg::kCmdTxEnable) && !controls_.holdTx_ && !controls_.txGiveBackLimit_ &&
           phy_.linkLocked();
}

// The steps of a frame of one descriptor, as txFetch, txWire and
// txWriteBack take them, with what they test per step known for the walk.
inline bool Controller::runPlainTx(Outbox& out) {
    constexpr std::uint32_t kWhole = desc::kFirst | desc::kLast;
    for (std::size_t n = 0; n < kMaxImmediateSteps / 3; ++n) {
        const std::uint64_t address = txRingBase_ + std::uint64_t(txCursor_) * desc::kSize;
        Descriptor d;
        if (!readDescriptor(address, d)) {
            txBusFault();
            return true;
        }
        if (!(d.opts1 & desc::kOwn)) {
            stopTx();  // ring drained
            return true;
        }
        const std::uint32_t length = d.opts1 & desc::kTxLengthMask;
        if ((d.opts1 & kWhole) != kWhole || length == 0 || length > cfg_.maxTxFrameBytes)
            break;
        std::vector<std::uint8_t>& frame = wireRoom(out);
        const std::size_t sent = wireLength(length);
        frame.resize(sent);
        if (!dmaRead(d.buffer, frame.data(), length)) {
            txBusFault();
            return true;
        }
        std::fill(frame.begin() + length, frame.end(), 0);
        countSent();
        onWire(out, txAtNs_);
        if (!writeOpts1(address, d.opts1 & ~desc::kOwn)) {
            txBusFault();
            return true;
        }
        txCursor_ = (d.opts1 & desc::kEor) ? 0 : txCursor_ + 1;
        txDone(reg::kIntTxOk);
    }
    tx_.index = txCursor_;
    return false;
}

void Controller::runTx(Outbox& out) {
    if (tx_.stage == TxWork::Stage::Fetch && tx_.segmentCount == 0 && plainTx() && runPlainTx(out))
        return;
    // The clock never runs back: a step due by the time last read is due, so
    // the clock is read again only for one that seems to lie ahead.
    std::uint64_t now = nowNs();
    for (std::size_t n = 0; n < kMaxImmediateSteps; ++n) {
        const std::optional<std::uint64_t> next = txStep(out, false);
        if (!next)
            return;
        txAtNs_ += *next;
        if (txAtNs_ > now && txAtNs_ > (now = nowNs())) {
            arm(txTimer_, txAtNs_ - now + controls_.txTimerLateNs_, &Controller::runTx, out);
            return;
        }
    }
    stopTx();  // a poll picks up from the cursor again
}

void Controller::stopTx() {
    disarm(txTimer_);
    tx_.reset();
}

inline std::optional<std::uint64_t> Controller::txStep(Outbox& out, bool forced) {
    switch (tx_.stage) {
    case TxWork::Stage::Idle:
        return std::nullopt;
    case TxWork::Stage::Fetch:
        return txFetch(out, forced);
    case TxWork::Stage::Wire:
        return txWire(out, forced);
    case TxWork::Stage::WriteBack:
        return txWriteBack(forced);
    }
    return std::nullopt;
}

inline std::optional<std::uint64_t> Controller::txFetch(Outbox& out, bool forced) {
    const bool startOfFrame = tx_.segmentCount == 0;
    if (!forced &&
        (inReset_ || !(chipCommand_ & reg::kCmdTxEnable) || !powered() || (startOfFrame && controls_.holdTx_))) {
        // Turned off, held or asleep: a frame not yet gathered is dropped
        // from the engine and fetched again from its first descriptor.
        stopTx();
        return std::nullopt;
    }
    const std::uint64_t address = txRingBase_ + std::uint64_t(tx_.index) * desc::kSize;
    Descriptor d;
    if (!readDescriptor(address, d)) {
        txBusFault();
        return std::nullopt;
    }
    bool endOfFrame = false;
    if (startOfFrame) {
        if (!(d.opts1 & desc::kOwn)) {
            stopTx();  // ring drained
            return std::nullopt;
        }
        // Gather one frame. A chain is malformed when it does not start with
        // a first segment, meets a descriptor the driver still owns (or the
        // first segment of another frame) before its last segment, grows
        // beyond the largest frame, or never ends.
        tx_.malformed = !(d.opts1 & desc::kFirst);
    } else if (!(d.opts1 & desc::kOwn) || (d.opts1 & desc::kFirst)) {
        // That descriptor is not part of this chain; it starts the next frame.
        tx_.malformed = true;
        tx_.after = tx_.index;
        endOfFrame = true;
    }
    if (!endOfFrame) {
        tx_.segments[tx_.segmentCount++] = {address, d.opts1};
        const std::uint32_t length = d.opts1 & desc::kTxLengthMask;
        if (!tx_.malformed) {
            if (tx_.length + length > cfg_.maxTxFrameBytes) {
                tx_.malformed = true;
            } else if (length > 0) {
                const std::size_t at = tx_.length;
                tx_.room(at + length);
                if (!dmaRead(d.buffer, tx_.data.data() + at, length)) {
                    txBusFault();
                    return std::nullopt;
                }
                tx_.length = at + length;
            }
        }
        tx_.index = (d.opts1 & desc::kEor) ? 0 : tx_.index + 1;
        tx_.after = tx_.index;
        if ((d.opts1 & desc::kLast) || tx_.segmentCount >= TxWork::kMaxSegments) {
            tx_.malformed = tx_.malformed || !(d.opts1 & desc::kLast);
            endOfFrame = true;
        }
    }
    if (!endOfFrame)
        return cfg_.timings.descriptorFetchNs;

    if (tx_.length == 0)
        tx_.malformed = true;
    if (tx_.malformed || !phy_.linkLocked()) {
        tx_.stage = TxWork::Stage::WriteBack;
        return cfg_.timings.descriptorWriteBackNs;
    }
    // The MAC takes the frame once the one before it has left; at once, in
    // this step, when the wire is free.
    tx_.stage = TxWork::Stage::Wire;
    if (wireFreeAtNs_ > txAtNs_)
        return wireFreeAtNs_ - txAtNs_;
    return txWire(out, forced);
}

inline std::optional<std::uint64_t> Controller::txWire(Outbox& out, bool forced) {
    // The MAC starts sending the frame, if the link is still there.
    if (phy_.linkLocked()) {
        const std::size_t sent = wireLength(tx_.length);
        if (sent > tx_.length) {
            tx_.room(sent);
            std::fill(tx_.data.begin() + std::ptrdiff_t(tx_.length), tx_.data.begin() + std::ptrdiff_t(sent), 0);
            tx_.length = sent;
        }
        tx_.data.resize(tx_.length);  // never more than it holds: fills nothing
        tx_.sent = true;
        countSent();
        // It holds the wire for its time; the far end has it as it starts,
        // so the engine gives back only frames the far end has.
        if (cfg_.timings.wireNsPerByte != 0)
            wireFreeAtNs_ = std::max(wireFreeAtNs_, txAtNs_) + wireTime(tx_.length);
        // The outbox's buffer in that place becomes the engine's for the next frame.
        wireRoom(out).swap(tx_.data);
        onWire(out, txAtNs_);
    }
    tx_.stage = TxWork::Stage::WriteBack;
    // A write-back off the clock follows at once, in this step.
    if (cfg_.timings.descriptorWriteBackNs != 0)
        return cfg_.timings.descriptorWriteBackNs;
    return txWriteBack(forced);
}

inline std::optional<std::uint64_t> Controller::txWriteBack(bool forced) {
    if (!forced && controls_.txGiveBackLimit_ && tx_.givenBack >= *controls_.txGiveBackLimit_ &&
        tx_.givenBack < tx_.segmentCount)
        return std::nullopt;  // stalled mid-frame; limitTxGiveBack(nullopt) resumes
    if (tx_.givenBack < tx_.segmentCount) {
        // Every bit but OWN stays as the driver wrote it.
        const TxWork::Segment& s = tx_.segments[tx_.givenBack];
        if (!writeOpts1(s.address, s.opts1 & ~desc::kOwn)) {
            txBusFault();
            return std::nullopt;
        }
        ++tx_.givenBack;
        if (tx_.givenBack < tx_.segmentCount)
            return cfg_.timings.descriptorWriteBackNs;
    }

    // The whole chain is back: the frame is done.
    txCursor_ = tx_.after;
    if (tx_.malformed) {
        ++stats_.txMalformed;
        ++tally_.txErrors;
        txDone(reg::kIntTxError);
    } else if (!tx_.sent) {
        // No carrier: the frame left into nothing and counts as aborted.
        ++stats_.txNoLink;
        ++tally_.txAborted;
        txDone(reg::kIntTxError);
    } else {
        txDone(reg::kIntTxOk);
    }
    tx_.reset();
    tx_.stage = TxWork::Stage::Fetch;
    tx_.index = txCursor_;
    return cfg_.timings.descriptorFetchNs;
}

std::size_t Controller::forceTransmits(std::size_t frames, Outbox& out) {
    if (dma_ == nullptr)
        return 0;
    disarm(txTimer_);
    txAtNs_ = nowNs();
    if (tx_.stage == TxWork::Stage::Idle) {
        tx_.reset();
        tx_.stage = TxWork::Stage::Fetch;
        tx_.index = txCursor_;
    }
    const std::uint64_t before = stats_.txFramesDone;
    for (std::size_t n = 0; n < kMaxImmediateSteps && stats_.txFramesDone - before < frames; ++n)
        if (!txStep(out, true))
            break;
    // A walk the driver started goes on as it would have; otherwise the
    // engine waits for the next poll.
    if (tx_.stage != TxWork::Stage::Idle) {
        if (!controls_.holdTx_ && !inReset_ && (chipCommand_ & reg::kCmdTxEnable) && powered())
            startTxWalk(out);
        else
            stopTx();
    }
    return std::size_t(stats_.txFramesDone - before);
}

void Controller::giveBackLimitChanged(Outbox& out) {
    if (!controls_.txGiveBackLimit_ && tx_.stage == TxWork::Stage::WriteBack && !txTimer_.armed)
        startTxWalk(out);
}

}  // namespace sim
