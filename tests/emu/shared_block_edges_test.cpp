// A shared block that starts or ends inside a page owns only its own bytes:
// a device reaches its first and last byte and nothing on either side, in
// the same physical page or not, however many blocks came and went first.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::kPageSize;
using emu::PhysAddr;
using emu::PhysicalMemory;

struct Case {
    const char* name;
    std::uint64_t offset;  // of the block in its page
    std::uint64_t len;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SharedBlockEdgesTest : public ::testing::TestWithParam<Case> {
protected:
    PhysicalMemory::Access readAt(PhysAddr pa) {
        std::uint8_t byte = 0;
        return memory.read(&device, pa, &byte, 1);
    }

    PhysicalMemory memory;
    int device = 0;  // the accessor
};

TEST_P(SharedBlockEdgesTest, ADeviceReachesTheBlockAndNotABeyondIt) {
    const Case& c = GetParam();
    constexpr int kBlocks = 300;  // enough for the lookup to grow and to fill up again after removals
    std::vector<std::unique_ptr<std::uint8_t[]>> storage;
    std::vector<std::uint8_t*> vas;
    std::vector<PhysAddr> pas;
    for (int i = 0; i < kBlocks; ++i) {
        storage.push_back(std::make_unique<std::uint8_t[]>(2 * kPageSize + c.offset + c.len));
        auto base = reinterpret_cast<std::uintptr_t>(storage.back().get());
        vas.push_back(reinterpret_cast<std::uint8_t*>((base + kPageSize - 1) / kPageSize * kPageSize + c.offset));
        pas.push_back(memory.addShared(vas.back(), c.len, nullptr));
    }
    // Every third block goes once all are in, so the survivors' entries move around the holes.
    for (int i = 2; i < kBlocks; i += 3)
        memory.removeShared(vas[std::size_t(i)]);
    for (int i = 0; i < kBlocks; ++i) {
        const PhysAddr pa = pas[std::size_t(i)];
        const bool live = i % 3 != 2;
        EXPECT_EQ(readAt(pa), live ? PhysicalMemory::Access::Ok : PhysicalMemory::Access::Outside) << "block " << i;
        EXPECT_EQ(readAt(pa + c.len - 1), live ? PhysicalMemory::Access::Ok : PhysicalMemory::Access::Outside)
            << "block " << i;
        EXPECT_EQ(readAt(pa - 1), PhysicalMemory::Access::Outside) << "block " << i;
        EXPECT_EQ(readAt(pa + c.len), PhysicalMemory::Access::Outside) << "block " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SharedBlockEdgesTest,
                         ::testing::Values(Case{"mid_page", 0x100, 0x200}, Case{"to_the_page_end", 0x800, 0x800},
                                           Case{"across_a_page", 0xF00, 0x300},
                                           Case{"two_pages_from_mid", 0x10, 2 * kPageSize}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Blocks a caller placed side by side in one page: each VA translates to its
// own block, whichever of them went.
struct PackedCase {
    const char* name;
    int removed;  // of the three blocks, or -1
};

void PrintTo(const PackedCase& c, std::ostream* os) { *os << c.name; }

class PackedSharedBlocksTest : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedSharedBlocksTest, EachAddressTranslatesToItsOwnBlock) {
    struct Block {
        std::uint64_t offset;
        std::uint64_t len;
    };
    // The last one runs on into the next page; 0x180..0x200 is no block's.
    constexpr Block kBlocks[] = {{0x000, 0x100}, {0x100, 0x80}, {0x200, kPageSize}};
    PhysicalMemory memory;
    auto storage = std::make_unique<std::uint8_t[]>(3 * kPageSize);
    const auto page = (reinterpret_cast<std::uintptr_t>(storage.get()) + kPageSize - 1) / kPageSize * kPageSize;
    auto vaOf = [&](const Block& b) { return reinterpret_cast<std::uint8_t*>(page + b.offset); };
    std::vector<PhysAddr> pas;
    for (const Block& b : kBlocks)
        pas.push_back(memory.addShared(vaOf(b), b.len, nullptr));
    const int removed = GetParam().removed;
    if (removed >= 0)
        memory.removeShared(vaOf(kBlocks[removed]));

    for (int i = 0; i < 3; ++i) {
        const Block& b = kBlocks[i];
        for (std::uint64_t at : {std::uint64_t(0), b.len - 1}) {
            const auto pieces = memory.translate(vaOf(b) + at, 1);
            if (i == removed) {
                EXPECT_TRUE(pieces.empty()) << "block " << i << " +" << at;
            } else {
                ASSERT_EQ(pieces.size(), 1u) << "block " << i << " +" << at;
                EXPECT_EQ(pieces[0].pa, pas[std::size_t(i)] + at) << "block " << i << " +" << at;
            }
        }
    }
    EXPECT_TRUE(memory.translate(reinterpret_cast<std::uint8_t*>(page + 0x180), 1).empty()) << "the gap";
}

INSTANTIATE_TEST_SUITE_P(Removals, PackedSharedBlocksTest,
                         ::testing::Values(PackedCase{"none", -1}, PackedCase{"the_first", 0},
                                           PackedCase{"the_middle", 1}, PackedCase{"the_last", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
