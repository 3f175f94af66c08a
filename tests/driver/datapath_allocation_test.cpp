// A warm adapter allocates nothing per frame: a burst of sends with their
// completions, and a burst of receives with their returns, leave every
// allocating platform call's count where it was.
#include <gtest/gtest.h>

#include <cstdint>

#include "rig/allocations.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

using gbe8::rig::PlatformAllocations;

class DatapathAllocationTest : public LiveAdapterTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DatapathAllocationTest, AWarmBurstAllocatesNothingOnEitherPath) {
    const std::size_t burst = GetParam();
    BringUp();
    SendFrames(1, burst);
    InjectFrames(1, burst);
    Run(1);
    ASSERT_EQ(Completions(), burst);
    ASSERT_EQ(binding().receives().size(), burst);

    std::uint64_t before = PlatformAllocations(machine);
    SendFrames(1000, burst);
    Run(1);
    EXPECT_EQ(Completions(), 2 * burst);
    EXPECT_EQ(PlatformAllocations(machine) - before, 0u) << "send and completion";

    before = PlatformAllocations(machine);
    InjectFrames(1000, burst);
    Run(1);
    EXPECT_EQ(binding().receives().size(), 2 * burst);
    EXPECT_EQ(PlatformAllocations(machine) - before, 0u) << "receive and return";
}

// One frame, a burst that fills the transmit ring twice over, and one that
// takes most of the receive ring.
INSTANTIATE_TEST_SUITE_P(Bursts, DatapathAllocationTest, ::testing::Values(1, 300, 700));

}  // namespace
