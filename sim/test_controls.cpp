// The test controls: each takes the controller's lock, sets what the device
// consults or starts what a test asks for, and hands work for the wire to
// the device's outbox after the lock is released, as a register write does.
#include "sim/test_controls.h"

#include <utility>

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

void TestControls::setResetNeverCompletes(bool never) {
    std::lock_guard lk(device_.mu_);
    resetNeverCompletes_ = never;
}

void TestControls::setPhyNeverAnswers(bool never) {
    std::lock_guard lk(device_.mu_);
    phyNeverAnswers_ = never;
}

void TestControls::setPhyResetNeverClears(bool never) {
    device_.phy_.setResetNeverClears(never);
}

void TestControls::setTallyDumpNeverCompletes(bool never) {
    std::lock_guard lk(device_.mu_);
    tallyNeverCompletes_ = never;
}

void TestControls::holdTransmits(bool hold) {
    std::lock_guard lk(device_.mu_);
    holdTx_ = hold;
    // Dropping the until-reset mark turns an earlier holdTransmitsUntilChipReset() into a plain
    // hold, which then lasts until a test clears it.
    holdTxUntilReset_ = false;
}

void TestControls::holdTransmitsUntilChipReset() {
    std::lock_guard lk(device_.mu_);
    holdTx_ = true;
    holdTxUntilReset_ = true;
}

// The count is declared outside the locked block because it is returned after the flush, which
// needs the lock released.
std::size_t TestControls::completeHeldTransmits(std::size_t frames) {
    Controller::Outbox out;
    std::size_t done = 0;
    {
        std::lock_guard lk(device_.mu_);
        done = device_.forceTransmits(frames, out);
    }
    device_.flush(out);
    return done;
}

void TestControls::limitTxGiveBack(std::optional<std::size_t> k) {
    Controller::Outbox out;
    {
        std::lock_guard lk(device_.mu_);
        // The limit is stored before the device is told, so giveBackLimitChanged() already works
        // with the new value.
        txGiveBackLimit_ = k;
        device_.giveBackLimitChanged(out);
    }
    device_.flush(out);
}

void TestControls::inject(std::span<const std::uint8_t> frame, RxErrors errors) {
    std::lock_guard lk(device_.mu_);
    device_.injected(frame, Controller::rxStatusOf(errors));
}

// This is a stream of one frame: a delay of 500 becomes firstNs = 500, and the interval of 0 is
// irrelevant without a second frame. The lock is taken in injectStream(), not here.
void TestControls::injectAfter(std::uint64_t delayNs, std::vector<std::uint8_t> frame, RxErrors errors) {
    injectStream({std::move(frame)}, delayNs, 0, errors);
}

void TestControls::injectStream(std::vector<std::vector<std::uint8_t>> frames, std::uint64_t firstNs,
                                std::uint64_t intervalNs, RxErrors errors) {
    Controller::Outbox out;
    {
        std::lock_guard lk(device_.mu_);
        device_.scheduleInjections(std::move(frames), firstNs, intervalNs, errors, out);
    }
    device_.flush(out);
}

void TestControls::injectOnAccess(std::uint32_t offset, std::vector<std::uint8_t> frame, RxErrors errors) {
    std::lock_guard lk(device_.mu_);
    // The error flags are turned into receive status bits now, and the entry is appended, so
    // several frames can wait on the same offset.
    device_.triggered_.push_back({offset, {std::move(frame), Controller::rxStatusOf(errors)}});
}

std::size_t TestControls::pendingInjections() const {
    std::lock_guard lk(device_.mu_);
    return device_.injections_.size() + device_.triggered_.size();
}

void TestControls::markNextRxErrors(std::size_t frames) {
    std::lock_guard lk(device_.mu_);
    // The count is assigned, not added: asking for 3 and then 1 leaves 1, and 0 cancels what
    // remains.
    rxErrorsToMark_ = frames;
}

// Length and count change under one lock, so the controller cannot pair a new count with an old
// length.
void TestControls::reportRxLengthBeyondBuffer(std::uint32_t length, std::size_t frames) {
    std::lock_guard lk(device_.mu_);
    rxLieLength_ = length;
    rxLiesToTell_ = frames;
}

void TestControls::setStopReceiverOnOverflow(bool stop) {
    std::lock_guard lk(device_.mu_);
    stopRxOnOverflow_ = stop;
}

void TestControls::overflowRxFifo(std::size_t frames) {
    std::lock_guard lk(device_.mu_);
    rxFifoOverflowsToForce_ = frames;
}

void TestControls::stopReceiver(std::uint16_t cause) {
    std::lock_guard lk(device_.mu_);
    // Only the receive enable bit is cleared, leaving the transmitter as it was. This precedes the
    // raise, so the receiver is already off when the cause is latched.
    device_.chipCommand_ &= std::uint8_t(~reg::kCmdRxEnable);
    if (cause != 0)
        device_.raise(cause);
}

void TestControls::delayReceiveTimer(std::uint64_t lateNs) {
    std::lock_guard lk(device_.mu_);
    rxTimerLateNs_ = lateNs;
}

void TestControls::delayTransmitTimer(std::uint64_t lateNs) {
    std::lock_guard lk(device_.mu_);
    txTimerLateNs_ = lateNs;
}

void TestControls::latchCauses(std::uint16_t causes) {
    std::lock_guard lk(device_.mu_);
    device_.raise(causes);
}

void TestControls::latchCausesAfterNextStatusRead(std::uint16_t causes) {
    std::lock_guard lk(device_.mu_);
    // A second call before that read replaces the waiting causes; the two sets are not combined.
    causesAfterStatusRead_ = causes;
}

void TestControls::setConfigReadLimit(std::uint32_t bytes) {
    std::lock_guard lk(device_.mu_);
    device_.pci_.setReadableBytes(bytes);
}

void TestControls::setTallyCounters(const TallyCounters& counters) {
    std::lock_guard lk(device_.mu_);
    // The whole set is replaced, so a field the caller left at its default becomes zero in the
    // device.
    device_.tally_ = counters;
}

void TestControls::setTimings(const Timings& timings) {
    std::lock_guard lk(device_.mu_);
    device_.cfg_.timings = timings;
}

void TestControls::setPowerState(std::uint8_t state) {
    std::lock_guard lk(device_.mu_);
    // Only the low byte is written, which holds the power state bits; the PME status bit lies in
    // the upper byte and is not touched. The write goes directly to the configuration space, so
    // configChanged() follows to let the device react.
    device_.pci_.write(PciConfigSpace::kPmControl, &state, 1);
    device_.configChanged();
}

void TestControls::overridePhyStatus(std::optional<std::uint8_t> value) {
    std::lock_guard lk(device_.mu_);
    // Zero is a real override, since only nullopt returns the register to following the link.
    phyStatusOverride_ = value;
}

}  // namespace sim
