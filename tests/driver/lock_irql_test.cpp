// A lock dropped inside its hold (around an indication, around giving a
// scatter/gather list back) may be taken meanwhile by another processor,
// which stores its own IRQL in the lock. The holder must return to the IRQL
// its own acquire gave it, or it leaves NDIS at the other processor's IRQL.
#include <gtest/gtest.h>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

// The media-connect query indicates a link change it finds; a cancel at
// DISPATCH_LEVEL takes AdapterLock while the indication runs.
TEST_F(LiveAdapterTest, AMediaConnectQueryReturnsAtItsOwnIrqlAfterACancelTookItsLock) {
    BringUp();
    adapter()->MediaConnectState = MediaConnectStateDisconnected;  // a change the interrupt path has not seen
    bool cancelled = false;
    machine.setCallHook("NdisMIndicateStatusEx", [&] {
        cancelled = true;
        binding().cancelOid(nullptr, DISPATCH_LEVEL);
    });
    emu::OidResult r = binding().query(OID_GEN_MEDIA_CONNECT_STATUS, 4);
    machine.setCallHook("NdisMIndicateStatusEx", {});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(machine.verifier().hasViolation(emu::Rule::IrqlHandlerReturn));
    EXPECT_FALSE(machine.verifier().hasViolation(emu::Rule::LockReleaseOtherIrql));
}

// A reset at DISPATCH_LEVEL aborts frames in flight, giving each one's list
// back with TxLock dropped; a hang check at PASSIVE_LEVEL on another
// processor takes TxLock in that gap and stores PASSIVE_LEVEL with it.
TEST_F(LiveAdapterTest, AResetAbortingSendsReturnsAtItsOwnIrqlAfterAPassiveAcquirerTookTxLock) {
    BringUp();
    controller->controls().holdTransmits(true);
    SendFrames(1, 3);
    Run(1);
    ASSERT_EQ(adapter()->TxBusyCount, 3);
    int gaps = 0;
    machine.setCallHook("NdisMFreeNetBufferSGList", [&] {
        gaps++;
        adapter()->TxLock.OldIrql = PASSIVE_LEVEL;  // what AcquireLock stores for a PASSIVE_LEVEL caller
    });
    EXPECT_EQ(binding().reset(nullptr, DISPATCH_LEVEL), NDIS_STATUS_SUCCESS);
    machine.setCallHook("NdisMFreeNetBufferSGList", {});
    EXPECT_EQ(gaps, 3);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_REQUEST_ABORTED), 3u);
    EXPECT_FALSE(machine.verifier().hasViolation(emu::Rule::IrqlHandlerReturn));
    EXPECT_FALSE(machine.verifier().hasViolation(emu::Rule::LockReleaseOtherIrql));
    controller->controls().holdTransmits(false);
}

}  // namespace
