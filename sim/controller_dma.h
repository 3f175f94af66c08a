// The engines' bus accesses: every descriptor fetch and write-back and
// every buffer transfer goes through these. Inline, because the engines
// make several per frame and each is little more than a test of the bus
// master bit around the host's DMA call.
#pragma once

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

namespace dma_detail {

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Whether ThreadSanitizer watches this build's memory accesses.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kRaceDetectorWatches = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kRaceDetectorWatches = true;
#else
inline constexpr bool kRaceDetectorWatches = false;
#endif
#else
inline constexpr bool kRaceDetectorWatches = false;
#endif

}  // namespace dma_detail

inline bool Controller::busRead(std::uint64_t pa, void* dst, std::size_t len, std::size_t handoffBytes) {
    emu::DmaSpace* const bus = bus_ != nullptr ? bus_ : busOffTheFastPath();
    return bus != nullptr && bus->dmaRead(pa, dst, len, handoffBytes);
}

// With bus_ set nothing traces the transfer: it is the host's call alone.
inline bool Controller::dmaRead(std::uint64_t pa, void* dst, std::size_t len, std::size_t handoffBytes) {
    if (bus_ != nullptr) [[likely]]
        return bus_->dmaRead(pa, dst, len, handoffBytes);
    const bool ok = busRead(pa, dst, len, handoffBytes);
    note(TraceKind::DmaRead, pa, 0, std::uint32_t(len), 0, ok);
    return ok;
}

inline bool Controller::dmaWrite(std::uint64_t pa, const void* src, std::size_t len, std::size_t handoffBytes) {
    if (bus_ != nullptr) [[likely]]
        return bus_->dmaWrite(pa, src, len, handoffBytes);
    emu::DmaSpace* const bus = busOffTheFastPath();
    const bool ok = bus != nullptr && bus->dmaWrite(pa, src, len, handoffBytes);
    note(TraceKind::DmaWrite, pa, 0, std::uint32_t(len), 0, ok);
    return ok;
}

// One 16-byte fetch, as the bus and the trace see it. A descriptor the
// driver still owns may be half written, and what the controller reads of
// it is discarded; only once OWN says the descriptor was handed over is the
// rest data the controller uses. So the fetch is shown to the race detector
// as a handover only, and where the detector watches, what follows OWN is
// read again as data so that it checks the driver's writes were ordered
// before the handover (the first read shows it nothing). Elsewhere that
// second read would copy the same bytes again: one bus access serves.
inline bool Controller::readDescriptor(std::uint64_t pa, Descriptor& d) {
    using dma_detail::le32;
    std::uint8_t raw[desc::kSize];
    const std::size_t word = desc::kOwnershipWordBytes;
    const bool ok = busRead(pa, raw, sizeof raw, sizeof raw) &&
                    (!dma_detail::kRaceDetectorWatches || !(le32(raw) & desc::kOwn) ||
                     busRead(pa + word, raw + word, sizeof raw - word, 0));
    note(TraceKind::DmaRead, pa, 0, std::uint32_t(sizeof raw), 0, ok);
    if (!ok)
        return false;
    d.opts1 = le32(raw);
    d.opts2 = le32(raw + 4);
    d.buffer = std::uint64_t(le32(raw + 8)) | std::uint64_t(le32(raw + 12)) << 32;
    return true;
}

inline bool Controller::writeOpts1(std::uint64_t pa, std::uint32_t opts1) {
    const std::uint8_t raw[4] = {std::uint8_t(opts1), std::uint8_t(opts1 >> 8), std::uint8_t(opts1 >> 16),
                                 std::uint8_t(opts1 >> 24)};
    return dmaWrite(pa, raw, sizeof raw, desc::kOwnershipWordBytes);
}

}  // namespace sim
