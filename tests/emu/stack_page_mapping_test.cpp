// A stack page is visible to devices exactly while a mapping holds it, and
// the alias ranges a 32-bit bus master reaches it through exist only as long
// as the mapping, wherever the pages lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <ostream>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::kPageSize;
using emu::PhysicalMemory;

struct Case {
    const char* name;
    bool pagesAcross4G;  // the buffer one range that a 4 GiB boundary cuts
    bool below4G;        // the bus master addresses 32 bits only
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StackPageMappingTest : public ::testing::TestWithParam<Case> {
protected:
    static constexpr std::uint64_t kLen = 2 * kPageSize;
    void SetUp() override {
        buffer = static_cast<std::uint8_t*>(::operator new(kLen, std::align_val_t{kPageSize}));
        memory.setStackPagesAcross4G(GetParam().pagesAcross4G);
        memory.addStackPages(buffer, kLen);
        pages = memory.translate(buffer, kLen);
    }
    void TearDown() override {
        memory.removeStackPages(buffer, kLen);
        ::operator delete(buffer, std::align_val_t{kPageSize});
    }
    PhysicalMemory::Access readAt(emu::PhysAddr pa) {
        std::uint8_t byte = 0;
        return memory.read(&device, pa, &byte, 1);
    }

    PhysicalMemory memory;
    int device = 0;  // the accessor
    std::uint8_t* buffer = nullptr;
    std::vector<PhysicalMemory::Piece> pages;  // the pages' own physical ranges
};

TEST_P(StackPageMappingTest, PagesAreVisibleOnlyWhileMapped) {
    ASSERT_FALSE(pages.empty());
    for (const auto& p : pages)
        EXPECT_EQ(readAt(p.pa), PhysicalMemory::Access::Outside) << "before the mapping";

    PhysicalMemory::Mapping m;
    memory.map(buffer, kLen, nullptr, GetParam().below4G, m);
    std::uint64_t mapped = 0;
    for (const auto& p : m.pieces) {
        EXPECT_EQ(readAt(p.pa), PhysicalMemory::Access::Ok);
        EXPECT_EQ(readAt(p.pa + p.len - 1), PhysicalMemory::Access::Ok);
        if (GetParam().below4G) {
            EXPECT_LE(p.pa + p.len, 0x100000000ull);
        }
        mapped += p.len;
    }
    EXPECT_EQ(mapped, kLen);

    memory.unmap(m);
    for (const auto& p : pages)
        EXPECT_EQ(readAt(p.pa), PhysicalMemory::Access::Outside) << "after the mapping";
    for (const auto& p : m.pieces)
        EXPECT_EQ(readAt(p.pa), PhysicalMemory::Access::Outside) << "through the mapping's pieces";
}

INSTANTIATE_TEST_SUITE_P(Placements, StackPageMappingTest,
                         ::testing::Values(Case{"pages_apart", false, false}, Case{"pages_apart_32bit", false, true},
                                           Case{"across_4g", true, false},
                                           Case{"across_4g_32bit", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
