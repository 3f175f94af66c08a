// What a successful initialisation reports and leaves: the registration and
// general attributes byte for byte, the supported-OID list in its order, and
// an adapter paused with its interrupts unmasked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

// Initialises the driver through the fixture and compares what the stack side captured with tables
// written out by hand. The captured structures come back from binding() as optionals, so a test
// asserts that one holds a value before reading it. Expected structures are zeroed, filled field
// by field and compared as raw memory, while the OID vector is checked separately because the
// structure carries just a pointer to it. The last test reads the adapter's own fields and the
// controller's mask register instead.
const std::vector<NDIS_OID> kSupportedOids = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010107, 0x00010108, 0x00010109,
    0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D, 0x00010116, 0x0001010E, 0x0001010F, 0x00010110, 0x00010111,
    0x00010113, 0x00010114, 0x00010115, 0x00010117, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
    0x00020106, 0x0002020D, 0x0002020E, 0x00010202, 0x00020201, 0x00020202, 0x00020203, 0x00020204, 0x00020205,
    0x00020206, 0x00020207, 0x00020208, 0x00020209, 0x0002020A, 0x0002020B, 0x0002020C, 0x00010209, 0x01010101,
    0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201, 0x01020202, 0x01020203,
    0x01020204, 0x01020205, 0x01020206, 0x01020207, 0xFD010100, 0xFD010101, 0xFD010102, 0xFD010103, 0xFD010104,
    0xFD010106, 0xFFA0C901, 0xFFA0C902, 0xFFA0C903, 0xFFA0C904, 0xFFA0C905,
};

// Expected as both the permanent and the current address when no address is configured, and as the
// permanent one alone when one is.
const UCHAR kControllerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Compares the whole object representation, padding included, so both sides must have been zeroed
// before their fields were set. EXPECT_EQ lets the loop go on after a mismatch, so one run lists
// all differing offsets.
template <class T>
void ExpectSameBytes(const T& actual, const T& expected) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&actual);
    const auto* e = reinterpret_cast<const std::uint8_t*>(&expected);
    for (std::size_t i = 0; i < sizeof(T); i++) {
        EXPECT_EQ(a[i], e[i]) << "byte " << i;
    }
}

TEST_F(LiveAdapterTest, RegistrationAttributesAsTabled) {
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    auto actual = binding().registrationAttributes();
    ASSERT_TRUE(actual.has_value());

    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES expected;
    // Zeroing makes padding and any field not assigned below compare as zero, so a stray value in
    // the driver's structure fails the test.
    std::memset(&expected, 0, sizeof(expected));
    expected.Header.Type = 0x9E;
    expected.Header.Revision = 1;
    expected.Header.Size = sizeof(expected);  // 20 on the 32-bit target
    expected.MiniportAdapterContext = adapter();
    expected.AttributeFlags = 0x41;
    expected.CheckForHangTimeInSeconds = 2;
    expected.InterfaceType = NdisInterfacePci;
    ExpectSameBytes(*actual, expected);
}

// Leaves SupportedOidList null, so a caller must fill in that pointer before a byte comparison.
// The two addresses are separate parameters because a configured address changes just the current
// one.
NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES ExpectedGeneral(const UCHAR* permanent, const UCHAR* current) {
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES g;
    std::memset(&g, 0, sizeof(g));
    g.Header.Type = 0x9F;
    g.Header.Revision = 1;
    g.Header.Size = sizeof(g);  // 200 on the 32-bit target
    g.MediaType = NdisMedium802_3;
    g.MtuSize = 1586;
    g.MaxXmitLinkSpeed = 100000000;
    // All ones is NDIS_LINK_SPEED_UNKNOWN: no link speed is claimed at initialisation, although
    // the maximum is given.
    g.XmitLinkSpeed = ~0ull;
    g.MaxRcvLinkSpeed = 100000000;
    g.RcvLinkSpeed = ~0ull;
    g.LookaheadSize = 1586;
    g.MacOptions = 0x0D;
    g.SupportedPacketFilters = 0x0F;
    g.MaxMulticastListSize = 32;
    g.MacAddressLength = 6;
    std::memcpy(g.PermanentMacAddress, permanent, 6);
    std::memcpy(g.CurrentMacAddress, current, 6);
    g.AccessType = NET_IF_ACCESS_BROADCAST;
    g.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    g.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    g.IfType = 6;
    g.IfConnectorPresent = TRUE;
    g.SupportedStatistics = 0x0046001F;
    // A length in bytes, not entries: the 69 OIDs in kSupportedOids at 4 bytes each make 276.
    // Adding or removing an OID changes both places.
    g.SupportedOidListLength = 276;
    return g;
}

TEST_F(LiveAdapterTest, GeneralAttributesAsTabled) {
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    auto actual = binding().generalAttributes();
    ASSERT_TRUE(actual.has_value());
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES expected = ExpectedGeneral(kControllerMac, kControllerMac);
    expected.SupportedOidList = actual->SupportedOidList;  // a pointer into the driver, not comparable
    ExpectSameBytes(*actual, expected);
    // Vector equality checks order as well as content, so a reordered list fails too.
    EXPECT_EQ(binding().supportedOids(), kSupportedOids);
}

TEST_F(LiveAdapterTest, ConfiguredAddressIsReportedAsCurrentOnly) {
    Plug();
    // Set before Initialize(), so that the address is already in place when the driver starts.
    binding().setNetworkAddress({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    const UCHAR configured[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    auto actual = binding().generalAttributes();
    ASSERT_TRUE(actual.has_value());
    EXPECT_EQ(std::memcmp(actual->PermanentMacAddress, kControllerMac, 6), 0);
    EXPECT_EQ(std::memcmp(actual->CurrentMacAddress, configured, 6), 0);
}

TEST_F(LiveAdapterTest, InitialisedAdapterIsPausedWithInterruptsUnmasked) {
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    Adapter* a = adapter();
    EXPECT_EQ(a->RunState, (ULONG)kPaused);
    // The paused adapter has no receive activity outstanding, and its reference count stands at
    // one.
    EXPECT_EQ(a->RxActivityRefs, 0);
    EXPECT_EQ(a->RefCount, 1);
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0x006Fu);
    EXPECT_EQ(a->DevicePowerState, 1u);
    EXPECT_EQ(a->RequestedPowerState, 1u);
    EXPECT_EQ(a->PacketFilter, 0u);
    EXPECT_EQ(a->SavedPacketFilter, 0u);
    EXPECT_TRUE(TestAdapterFlags(a, kInterruptRegistered));
    EXPECT_EQ(a->InterruptType, (ULONG)NDIS_CONNECT_LINE_BASED);
    EXPECT_TRUE(binding().eventLog().empty());

    // Paused: a send is refused until the restart.
    SendFrames(1, 1);
    // The refused frame list must still be completed, with the paused status, so that its owner
    // gets it back.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_PAUSED), 1u);
}

}  // namespace
