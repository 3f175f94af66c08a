// The transmit engine: walks the transmit ring from its cursor while
// descriptors are owned by the controller, gathers each frame from its
// first to its last segment by DMA, hands it to the wire and gives the
// descriptors back.
#include <limits>

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

namespace {

// A frame never spans more descriptors than this; a longer chain (for
// example a ring whose descriptors all claim to be middle segments) is
// malformed.
constexpr std::size_t kMaxSegmentsPerFrame = 64;
// Bound on one walk, so that no ring contents can keep the engine busy
// forever inside a single register write.
constexpr std::size_t kMaxDescriptorsPerWalk = 1u << 16;
constexpr std::size_t kMinFrameBytes = 60;

}  // namespace

std::uint64_t Controller::txDescriptorAddress(std::uint32_t index) const {
    const std::uint64_t base = std::uint64_t(txRingHigh_) << 32 | txRingLow_;
    return base + std::uint64_t(index) * desc::kSize;
}

void Controller::poll(Outbox& out) {
    ++stats_.txPolls;
    if (inReset_ || !(chipCommand_ & reg::kCmdTxEnable) || dma_ == nullptr) {
        ++stats_.txPollsIgnored;
        return;
    }
    if (holdTx_) {
        ++stats_.txPollsHeld;
        return;
    }
    transmit(std::numeric_limits<std::size_t>::max(), out);
}

std::size_t Controller::transmit(std::size_t maxFrames, Outbox& out) {
    struct Segment {
        std::uint64_t address;
        std::uint32_t opts1;
    };
    std::size_t frames = 0;
    std::size_t visited = 0;
    std::vector<Segment> segments;
    segments.reserve(8);

    while (frames < maxFrames && visited < kMaxDescriptorsPerWalk) {
        Descriptor d;
        const std::uint64_t firstAddress = txDescriptorAddress(txCursor_);
        if (!readDescriptor(firstAddress, d)) {
            dmaFault(reg::kIntTxError, reg::kCmdTxEnable);
            return frames;
        }
        if (!(d.opts1 & desc::kOwn))
            break;  // ring drained

        // Gather one frame. A chain is malformed when it does not start with
        // a first segment, meets a descriptor the driver still owns (or the
        // first segment of another frame) before its last segment, grows
        // beyond the largest frame, or never ends.
        segments.clear();
        std::vector<std::uint8_t> data;
        bool malformed = !(d.opts1 & desc::kFirst);
        std::uint32_t index = txCursor_;
        std::uint64_t address = firstAddress;
        for (;;) {
            if (!segments.empty()) {
                if (!readDescriptor(address, d)) {
                    dmaFault(reg::kIntTxError, reg::kCmdTxEnable);
                    return frames;
                }
                if (!(d.opts1 & desc::kOwn) || (d.opts1 & desc::kFirst)) {
                    malformed = true;
                    break;  // that descriptor is not part of this chain
                }
            }
            segments.push_back({address, d.opts1});
            ++visited;
            const std::uint32_t length = d.opts1 & desc::kTxLengthMask;
            if (!malformed) {
                if (data.size() + length > cfg_.maxTxFrameBytes) {
                    malformed = true;
                } else if (length > 0) {
                    const std::size_t at = data.size();
                    data.resize(at + length);
                    if (!dmaRead(d.buffer, data.data() + at, length)) {
                        dmaFault(reg::kIntTxError, reg::kCmdTxEnable);
                        return frames;
                    }
                }
            }
            index = (d.opts1 & desc::kEor) ? 0 : index + 1;
            address = txDescriptorAddress(index);
            if (d.opts1 & desc::kLast)
                break;
            if (segments.size() >= kMaxSegmentsPerFrame || visited >= kMaxDescriptorsPerWalk) {
                malformed = true;
                break;
            }
        }
        if (data.empty())
            malformed = true;

        // Give every descriptor of the chain back, in ring order, keeping
        // all bits but OWN.
        for (const Segment& s : segments) {
            if (!writeOpts1(s.address, s.opts1 & ~desc::kOwn)) {
                dmaFault(reg::kIntTxError, reg::kCmdTxEnable);
                return frames;
            }
        }
        txCursor_ = index;
        ++frames;

        if (malformed) {
            ++stats_.txMalformed;
            ++tally_.txErrors;
            raise(reg::kIntTxError);
        } else if (!phy_.linkLocked()) {
            // No carrier: the frame leaves into nothing and counts as aborted.
            ++stats_.txNoLink;
            ++tally_.txAborted;
            raise(reg::kIntTxError);
        } else {
            if (cfg_.padShortFrames && data.size() < kMinFrameBytes)
                data.resize(kMinFrameBytes, 0);
            ++stats_.framesSent;
            ++tally_.txOk;
            out.frames.push_back(std::move(data));
            raise(reg::kIntTxOk);
        }
    }
    return frames;
}

}  // namespace sim
