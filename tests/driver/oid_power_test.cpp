// Power transitions on the request fixture: the synchronous low-power
// request, the return to D0 with the filter the adapter had, and a pending
// request that a cancel takes just before the last frame comes back.
#include <gtest/gtest.h>

#include "power/power.h"
#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::kUntouched;
using gbe8::test::OidTest;
using gbe8::test::Request;
using gbe8::test::U32;
using Bytes = std::vector<std::uint8_t>;

class PowerTest : public OidTest {
protected:
    bool ReceiverOn() { return (Reg8(kRegChipCommand) & kChipCommandRxEnable) != 0; }
    // The fixture's requests are not the stack side's own, so their
    // completion is recorded as one of no pending request: the count of those
    // is the count of completions.
    std::size_t Completions() {
        std::size_t n = 0;
        for (const auto& v : takeViolations()) {
            EXPECT_EQ(v.rule, emu::Rule::OidCompleteNotPending) << emu::formatViolation(v);
            n += v.rule == emu::Rule::OidCompleteNotPending;
        }
        return n;
    }
    // Frames the stack holds, as the receive path would count them.
    void HoldFrames(LONG n) { adapter->RxIndicatedCount = n; }
    // What the receive path does when the last held frame comes back. With
    // `sawPending` it calls in whatever the request field says, as a return
    // path does that looked just before a cancel or reset took the request.
    void ReturnLastFrame(bool sawPending = false) {
        emu::HostCall call(machine);
        KIRQL irql = KfAcquireSpinLock(&adapter->RxLock.SpinLock);
        adapter->RxLock.OldIrql = irql;
        adapter->RxIndicatedCount = 0;
        if (sawPending || IsSetPowerRequest(adapter->PendingOidRequest)) {
            CompletePendingSetPower(adapter);
        }
        KfReleaseSpinLock(&adapter->RxLock.SpinLock, adapter->RxLock.OldIrql);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
};

TEST_F(PowerTest, LowPowerWithNothingHeldCompletesAtOnce) {
    adapter->PacketFilter = 0x0B;
    for (ULONG state : {NdisDeviceStateD1, NdisDeviceStateD2, NdisDeviceStateD3}) {
        Request r = Set(OID_PNP_SET_POWER, U32(state));
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytesRead, 4u);
        EXPECT_EQ(r.bytesNeeded, 0u);
        EXPECT_FALSE(ReceiverOn());
        EXPECT_EQ(Reg16(kRegIntrMask), 0u);
        EXPECT_EQ(adapter->DevicePowerState, state);
        EXPECT_EQ(adapter->RequestedPowerState, state);
        EXPECT_EQ(adapter->SavedPacketFilter, 0x0Bu);
        EXPECT_EQ(adapter->PendingOidRequest, nullptr);
    }
    EXPECT_EQ(Completions(), 0u);
}

TEST_F(PowerTest, ReturnToD0RestoresTheFilterItHad) {
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
    {
        emu::HostCall call(machine);
        RegWrite32(adapter->Hw.IoBase, kRegMar0, 0);
        RegWrite32(adapter->Hw.IoBase, kRegMar4, 0);
    }
    Request r = Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytesRead, 4u);
    EXPECT_EQ(r.bytesNeeded, 0u);
    EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD0);
    EXPECT_EQ(adapter->PacketFilter, 0x0Bu);
    EXPECT_EQ(adapter->HwPacketFilter, 0x0Bu);
    EXPECT_EQ(Reg32(kRegMar0), 0xFFFFFFFFu);
    EXPECT_EQ(Reg32(kRegMar4), 0xFFFFFFFFu);
    EXPECT_TRUE(ReceiverOn());
    EXPECT_EQ(Reg16(kRegIntrMask), ChipInterruptMask);
}

TEST_F(PowerTest, D0WhenAlreadyInD0KeepsTheFilter) {
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x09)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PacketFilter, 0x09u);
    EXPECT_TRUE(ReceiverOn());
}

// The whole flows run on a live adapter (oid_power_flow_test.cpp); here the
// race a live run cannot be made to hit: a return path that saw the request
// pending just before a cancel took it.
TEST_F(PowerTest, ReturnThatLostTheRaceToACancelFinishesNothing) {
    HoldFrames(1);
    Request r = Set(OID_PNP_SET_POWER, U32(NdisDeviceStateD2));
    ASSERT_EQ(r.status, NDIS_STATUS_PENDING);

    Cancel(reinterpret_cast<PVOID>(0x7777));
    EXPECT_EQ(Completions(), 0u);
    EXPECT_EQ(adapter->PendingOidRequest, r.request);

    Cancel(r.request->RequestId, DISPATCH_LEVEL);
    EXPECT_EQ(Completions(), 1u);
    EXPECT_EQ(adapter->PendingOidRequest, nullptr);
    EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD0);
    EXPECT_TRUE(ReceiverOn());
    EXPECT_EQ(Reg16(kRegIntrMask), ChipInterruptMask);

    // A return that saw the request just before the cancel took it finishes
    // nothing and masks nothing.
    ReturnLastFrame(true);
    EXPECT_EQ(Completions(), 0u);
    EXPECT_EQ(Reg16(kRegIntrMask), ChipInterruptMask);
    Cancel(r.request->RequestId);
    EXPECT_EQ(Completions(), 0u);
}

}  // namespace
