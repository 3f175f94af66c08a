// A scatter/gather registration that fails leaves no handle behind, so the
// teardown never deregisters one that was not given.
#include <gtest/gtest.h>

#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

TEST_F(AdapterTest, AFailedScatterGatherRegistrationLeavesNoHandle) {
    ASSERT_EQ(StartUpTo(Step::StationAddress), NDIS_STATUS_SUCCESS);
    adapter->DmaHandle = reinterpret_cast<NDIS_HANDLE>(0x5EED);  // whatever the call left there
    machine.faults().failNth("sg-dma", 1);
    {
        emu::HostCall call(machine);
        EXPECT_EQ(AllocateTxResources(adapter), NDIS_STATUS_RESOURCES);
    }
    EXPECT_EQ(adapter->DmaHandle, nullptr);
    EXPECT_FALSE(adapter->Flags & kSgDmaRegistered);
    // The fixture's teardown (FreeAdapter) runs under the verifier.
}

}  // namespace
