// The receive engine: a frame from the wire passes the address filter and
// the size limit, then goes by DMA into the buffer of the descriptor at the
// cursor, whose Opts1 is written back last with OWN clear.
#include <algorithm>

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

namespace {

constexpr std::size_t kFcsBytes = 4;  // counted against RxMaxSize, never delivered
constexpr std::size_t kAddressBytes = 6;

}  // namespace

std::uint64_t Controller::rxDescriptorAddress(std::uint32_t index) const {
    const std::uint64_t base = std::uint64_t(rxRingHigh_) << 32 | rxRingLow_;
    return base + std::uint64_t(index) * desc::kSize;
}

void Controller::frameArrived(std::span<const std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    receive(frame);
}

void Controller::receive(std::span<const std::uint8_t> frame) {
    ++stats_.rxFramesSeen;
    if (dma_ == nullptr || inReset_ || !(chipCommand_ & reg::kCmdRxEnable)) {
        ++stats_.rxDroppedDisabled;
        return;
    }
    if (frame.size() < kAddressBytes) {
        ++stats_.rxRunts;
        return;
    }
    const std::span<const std::uint8_t, kAddressBytes> destination = frame.first<kAddressBytes>();
    const RxFilterSettings filter{rxConfig_, std::uint64_t(mar4_) << 32 | mar0_, mac_};
    if (!filterAccepts(filter, destination)) {
        ++stats_.rxFiltered;
        return;
    }
    if (frame.size() + kFcsBytes > rxMaxSize_) {
        ++stats_.rxOversize;
        ++tally_.rxErrors;
        return;
    }

    const std::uint64_t descAddress = rxDescriptorAddress(rxCursor_);
    Descriptor d;
    if (!readDescriptor(descAddress, d)) {
        dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
        return;
    }
    if (!(d.opts1 & desc::kOwn)) {
        ++stats_.rxMissed;
        ++tally_.rxMissed;
        ++rxMissed_;
        if (stopRxOnOverflow_)
            chipCommand_ &= std::uint8_t(~reg::kCmdRxEnable);
        raise(reg::kIntRxOverflow);
        return;
    }

    // Never more than the buffer the descriptor lends: a frame that does not
    // fit is cut to the buffer and completed with the error-summary bit.
    const std::size_t bufferSize = d.opts1 & desc::kRxLengthMask;
    const std::size_t written = std::min(frame.size(), bufferSize);
    if (written > 0 && !dmaWrite(d.buffer, frame.data(), written)) {
        dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
        return;
    }

    bool error = frame.size() > bufferSize;
    if (rxErrorsToMark_ > 0) {
        --rxErrorsToMark_;
        error = true;
    }
    std::uint32_t reported = std::uint32_t(error ? written : frame.size());
    if (rxLiesToTell_ > 0) {
        --rxLiesToTell_;
        reported = rxLieLength_;
    }
    const std::uint32_t opts1 = (d.opts1 & desc::kEor) | desc::kFirst | desc::kLast |
                                (error ? desc::kRxErrorSummary : 0) | (reported & desc::kRxLengthMask);
    if (!writeOpts1(descAddress, opts1)) {
        dmaFault(reg::kIntRxError, reg::kCmdRxEnable);
        return;
    }
    rxCursor_ = (d.opts1 & desc::kEor) ? 0 : rxCursor_ + 1;

    if (error) {
        ++stats_.rxErrorFrames;
        ++tally_.rxErrors;
        raise(reg::kIntRxError);
        return;
    }
    ++stats_.framesReceived;
    ++tally_.rxOk;
    switch (classify(destination)) {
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

}  // namespace sim
