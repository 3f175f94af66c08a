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
