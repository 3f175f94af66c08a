/*
 * Builds patterned test frames and plays the driver's half of the descriptor protocol on rings
 * kept in shared memory. Each ring takes one 256-byte-aligned block and finds a descriptor at 16
 * times its index. Posting a frame copies it to fresh buffers and moves a cursor round the
 * transmit ring, while a receive descriptor keeps one buffer and is re-armed by index. The word
 * holding OWN is written after the address words, so a descriptor is complete when it changes
 * hands.
 */
#include "rings.h"

#include <numeric>
#include <stdexcept>

namespace simtest {

using namespace sim;

Frame makeFrame(const MacAddress& dst, const MacAddress& src, std::size_t length, std::uint8_t seed) {
    Frame f(length, 0);
    // The sum wraps at 256. As 7 is odd, the pattern repeats only after 256 bytes, so shifted data
    // shows up: with seed 1, byte 14 is 1 + 98 = 99.
    for (std::size_t i = 0; i < length; ++i)
        f[i] = std::uint8_t(seed + i * 7);
    // The bounds allow frames shorter than a header: a length of 8 holds all of dst and two bytes
    // of src.
    for (std::size_t i = 0; i < 6 && i < length; ++i)
        f[i] = dst[i];
    for (std::size_t i = 0; i < 6 && 6 + i < length; ++i)
        f[6 + i] = src[i];
    if (length > 13) {
        f[12] = 0x88;
        f[13] = 0xB5;  // local experimental ethertype
    }
    return f;
}

// --- TxRing ------------------------------------------------------------------

TxRing::TxRing(SharedMemory& memory, std::size_t entries)
    : memory_(memory), base_(memory.allocate(entries * 16, 256)), entries_(entries) {
    // Zero entries never get this far, because allocate() throws on an empty block.
    memory_.write32(descriptorAddress(entries - 1), desc::kEor);
}

std::uint32_t TxRing::opts1(std::size_t index) const {
    return memory_.read32(descriptorAddress(index));
}

void TxRing::write(std::size_t index, std::uint32_t flags, std::uint32_t length, emu::PhysAddr buffer) {
    const emu::PhysAddr d = descriptorAddress(index);
    const std::uint32_t eor = index == entries_ - 1 ? desc::kEor : 0;
    memory_.write32(d + 4, 0);
    memory_.write32(d + 8, std::uint32_t(buffer));
    memory_.write32(d + 12, std::uint32_t(buffer >> 32));
    memory_.write32(d, flags | eor | (length & desc::kTxLengthMask));
}

std::size_t TxRing::post(const Frame& frame, const std::vector<std::size_t>& pieces) {
    std::vector<std::size_t> cuts = pieces.empty() ? std::vector<std::size_t>{frame.size()} : pieces;
    // This check also keeps the slices below inside the frame.
    if (std::accumulate(cuts.begin(), cuts.end(), std::size_t(0)) != frame.size())
        throw std::invalid_argument("pieces must add up to the frame");
    const std::size_t first = next_;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        // allocate() refuses zero bytes, so an empty piece gets a one-byte block while its
        // descriptor still says length 0.
        const emu::PhysAddr buf = memory_.allocate(cuts[i] == 0 ? 1 : cuts[i], 8);
        memory_.fill(buf, Frame(frame.begin() + std::ptrdiff_t(at), frame.begin() + std::ptrdiff_t(at + cuts[i])));
        std::uint32_t flags = desc::kOwn;
        if (i == 0)
            flags |= desc::kFirst;
        if (i + 1 == cuts.size())
            flags |= desc::kLast;
        write(next_, flags, std::uint32_t(cuts[i]), buf);
        at += cuts[i];
        // In a ring of 4 with the cursor at 3, two pieces land in descriptors 3 and 0, and 3 is
        // returned.
        next_ = (next_ + 1) % entries_;
    }
    return first;
}

std::size_t TxRing::postBare(std::uint32_t flags, std::uint32_t length) {
    const std::size_t index = next_;
    write(index, flags, length, 0);
    next_ = (next_ + 1) % entries_;
    return index;
}

// --- RxRing ------------------------------------------------------------------

RxRing::RxRing(SharedMemory& memory, std::size_t entries, std::uint32_t bufferSize)
    : memory_(memory), base_(memory.allocate(entries * 16, 256)), entries_(entries), bufferSize_(bufferSize) {
    for (std::size_t i = 0; i < entries; ++i) {
        buffers_.push_back(memory_.allocate(bufferSize == 0 ? 1 : bufferSize, 8));
        arm(i);
    }
}

std::uint32_t RxRing::opts1(std::size_t index) const {
    return memory_.read32(descriptorAddress(index));
}

// Rewrites the whole descriptor, since a completion replaces the buffer size with the frame's
// length. The buffer's old bytes stay.
void RxRing::arm(std::size_t index) {
    const emu::PhysAddr d = descriptorAddress(index);
    const std::uint32_t eor = index == entries_ - 1 ? desc::kEor : 0;
    memory_.write32(d + 4, 0);
    memory_.write32(d + 8, std::uint32_t(buffers_[index]));
    memory_.write32(d + 12, std::uint32_t(buffers_[index] >> 32));
    memory_.write32(d, desc::kOwn | eor | (bufferSize_ & desc::kRxLengthMask));
}

void RxRing::disarm(std::size_t index) {
    const emu::PhysAddr d = descriptorAddress(index);
    memory_.write32(d, memory_.read32(d) & ~desc::kOwn);
}

// A reported length that runs past the buffer's block makes bytes() throw.
Frame RxRing::frame(std::size_t index) const {
    return memory_.bytes(buffers_.at(index), length(index));
}

}  // namespace simtest
