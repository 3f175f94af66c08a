// Set-power requests on a whole adapter driven by the stack side: pending
// while the protocols hold received frames and finished exactly once by
// whichever path ends it (the last return, the last low-resources indication,
// link-up, cancel, reset); and the
// stack side's set-power flow, after which the adapter passes traffic both
// ways with the filter it had.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "oid/oid.h"
#include "tests/driver/oid_fixture.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;
using gbe8::test::U32;

class PowerFlowTest : public LiveAdapterTest {
protected:
    void SetUp() override {
        LiveAdapterTest::SetUp();
        BringUp();
        ASSERT_EQ(binding().set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B)).status, NDIS_STATUS_SUCCESS);
    }
    std::uint16_t IntrMask() const { return controller->peek16(kRegIntrMask); }
    bool ReceiverOn() const { return (controller->peek8(kRegChipCommand) & kChipCommandRxEnable) != 0; }
    // Two frames indicated and held by the stack.
    void HoldTwoFrames() {
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        InjectFrames(1, 2);
        Run(1);
        ASSERT_EQ(binding().heldReceives().size(), 2u);
    }
    emu::OidResult PendingD3() {
        emu::OidResult r = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3));
        EXPECT_EQ(r.status, NDIS_STATUS_PENDING);
        EXPECT_TRUE(r.pending());
        EXPECT_FALSE(ReceiverOn());
        EXPECT_EQ(IntrMask(), ChipInterruptMask) << "masked only once the transition completes";
        EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD0);
        return r;
    }
    // The adapter is in D0 and takes frames again.
    void ExpectReceiving(std::uint32_t tag) {
        binding().setReceivePolicy(emu::ReceivePolicy::returnAtOnce());
        std::size_t before = binding().receives().size();
        InjectFrames(tag, 2);
        Run(1);
        ASSERT_EQ(binding().receives().size(), before + 2);
        EXPECT_EQ(TagOf(binding().receives().back().bytes), tag + 1);
        EXPECT_EQ(IntrMask(), ChipInterruptMask);
        EXPECT_TRUE(ReceiverOn());
    }
};

TEST_F(PowerFlowTest, PendsUntilTheLastHeldFrameComesBack) {
    HoldTwoFrames();
    emu::OidResult r = PendingD3();

    binding().returnHeld(1, /*atDispatch=*/true);
    EXPECT_TRUE(r.pending());

    binding().returnHeld(1);
    ASSERT_FALSE(r.pending());
    ASSERT_EQ(binding().oidCompletions().size(), 1u);
    emu::OidResult done = r.completed();
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done.bytesRead, 4u);
    EXPECT_EQ(done.bytesNeeded, 0u);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_EQ(IntrMask(), 0u);
    EXPECT_FALSE(ReceiverOn());

    // Frames that arrive in D3 reach nobody.
    InjectFrames(10, 1);
    Run(1);
    EXPECT_EQ(binding().receives().size(), 2u);
}

TEST_F(PowerFlowTest, CancelEndsItOnceAndLeavesTheAdapterReceiving) {
    HoldTwoFrames();
    emu::OidResult r = PendingD3();

    binding().cancelOid(reinterpret_cast<PVOID>(0x7777), DISPATCH_LEVEL);
    EXPECT_TRUE(r.pending());

    binding().cancelOid(r.requestId, DISPATCH_LEVEL);
    ASSERT_FALSE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD0);

    // The frames coming back afterwards finish nothing more.
    binding().returnHeld();
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
    ExpectReceiving(20);
}

TEST_F(PowerFlowTest, LinkUpEndsItOnce) {
    HoldTwoFrames();
    emu::OidResult r = PendingD3();

    partner->setLinkEnabled(false);
    Run(5);
    EXPECT_TRUE(r.pending());
    partner->setLinkEnabled(true);
    Run(50);
    ASSERT_TRUE(partner->link().has_value());
    ASSERT_FALSE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_FALSE(ReceiverOn());

    binding().returnHeld();
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
}

TEST_F(PowerFlowTest, ResetAbortsItOnce) {
    HoldTwoFrames();
    emu::OidResult r = PendingD3();

    EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    ASSERT_FALSE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD0);

    binding().returnHeld();
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
}

// The low state an aborted request asked for must not outlive it: the first
// deferred procedure after the reset would take it for reached and leave the
// interrupts masked.
TEST_F(PowerFlowTest, ResetLeavesTheAdapterReceiving) {
    HoldTwoFrames();
    emu::OidResult r = PendingD3();
    EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    ASSERT_FALSE(r.pending());
    binding().returnHeld();
    ExpectReceiving(30);
}

// A low-power request that arrives on another processor while the driver is
// inside a low-resources indication: every frame held earlier has come back,
// so only the frames of that indication keep it pending, and the driver ends
// it once it has them back, before the receive pass goes on.
TEST_F(PowerFlowTest, TheLastLowResourcesIndicationEndsAPendingRequest) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    std::optional<emu::OidResult> d3;
    binding().setIndicationHook([&](ULONG flags) {
        if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0 || d3) {
            return;
        }
        std::thread other([&] {
            binding().returnHeld();
            d3 = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3));
        });
        other.join();
        ASSERT_EQ(d3->status, NDIS_STATUS_PENDING);
        EXPECT_TRUE(d3->pending());
    });
    InjectFrames(1, (std::size_t)adapter()->RxOnRingCount - 1);
    Run(1);
    binding().setIndicationHook(nullptr);

    ASSERT_TRUE(d3.has_value()) << "no low-resources indication";
    ASSERT_FALSE(d3->pending());
    EXPECT_EQ(d3->finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_EQ(IntrMask(), 0u);

    ASSERT_EQ(binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    ExpectReceiving(5000);
}

// As NDIS runs it: pause, OID_PNP_SET_POWER D3, the device put in D3hot;
// the device back in D0, OID_PNP_SET_POWER D0, restart.
TEST_F(PowerFlowTest, AfterD3AndD0TrafficPassesBothWaysWithTheFilterItHad) {
    emu::OidResult d3 = binding().setPower(NdisDeviceStateD3);
    ASSERT_EQ(d3.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(d3.bytesRead, 4u);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD3);
    EXPECT_EQ(binding().devicePower(), NdisDeviceStateD3);
    Run(100);

    emu::OidResult d0 = binding().setPower(NdisDeviceStateD0);
    ASSERT_EQ(d0.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(d0.bytesRead, 4u);
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Running);
    EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD0);
    EXPECT_EQ(adapter()->PacketFilter, 0x0Bu);
    EXPECT_EQ(adapter()->HwPacketFilter, 0x0Bu);
    EXPECT_EQ(controller->peek32(kRegMar0), 0xFFFFFFFFu);
    EXPECT_EQ(controller->peek32(kRegMar4), 0xFFFFFFFFu);
    Run(10);

    ExpectReceiving(40);
    auto sent = SendFrames(50, 3);
    Run(10);
    auto collected = partner->takeCollected();
    ASSERT_EQ(collected.size(), 3u);
    for (std::size_t i = 0; i < collected.size(); i++) {
        EXPECT_EQ(TagOf(collected[i]), 50 + i);
    }
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), sent.size());
}

}  // namespace

namespace {

// A set to D0 the adapter is already in (no low-power set came first) keeps
// the filter the protocols set: nothing was saved on a way down.
TEST_F(PowerFlowTest, D0WithoutALowPowerSetKeepsTheFilter) {
    ASSERT_EQ(binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->PacketFilter, 0x0Bu);
    EXPECT_EQ(adapter()->HwPacketFilter, 0x0Bu);
    ExpectReceiving(60);
}

}  // namespace

namespace {

// An interrupt's deferred procedure queued before the power-down and run
// only after the device reached D3hot: the device decodes no port there
// (every read is all ones), so the procedure must leave it alone — no false
// link indication, no register touched.
TEST_F(PowerFlowTest, ADeferredPassHeldAcrossThePowerDownLeavesTheDeviceAlone) {
    machine.holdDpcs();
    controller->controls().latchCauses(kIntrLinkChange);
    machine.runPending();
    ASSERT_EQ(machine.queuedDpcs(), 1u);

    ASSERT_EQ(binding().setPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ((int)controller->powerState(), 3);
    const std::size_t indications = binding().statusIndications().size();
    const std::uint64_t undecoded = controller->stats().portsNotDecoded;
    machine.releaseDpcs();
    machine.holdDpcs(false);
    Run(10);
    EXPECT_EQ(machine.queuedDpcs(), 0u);
    EXPECT_EQ(binding().statusIndications().size(), indications);
    EXPECT_EQ(controller->stats().portsNotDecoded, undecoded);
    EXPECT_EQ(adapter()->MediaConnectState, (ULONG)MediaConnectStateConnected);

    ASSERT_EQ(binding().setPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
    ExpectReceiving(70);
}

}  // namespace
