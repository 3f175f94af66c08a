// A configured address is this adapter's current address only while the
// driver runs: the controller's station-address registers are where the next
// initialisation reads the burned-in address from, so the driver puts that
// back when it lets go of the controller, and keeps the configured one in
// force across a reset.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hw/regs.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;
using Address = std::array<UCHAR, 6>;

const Address kBurnedIn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Address kConfigured = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

class StationAddressTest : public LiveAdapterTest {
protected:
    void InitializeWithOverride() {
        Plug().setNetworkAddress({kConfigured.begin(), kConfigured.end()});
        ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    }
    Address Registers() const {
        Address a{};
        for (std::size_t i = 0; i < a.size(); i++) {
            a[i] = (UCHAR)controller->peek8(kRegMacAddr + (std::uint32_t)i);
        }
        return a;
    }
    Address Reported(bool permanent) {
        auto g = binding().generalAttributes();
        EXPECT_TRUE(g.has_value());
        Address a{};
        std::memcpy(a.data(), permanent ? g->PermanentMacAddress : g->CurrentMacAddress, a.size());
        return a;
    }
};

TEST_F(StationAddressTest, AnOverrideRemovedAfterAHaltLeavesTheBurnedInAddressOnBoth) {
    InitializeWithOverride();
    ASSERT_EQ(Registers(), kConfigured);
    binding().halt();
    EXPECT_EQ(Registers(), kBurnedIn);

    binding().clearNetworkAddress();
    ASSERT_EQ(binding().initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Reported(true), kBurnedIn);
    EXPECT_EQ(Reported(false), kBurnedIn);
}

TEST_F(StationAddressTest, AnOverrideKeptAcrossAHaltStaysCurrentOnly) {
    InitializeWithOverride();
    binding().halt();
    ASSERT_EQ(binding().initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Reported(true), kBurnedIn);
    EXPECT_EQ(Reported(false), kConfigured);
}

TEST_F(StationAddressTest, ShutdownPutsTheBurnedInAddressBack) {
    for (NDIS_SHUTDOWN_ACTION action : {NdisShutdownPowerOff, NdisShutdownBugCheck}) {
        SCOPED_TRACE(action);
        if (!bound()) {
            InitializeWithOverride();
        } else {
            ASSERT_EQ(binding().initialize(), NDIS_STATUS_SUCCESS);
        }
        ASSERT_EQ(Registers(), kConfigured);
        binding().shutdown(action);
        EXPECT_EQ(Registers(), kBurnedIn);
        binding().halt();
    }
}

TEST_F(StationAddressTest, AResetKeepsTheOverrideInForce) {
    Plug().setNetworkAddress({kConfigured.begin(), kConfigured.end()});
    BringUp();
    ASSERT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Registers(), kConfigured);
}

}  // namespace
