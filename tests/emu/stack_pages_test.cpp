// The stack side's pages: page-aligned runs carved side by side, taken back
// for the next list of the same size, and unreachable for the sanitizer
// while no list holds them, so a driver that keeps reading a freed list's
// data is caught as it would be with memory from the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "emu/physmem.h"
#include "emu/sanitizer.h"
#include "emu/stack/stack_pages.h"

namespace {

using emu::kPageSize;

TEST(StackPagesTest, RunsArePageAlignedApartAndComeBackForTheSameSize) {
    std::vector<std::uint8_t*> taken;
    for (std::size_t pages : {1, 2, 1, 3, 1}) {
        std::uint8_t* p = emu::takeStackPages(pages * kPageSize);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % kPageSize, 0u);
        for (std::uint8_t* other : taken) EXPECT_NE(p, other);
        p[0] = 1;
        p[pages * kPageSize - 1] = 1;  // the whole run is there
        taken.push_back(p);
    }
    emu::giveBackStackPages(taken[1], 2 * kPageSize);
    EXPECT_EQ(emu::takeStackPages(2 * kPageSize), taken[1]);
    EXPECT_NE(emu::takeStackPages(kPageSize), taken[1]);
}

// A list's new pages read as fresh ones: zero, whether carved for the first
// time or given back by a list that wrote them.
TEST(StackPagesTest, RunsComeZeroedWhetherNewOrGivenBack) {
    const std::size_t bytes = 2 * kPageSize;
    auto allZero = [bytes](const std::uint8_t* p) {
        for (std::size_t i = 0; i < bytes; ++i)
            if (p[i] != 0) return false;
        return true;
    };
    std::uint8_t* fresh = emu::takeStackPages(bytes);
    EXPECT_TRUE(allZero(fresh));
    std::memset(fresh, 0x5A, bytes);
    emu::giveBackStackPages(fresh, bytes);
    std::uint8_t* again = emu::takeStackPages(bytes);
    ASSERT_EQ(again, fresh);
    EXPECT_TRUE(allZero(again));
    emu::giveBackStackPages(again, bytes);
}

#ifdef GBE8_ASAN
TEST(StackPagesDeathTest, ReadingPagesGivenBackIsCaught) {
    std::uint8_t* p = emu::takeStackPages(kPageSize);
    emu::giveBackStackPages(p, kPageSize);
    EXPECT_DEATH({ [[maybe_unused]] volatile std::uint8_t b = p[100]; }, "use-after-poison");
}
#endif

}  // namespace
