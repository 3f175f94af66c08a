// Stack pages come and go all the time while the machine runs: a page gone
// is out of every device's reach at once, even under a live mapping, and the
// pages that stay are reached as before, however many went around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::kPageSize;
using emu::PhysicalMemory;

struct Case {
    const char* name;
    std::size_t removed;  // of kPages, every other one from the first on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RemovedStackPagesTest : public ::testing::TestWithParam<Case> {
protected:
    static constexpr std::size_t kPages = 400;
    void SetUp() override {
        for (std::size_t i = 0; i < kPages; ++i) {
            auto* page = static_cast<std::uint8_t*>(::operator new(kPageSize, std::align_val_t{kPageSize}));
            std::memset(page, int(i & 0xFF), kPageSize);
            memory.addStackPages(page, kPageSize);
            pages.push_back(page);
            mappings.emplace_back();
            memory.map(page, kPageSize, nullptr, false, mappings.back());
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kPages; ++i) {
            memory.unmap(mappings[i]);
            memory.removeStackPages(pages[i], kPageSize);
            ::operator delete(pages[i], std::align_val_t{kPageSize});
        }
    }
    static bool removed(std::size_t i) { return i % 2 == 0 && i / 2 < GetParam().removed; }

    PhysicalMemory memory;
    int device = 0;  // the accessor
    std::vector<std::uint8_t*> pages;
    std::vector<PhysicalMemory::Mapping> mappings;  // one piece each
};

TEST_P(RemovedStackPagesTest, AGonePageIsOutOfReachAndTheRestStayWhereTheyWere) {
    for (std::size_t i = 0; i < kPages; ++i)
        if (removed(i))
            memory.removeStackPages(pages[i], kPageSize);
    EXPECT_EQ(memory.regionCount(), kPages - GetParam().removed);
    for (std::size_t i = 0; i < kPages; ++i) {
        const PhysicalMemory::Piece piece = mappings[i].pieces.at(0);
        std::uint8_t first = 0xEE;
        std::uint8_t last = 0xEE;
        const auto a = memory.read(&device, piece.pa, &first, 1);
        const auto b = memory.read(&device, piece.pa + piece.len - 1, &last, 1);
        if (removed(i)) {
            EXPECT_EQ(a, PhysicalMemory::Access::Outside) << "page " << i;
            EXPECT_EQ(b, PhysicalMemory::Access::Outside) << "page " << i;
        } else {
            ASSERT_EQ(a, PhysicalMemory::Access::Ok) << "page " << i;
            ASSERT_EQ(b, PhysicalMemory::Access::Ok) << "page " << i;
            EXPECT_EQ(first, std::uint8_t(i & 0xFF)) << "page " << i;
            EXPECT_EQ(last, std::uint8_t(i & 0xFF)) << "page " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Removals, RemovedStackPagesTest,
                         ::testing::Values(Case{"a_few", 10}, Case{"more_than_stay", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
