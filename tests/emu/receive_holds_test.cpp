// The receive buffers the stack holds stay out of a device's reach for
// writes until their own list comes back, whichever lists come back with it
// and in whatever order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::PhysicalMemory;

struct Case {
    const char* name;
    std::vector<int> returned;  // lists 0..2, in the order they come back
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReceiveHoldsTest : public ::testing::TestWithParam<Case> {
protected:
    static constexpr std::uint64_t kBlock = 4096;
    void SetUp() override { pa = memory.addShared(storage.get(), kBlock, nullptr); }

    PhysicalMemory::Access writeAt(emu::PhysAddr at) {
        const std::uint8_t byte = 0;
        return memory.write(&device, at, &byte, 1);
    }

    PhysicalMemory memory;
    int device = 0;  // the accessor
    std::unique_ptr<std::uint8_t[]> storage = std::make_unique<std::uint8_t[]>(kBlock);
    emu::PhysAddr pa = 0;
    std::array<int, 3> lists{};  // their addresses are the owners
};

TEST_P(ReceiveHoldsTest, ABufferStaysHeldUntilItsListComesBack) {
    // List i holds i+1 pieces of 16 bytes, each at 256 * (list) + 32 * (piece).
    std::vector<PhysicalMemory::Hold> holds;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k <= i; ++k)
            holds.push_back({&lists[std::size_t(i)], {pa + 256u * unsigned(i) + 32u * unsigned(k), 16}});
    memory.hold(holds);
    for (const auto& h : holds)
        ASSERT_EQ(writeAt(h.second.pa), PhysicalMemory::Access::HeldReceive);

    std::vector<const void*> owners;
    for (int i : GetParam().returned)
        owners.push_back(&lists[std::size_t(i)]);
    memory.releaseHolds(owners);

    for (int i = 0; i < 3; ++i) {
        bool back = false;
        for (int r : GetParam().returned)
            back |= r == i;
        EXPECT_EQ(memory.isHeld(&lists[std::size_t(i)]), !back) << "list " << i;
        for (const auto& h : holds)
            if (h.first == &lists[std::size_t(i)]) {
                EXPECT_EQ(writeAt(h.second.pa),
                          back ? PhysicalMemory::Access::Ok : PhysicalMemory::Access::HeldReceive)
                    << "list " << i;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Returns, ReceiveHoldsTest,
                         ::testing::Values(Case{"all_in_order", {0, 1, 2}}, Case{"all_reversed", {2, 1, 0}},
                                           Case{"the_first", {0}}, Case{"the_first_two", {0, 1}},
                                           Case{"the_middle", {1}}, Case{"the_outer_two", {0, 2}},
                                           Case{"the_first_twice", {0, 0}}, Case{"none", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
