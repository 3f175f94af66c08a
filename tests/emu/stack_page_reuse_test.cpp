// Mappings undone after their stack pages went, while the room of those
// pages serves other pages, leave the other pages' visibility alone: only
// what a mapping made visible is taken back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::kPageSize;
using emu::PhysicalMemory;

// Enough gone pages, and none live, for the machine to drop the gone ones
// and let new pages take their room.
constexpr std::size_t kPages = 100;

struct Block {
    Block() : bytes(static_cast<std::uint8_t*>(::operator new(kPages * kPageSize, std::align_val_t{kPageSize}))) {}
    ~Block() { ::operator delete(bytes, std::align_val_t{kPageSize}); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    std::uint8_t* page(std::size_t i) const { return bytes + i * kPageSize; }
    std::uint8_t* bytes;
};

std::vector<PhysicalMemory::Mapping> mapEach(PhysicalMemory& memory, const Block& block) {
    std::vector<PhysicalMemory::Mapping> mappings(kPages);
    for (std::size_t i = 0; i < kPages; ++i)
        EXPECT_TRUE(memory.map(block.page(i), 64, nullptr, false, mappings[i]));
    return mappings;
}

TEST(StackPageReuseTest, UndoingMappingsOfGonePagesLeavesThePagesNowInTheirRoomVisible) {
    PhysicalMemory memory;
    int device = 0;  // the accessor
    Block gone;
    Block next;
    for (std::size_t i = 0; i < kPages; ++i)
        std::memset(next.page(i), int(i), kPageSize);

    memory.addStackPages(gone.bytes, kPages * kPageSize);
    std::vector<PhysicalMemory::Mapping> old = mapEach(memory, gone);
    memory.removeStackPages(gone.bytes, kPages * kPageSize);
    memory.addStackPages(next.bytes, kPages * kPageSize);
    std::vector<PhysicalMemory::Mapping> live = mapEach(memory, next);

    for (const auto& m : old)
        memory.unmap(m);
    for (std::size_t i = 0; i < kPages; ++i) {
        std::uint8_t byte = 0xEE;
        ASSERT_EQ(memory.read(&device, live[i].pieces.at(0).pa, &byte, 1), PhysicalMemory::Access::Ok) << "page " << i;
        EXPECT_EQ(byte, std::uint8_t(i)) << "page " << i;
    }

    for (std::size_t i = 0; i < kPages; ++i) {
        memory.unmap(live[i]);
        std::uint8_t byte = 0;
        EXPECT_EQ(memory.read(&device, live[i].pieces.at(0).pa, &byte, 1), PhysicalMemory::Access::Outside)
            << "page " << i << ", which no mapping holds";
    }
    memory.removeStackPages(next.bytes, kPages * kPageSize);
}

}  // namespace
