// A warm adapter allocates nothing per frame: a burst of sends with their
// completions, and a burst of receives with their returns, leave every
// allocating platform call's count where it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

// Every platform call that hands out memory or a record that must be given
// back. A send's scatter/gather list is NDIS's mapping of the frame, made for
// every frame by design, so it is not counted.
std::uint64_t Allocations(emu::Machine& machine) {
    static constexpr std::string_view kSites[] = {"pool", "shared-memory", "shared-memory-async", "mdl",
                                                  "nbl",  "nbl-pool",      "lookaside"};
    std::uint64_t n = 0;
    for (std::string_view site : kSites) n += machine.faults().calls(site);
    return n;
}

class DatapathAllocationTest : public LiveAdapterTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DatapathAllocationTest, AWarmBurstAllocatesNothingOnEitherPath) {
    const std::size_t burst = GetParam();
    BringUp();
    SendFrames(1, burst);
    InjectFrames(1, burst);
    Run(1);
    ASSERT_EQ(Completions(), burst);
    ASSERT_EQ(binding().receives().size(), burst);

    std::uint64_t before = Allocations(machine);
    SendFrames(1000, burst);
    Run(1);
    EXPECT_EQ(Completions(), 2 * burst);
    EXPECT_EQ(Allocations(machine) - before, 0u) << "send and completion";

    before = Allocations(machine);
    InjectFrames(1000, burst);
    Run(1);
    EXPECT_EQ(binding().receives().size(), 2 * burst);
    EXPECT_EQ(Allocations(machine) - before, 0u) << "receive and return";
}

// One frame, a burst that fills the transmit ring twice over, and one that
// takes most of the receive ring.
INSTANTIATE_TEST_SUITE_P(Bursts, DatapathAllocationTest, ::testing::Values(1, 300, 700));

}  // namespace
