// Power changes and removal as NDIS runs them: pause, OID_PNP_SET_POWER to
// the low state and only then the device in that state; back in D0 before
// OID_PNP_SET_POWER D0, then restart. After NdisMRemoveMiniport NDIS pauses
// and halts the adapter (an option) or the stack records any later use.
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Takes a binding through power changes and a removal request, and checks both the order of the
// miniport calls and the D state the device was in at each. The fixture gives the fake device a
// power-management capability and installs pause, restart and OID handlers that append to steps,
// reading the state back from the device's config space. Tests choose the OID's answer through
// powerStatus. They clear steps after running(), because bringing the adapter up already logs a
// restart.
constexpr std::uint8_t kPmCapability = 0x40;
constexpr std::uint32_t kPmcsr = kPmCapability + 4;

class PowerTest : public PlatformTest {
protected:
    void SetUp() override {
        // A power-management capability, the only one in the list.
        device.putConfig16(0x06, 0x0010);
        std::uint8_t pointer = kPmCapability;
        device.configWrite(0x34, &pointer, 1);
        // Low byte 1 is the capability's ID; high byte 0 is the next pointer, which ends the list.
        device.putConfig16(kPmCapability, 0x0001);
        fake.pause = [this](FakeAdapter&) {
            steps.push_back("pause");
            return NDIS_STATUS_SUCCESS;
        };
        fake.restart = [this](FakeAdapter&) {
            steps.push_back("restart in D" + std::to_string(pciState()));
            return NDIS_STATUS_SUCCESS;
        };
        fake.oid = [this](FakeAdapter&, PNDIS_OID_REQUEST r) {
            auto& d = r->DATA.SET_INFORMATION;
            if (d.Oid == OID_PNP_SET_POWER) {
                // NDIS numbers its states from 1 for D0, so D3 arrives as 4 and is logged as 3.
                steps.push_back("set D" + std::to_string(*static_cast<ULONG*>(d.InformationBuffer) - 1) +
                                " in D" + std::to_string(pciState()));
                d.BytesRead = sizeof(ULONG);
            }
            // Also the answer to OIDs that are not logged.
            return powerStatus;
        };
    }
    unsigned pciState() {
        std::uint16_t pmcsr = 0;
        device.configRead(kPmcsr, &pmcsr, 2);
        // The low two bits of the register hold the state, 0 for D0 to 3 for D3.
        return pmcsr & 0x3;
    }

    std::vector<std::string> steps;
    NDIS_STATUS powerStatus = NDIS_STATUS_SUCCESS;
};

TEST_F(PowerTest, ALowStateAndBackRunInNdisOrder) {
    Binding& b = running();
    steps.clear();
    EXPECT_EQ(b.setPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pciState(), 3u);
    EXPECT_EQ(b.devicePower(), NdisDeviceStateD3);
    EXPECT_EQ(b.phase(), AdapterPhase::Paused);
    EXPECT_EQ(b.setPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
    // "set D3 in D0" shows the request came before the device moved down, "set D0 in D0" that the
    // device was back up before the request.
    EXPECT_EQ(steps, (std::vector<std::string>{"pause", "set D3 in D0", "set D0 in D0", "restart in D0"}));
    EXPECT_EQ(b.phase(), AdapterPhase::Running);
    b.halt();
}

TEST_F(PowerTest, APendingLowPowerRequestMovesTheDeviceOnlyOnceItCompleted) {
    Binding& b = running();
    powerStatus = NDIS_STATUS_PENDING;
    PNDIS_OID_REQUEST held = nullptr;
    // A copy of the fixture's handler, called for its logging while the test's own handler pends,
    // and put back before the wake-up.
    auto answer = fake.oid;
    fake.oid = [&](FakeAdapter& a, PNDIS_OID_REQUEST r) {
        held = r;
        answer(a, r);
        // The device finishes its work after 1 ms of its own time.
        device.clock().schedule(1000000, [&, h = a.handle] {
            EXPECT_EQ(pciState(), 0u) << "still in D0 while the request is pending";
            NdisMOidRequestComplete(h, held, NDIS_STATUS_SUCCESS);
        });
        return NDIS_STATUS_PENDING;
    };
    // setPower waits for the completion and returns its status, not the pending one.
    EXPECT_EQ(b.setPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pciState(), 3u);
    fake.oid = answer;
    powerStatus = NDIS_STATUS_SUCCESS;
    b.setPower(NdisDeviceStateD0);
    b.halt();
}

TEST_F(PowerTest, AFailedLowPowerRequestLeavesTheDeviceInD0) {
    Binding& b = running();
    powerStatus = NDIS_STATUS_NOT_SUPPORTED;
    // The miniport's refusal is passed on as it is, and the device is never moved.
    EXPECT_EQ(b.setPower(NdisDeviceStateD3).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pciState(), 0u);
    EXPECT_EQ(b.devicePower(), NdisDeviceStateD0);
    b.halt();
}

TEST_F(PowerTest, NoHangCheckInALowState) {
    int checks = 0;
    fake.checkForHang = [&](FakeAdapter&) -> BOOLEAN {
        ++checks;
        return FALSE;
    };
    Binding& b = running();
    b.setPower(NdisDeviceStateD3);
    // Five times the span that brings one check in D0 below, so a check still running in D3 would
    // show.
    machine.advanceMs(10000);
    EXPECT_EQ(checks, 0);
    b.setPower(NdisDeviceStateD0);
    machine.advanceMs(2000);
    EXPECT_EQ(checks, 1);
    b.halt();
}

TEST_F(PowerTest, AfterARemovalRequestNdisPausesAndHaltsWhenAskedTo) {
    Binding& b = running();
    steps.clear();
    // Has to be chosen before the hang check, from which the miniport asks for its own removal.
    b.setRemoval(Binding::Removal::PauseAndHalt);
    fake.checkForHang = [](FakeAdapter& a) -> BOOLEAN {
        NdisMRemoveMiniport(a.handle);
        return FALSE;
    };
    b.checkForHang();
    EXPECT_EQ(b.removeRequests(), 1u);
    EXPECT_EQ(b.phase(), AdapterPhase::Halted);
    // Removal sends no power request, and the adapter is already halted, so the test does not halt
    // it again.
    EXPECT_EQ(steps, std::vector<std::string>{"pause"});
}

}  // namespace
}  // namespace emu::test
