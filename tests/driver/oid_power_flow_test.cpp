// Set-power requests made by the stack side: pending while the protocols hold
// received frames and finished once by the return that gives the last one
// back, or by a cancel; and a D3 and D0 cycle after which the adapter passes
// traffic both ways with the filter it had.
#include <gtest/gtest.h>

#include "oid/oid.h"
#include "tests/driver/oid_fixture.h"
#include "tests/support/request_stand.h"

namespace {

using gbe8::test::RequestStandTest;
using gbe8::test::U32;

class PowerFlowTest : public RequestStandTest {
protected:
    void SetUp() override {
        RequestStandTest::SetUp();
        ASSERT_EQ(binding().set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B)).status, NDIS_STATUS_SUCCESS);
    }
    std::size_t CompletionsWith(NDIS_STATUS status) const {
        std::size_t n = 0;
        for (const auto& c : const_cast<PowerFlowTest*>(this)->binding().oidCompletions()) {
            n += c.status == status;
        }
        return n;
    }
    // Two frames indicated and held by the stack.
    void HoldTwoFrames() {
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        Inject(2);
        RunDeferred();
        ASSERT_EQ(binding().heldReceives().size(), 2u);
    }
};

TEST_F(PowerFlowTest, PendsUntilTheLastHeldFrameComesBack) {
    HoldTwoFrames();
    emu::OidResult r = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3));
    ASSERT_EQ(r.status, NDIS_STATUS_PENDING);
    EXPECT_TRUE(r.pending());
    EXPECT_FALSE(ReceiverOn());
    EXPECT_EQ(IntrMask(), ChipInterruptMask);

    binding().returnHeld(1, /*atDispatch=*/true);
    EXPECT_TRUE(r.pending());
    EXPECT_TRUE(binding().oidCompletions().empty());

    binding().returnHeld(1);
    ASSERT_FALSE(r.pending());
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
    emu::OidResult done = r.completed();
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done.bytesRead, 4u);
    EXPECT_EQ(done.bytesNeeded, 0u);
    EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_EQ(IntrMask(), 0u);
    EXPECT_FALSE(ReceiverOn());

    // Frames that arrive in D3 reach nobody.
    Inject(1);
    RunDeferred();
    EXPECT_EQ(binding().receives().size(), 2u);
}

TEST_F(PowerFlowTest, CancelEndsItOnceAndLeavesTheAdapterReceiving) {
    HoldTwoFrames();
    emu::OidResult r = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD2));
    ASSERT_EQ(r.status, NDIS_STATUS_PENDING);

    binding().cancelOid(reinterpret_cast<PVOID>(0x7777), DISPATCH_LEVEL);
    EXPECT_TRUE(r.pending());

    binding().cancelOid(r.requestId, DISPATCH_LEVEL);
    ASSERT_FALSE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD0);
    EXPECT_TRUE(ReceiverOn());
    EXPECT_EQ(IntrMask(), ChipInterruptMask);

    // The frames coming back afterwards finish nothing more.
    binding().returnHeld();
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
    EXPECT_EQ(IntrMask(), ChipInterruptMask);

    binding().setReceivePolicy(emu::ReceivePolicy::returnAtOnce());
    auto frames = Inject(1, 0x40);
    RunDeferred();
    ASSERT_EQ(binding().receives().size(), 3u);
    EXPECT_EQ(binding().receives().back().bytes, frames[0]);
}

TEST_F(PowerFlowTest, AfterD3AndD0TrafficPassesBothWaysWithTheFilterItHad) {
    ASSERT_EQ(binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_FALSE(ReceiverOn());

    emu::OidResult d0 = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0));
    ASSERT_EQ(d0.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(d0.bytesRead, 4u);
    EXPECT_EQ(adapter->PacketFilter, 0x0Bu);
    EXPECT_EQ(adapter->HwPacketFilter, 0x0Bu);
    EXPECT_TRUE(ReceiverOn());
    EXPECT_EQ(IntrMask(), ChipInterruptMask);

    auto in = Inject(3, 0x10);
    RunDeferred();
    ASSERT_EQ(binding().receives().size(), 3u);
    for (std::size_t i = 0; i < in.size(); i++) {
        EXPECT_EQ(binding().receives()[i].bytes, in[i]);
    }

    auto out = Send(2);
    RunDeferred();
    EXPECT_EQ(partner->takeCollected(), out);
    EXPECT_EQ(binding().sendsOutstanding(), 0u);
}

}  // namespace
