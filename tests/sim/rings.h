// Descriptor rings laid out by hand in shared memory, as a driver lays
// them out, and the frames that travel through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared_memory.h"
#include "sim/sim.h"

namespace simtest {

using Frame = std::vector<std::uint8_t>;
using sim::MacAddress;

inline constexpr MacAddress kMacA = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
inline constexpr MacAddress kMacB = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
inline constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An Ethernet frame of `length` bytes: destination, source, a type field
// and a payload pattern that depends on `seed`.
Frame makeFrame(const MacAddress& dst, const MacAddress& src, std::size_t length, std::uint8_t seed = 0);

// A transmit ring: 16-byte descriptors, EOR on the last one, buffers of its
// own for every frame posted.
class TxRing {
public:
    TxRing(SharedMemory& memory, std::size_t entries);
    emu::PhysAddr base() const { return base_; }
    std::size_t entries() const { return entries_; }
    emu::PhysAddr descriptorAddress(std::size_t index) const { return base_ + index * 16; }
    std::uint32_t opts1(std::size_t index) const;
    // Writes one descriptor, keeping EOR where the ring has it.
    void write(std::size_t index, std::uint32_t flags, std::uint32_t length, emu::PhysAddr buffer);
    // Puts the frame into fresh buffers cut at `pieces` (whole frame when
    // empty) and hands the descriptors over from the next free index, FS on
    // the first, LS on the last, OWN on all. Returns the first index.
    std::size_t post(const Frame& frame, const std::vector<std::size_t>& pieces = {});
    // Hands over one descriptor as given, with no buffer behind it (for a
    // chain the controller must refuse before it reads any); returns its index.
    std::size_t postBare(std::uint32_t flags, std::uint32_t length);
    std::size_t next() const { return next_; }

private:
    SharedMemory& memory_;
    emu::PhysAddr base_;
    std::size_t entries_;
    std::size_t next_ = 0;
};

// A receive ring with one buffer per descriptor, all armed (OWN and the
// buffer size), EOR on the last.
class RxRing {
public:
    RxRing(SharedMemory& memory, std::size_t entries, std::uint32_t bufferSize = 0x640);
    emu::PhysAddr base() const { return base_; }
    std::size_t entries() const { return entries_; }
    emu::PhysAddr descriptorAddress(std::size_t index) const { return base_ + index * 16; }
    emu::PhysAddr buffer(std::size_t index) const { return buffers_.at(index); }
    std::uint32_t bufferSize() const { return bufferSize_; }
    std::uint32_t opts1(std::size_t index) const;
    bool owned(std::size_t index) const { return (opts1(index) & sim::desc::kOwn) != 0; }
    std::uint32_t length(std::size_t index) const { return opts1(index) & sim::desc::kRxLengthMask; }
    // The completed frame in descriptor `index` (its reported length).
    Frame frame(std::size_t index) const;
    void arm(std::size_t index);
    void disarm(std::size_t index);

private:
    SharedMemory& memory_;
    emu::PhysAddr base_;
    std::size_t entries_;
    std::uint32_t bufferSize_;
    std::vector<emu::PhysAddr> buffers_;
};

}  // namespace simtest
