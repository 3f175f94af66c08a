// Every allocation of the start-up steps failed in turn: each gives its
// status and its one event-log entry (or none), and FreeAdapter then leaves
// nothing behind (the fixture's verifier checks that at the end of each case).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

struct FaultCase {
    const char* name;
    const char* site;
    int nth;  // 0: every call
    // The status the start-up must end with. For a site that fails with a
    // status, the platform is told to fail with this one, so that a status
    // replaced on the way shows.
    std::optional<NDIS_STATUS> status;
    std::vector<ULONG> detail;  // empty: no entry
    NDIS_ERROR_CODE code;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// A status no platform call fails with by default.
constexpr NDIS_STATUS kChosen = NDIS_STATUS_RESOURCE_CONFLICT;

constexpr NDIS_ERROR_CODE kOutOfResources = NDIS_ERROR_CODE_OUT_OF_RESOURCES;

class StartupFaultTest : public AdapterTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StartupFaultTest, FailsWithItsStatusAndEntryAndLeavesNothing) {
    const FaultCase& c = GetParam();
    ASSERT_NE(Allocate(), nullptr);
    if (c.nth == 0) {
        machine.faults().failEvery(c.site);
    } else {
        machine.faults().failNth(c.site, c.nth);
    }
    if (c.status == kChosen) {
        machine.faults().setFailureStatus(c.site, kChosen);
    }
    NDIS_STATUS status = StartUpTo(Step::RxResources);
    machine.faults().disarmAll();

    EXPECT_NE(status, NDIS_STATUS_SUCCESS);
    if (c.status) {
        EXPECT_EQ(status, *c.status);
    }
    if (c.detail.empty()) {
        EXPECT_TRUE(Events().empty());
    } else {
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].code, c.code);
        EXPECT_EQ(Events()[0].values, c.detail);
    }
    Free();
}

INSTANTIATE_TEST_SUITE_P(
    Sites, StartupFaultTest,
    ::testing::Values(
        FaultCase{"ConfigurationOpen", "config-open", 1, kChosen, {}, 0},
        FaultCase{"ConfigurationSpace", "bus-data", 1, NDIS_STATUS_ADAPTER_NOT_FOUND, {0x101},
                  NDIS_ERROR_CODE_ADAPTER_NOT_FOUND},
        FaultCase{"PortRange", "io-port", 1, std::nullopt, {}, 0},
        FaultCase{"MemoryWindow", "io-space", 1, std::nullopt, {}, 0},
        FaultCase{"ScatterGatherDma", "sg-dma", 1, kChosen, {0x409}, kOutOfResources},
        FaultCase{"ControlBlockArea", "pool", 1, NDIS_STATUS_RESOURCES, {0x401}, kOutOfResources},
        FaultCase{"ScatterGatherBuffers", "pool", 2, NDIS_STATUS_RESOURCES, {0x401}, kOutOfResources},
        FaultCase{"StagingBlock", "shared-memory", 1, NDIS_STATUS_RESOURCES, {0x402}, kOutOfResources},
        FaultCase{"TransmitRing", "shared-memory", 2, NDIS_STATUS_RESOURCES, {0x402}, kOutOfResources},
        FaultCase{"TallyArea", "shared-memory", 3, NDIS_STATUS_RESOURCES, {0x402}, kOutOfResources},
        FaultCase{"FrameListPool", "nbl-pool", 1, NDIS_STATUS_RESOURCES, {}, 0},
        FaultCase{"ReceiveRing", "shared-memory", 4, NDIS_STATUS_RESOURCES, {0x402}, kOutOfResources},
        FaultCase{"EveryMdl", "mdl", 0, NDIS_STATUS_RESOURCES, {0x405}, kOutOfResources},
        FaultCase{"EveryFrameList", "nbl", 0, NDIS_STATUS_RESOURCES, {0x407}, kOutOfResources},
        FaultCase{"EveryControlBlock", "lookaside", 0, NDIS_STATUS_RESOURCES, {0x408}, kOutOfResources}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(AdapterTest, FullStartUpThenFreeLeavesNothing) {
    ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Events().empty());
    Free();
}

}  // namespace
