/*
 * Hands out zeroed host blocks that are registered with the machine's physical memory, and gives
 * the test its own access to them by physical address. The block map is the link between the two
 * views: allocate() and release() keep it in step with the registrations, and reads and writes
 * look up their block in it. One mutex guards the map and the copies made through it.
 */
#include "shared_memory.h"

#include <cstring>
#include <stdexcept>

namespace simtest {

// Registrations go before the blocks are freed, so the physical memory object must outlive this
// one.
SharedMemory::~SharedMemory() {
    for (const auto& [pa, block] : blocks_)
        physical_.removeShared(block.host.get());
}

emu::PhysAddr SharedMemory::allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes == 0)
        throw std::invalid_argument("a shared block holds at least one byte");
    // A power of two shares no bit with the value below it: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > emu::kPageSize)
        throw std::invalid_argument("alignment must be a power of two up to a page");
    // The machine keeps PA and VA equal modulo a page, so aligning the host
    // block aligns its physical address.
    Block block{
        std::unique_ptr<std::uint8_t, AlignedFree>(
            static_cast<std::uint8_t*>(::operator new(bytes, std::align_val_t(alignment))), AlignedFree{alignment}),
        bytes};
    std::memset(block.host.get(), 0, bytes);
    std::lock_guard lk(mu_);
    const emu::PhysAddr pa = physical_.addShared(block.host.get(), bytes, nullptr);
    if (pa % alignment != 0) {
        // Throwing frees the local block, so its registration has to be withdrawn first.
        physical_.removeShared(block.host.get());
        throw std::logic_error("the machine placed a shared block off its page offset");
    }
    blocks_.emplace(pa, std::move(block));
    return pa;
}

void SharedMemory::release(emu::PhysAddr pa) {
    std::lock_guard lk(mu_);
    auto it = blocks_.find(pa);
    if (it == blocks_.end())
        throw std::invalid_argument("no shared block starts there");
    physical_.removeShared(it->second.host.get());
    blocks_.erase(it);
}

// The block that could hold pa is the last one starting at or below it, hence the step back from
// upper_bound().
std::uint8_t* SharedMemory::locate(emu::PhysAddr pa, std::size_t len) const {
    auto it = blocks_.upper_bound(pa);
    if (it == blocks_.begin())
        return nullptr;
    --it;
    const emu::PhysAddr offset = pa - it->first;
    const Block& b = it->second;
    // Subtracting avoids the overflow that offset + len could have. In a 16-byte block, offset 12
    // takes a len of 4 but not 5.
    if (offset > b.len || len > b.len - offset)
        return nullptr;
    return b.host.get() + offset;
}

std::vector<std::uint8_t> SharedMemory::bytes(emu::PhysAddr pa, std::size_t len) const {
    std::lock_guard lk(mu_);
    const std::uint8_t* p = locate(pa, len);
    if (p == nullptr)
        throw std::out_of_range("test read outside shared memory");
    return {p, p + len};
}

void SharedMemory::fill(emu::PhysAddr pa, const std::vector<std::uint8_t>& data) {
    std::lock_guard lk(mu_);
    std::uint8_t* p = locate(pa, data.size());
    if (p == nullptr)
        throw std::out_of_range("test write outside shared memory");
    std::memcpy(p, data.data(), data.size());
}

// Goes through bytes() without taking the mutex itself, as std::mutex must not be locked twice by
// one thread. The least significant byte comes first.
std::uint32_t SharedMemory::read32(emu::PhysAddr pa) const {
    const auto b = bytes(pa, 4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

void SharedMemory::write32(emu::PhysAddr pa, std::uint32_t v) {
    fill(pa, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

}  // namespace simtest
