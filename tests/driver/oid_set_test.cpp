// Sets: every rule of the set table, what each leaves in the adapter and in
// the controller's receive registers, and that a refused set changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "sim/trace.h"

#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::Cat;
using gbe8::test::kUntouched;
using gbe8::test::OidTest;
using gbe8::test::Request;
using gbe8::test::U32;
using Bytes = std::vector<std::uint8_t>;

// The last octet is the index, so addresses are distinct up to 256 entries, and the low bit of the
// first octet marks them as group addresses. A count of 0 gives an empty list and 33 gives 198
// bytes.
Bytes MulticastList(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; i++) {
        Bytes address = {0x01, 0x00, 0x5E, 0x00, 0x00, static_cast<std::uint8_t>(i)};
        out.insert(out.end(), address.begin(), address.end());
    }
    return out;
}

class SetTest : public OidTest {
protected:
    void SetUp() override {
        OidTest::SetUp();
        // Closed hash registers, so opening them shows.
        emu::HostCall call(machine);
        // Both halves are cleared after the base set-up, so a later Hash() of all ones can only
        // come from the set under test, and 0 means that it left the registers alone.
        RegWrite32(adapter->Hw.IoBase, kRegMar0, 0);
        RegWrite32(adapter->Hw.IoBase, kRegMar4, 0);
    }
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined in C++.
    std::uint64_t Hash() { return (std::uint64_t{Reg32(kRegMar4)} << 32) | Reg32(kRegMar0); }
};

// One set request and its complete outcome, run against a fresh adapter. The expectation for a
// refused set is not stored in the row, because it is the same for all of them.
struct SetRule {
    const char* name;
    NDIS_OID oid;
    Bytes data;
    NDIS_STATUS status;
    // kUntouched means that the driver must not write the count at all, which differs from writing
    // 0: an empty multicast list reports 0 bytes read, while a filter equal to the current one
    // leaves the field alone.
    UINT bytesRead;
    UINT bytesNeeded;
};

void PrintTo(const SetRule& c, std::ostream* os) {
    *os << c.name;
}

class SetRuleTest : public SetTest, public ::testing::WithParamInterface<SetRule> {};

// Each rule from a fresh adapter; a refused set leaves the receive state and
// the registers as they were.
TEST_P(SetRuleTest, StatusAndCounts) {
    const SetRule& rule = GetParam();
    Request r = Set(rule.oid, rule.data);
    EXPECT_EQ(r.status, rule.status);
    EXPECT_EQ(r.bytesRead, rule.bytesRead);
    EXPECT_EQ(r.bytesNeeded, rule.bytesNeeded);
    EXPECT_EQ(r.buffer, rule.data) << "a set does not write its buffer";
    EXPECT_TRUE(r.guardIntact);
    // The values compared are those of a fresh adapter with the hash closed, so this block holds
    // only while a test makes a single set. Checking all of them for each refused row also catches
    // a handler that changes state belonging to another OID.
    if (rule.status != NDIS_STATUS_SUCCESS) {
        EXPECT_EQ(adapter->PacketFilter, 0u);
        EXPECT_EQ(adapter->HwPacketFilter, 0u);
        EXPECT_EQ(adapter->Lookahead, 0u);
        EXPECT_EQ(adapter->MulticastCount, 0u);
        EXPECT_EQ(Hash(), 0u);
        EXPECT_EQ(adapter->DevicePowerState, (ULONG)NdisDeviceStateD0);
        EXPECT_EQ(adapter->RequestedPowerState, (ULONG)NdisDeviceStateD0);
    }
}

// The multicast rows show the order of checks: 33 addresses are 198 bytes, a multiple of six, so
// the count is refused as data, while 5 and 7 bytes are refused as a length. One unsupported
// filter bit refuses the whole value, even beside acceptable bits. Device power states run from 1
// to 4, so 0 and 5 are the nearest values outside. Bad lengths are not reported alike: the short
// lookahead states 4 bytes needed, while the filter, multicast and power rows leave that count
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, SetRuleTest,
    ::testing::Values(
        SetRule{"MulticastEmpty", OID_802_3_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS, 0, 0},
        SetRule{"MulticastOne", OID_802_3_MULTICAST_LIST, MulticastList(1), NDIS_STATUS_SUCCESS, 6, 0},
        SetRule{"MulticastThirtyTwo", OID_802_3_MULTICAST_LIST, MulticastList(32), NDIS_STATUS_SUCCESS, 192, 0},
        SetRule{"MulticastThirtyThree", OID_802_3_MULTICAST_LIST, MulticastList(33), NDIS_STATUS_INVALID_DATA,
                kUntouched, kUntouched},
        SetRule{"MulticastSevenBytes", OID_802_3_MULTICAST_LIST, Bytes(7, 1), NDIS_STATUS_INVALID_LENGTH, kUntouched,
                kUntouched},
        SetRule{"MulticastFiveBytes", OID_802_3_MULTICAST_LIST, Bytes(5, 1), NDIS_STATUS_INVALID_LENGTH, kUntouched,
                kUntouched},
        SetRule{"FilterDirectedBroadcast", OID_GEN_CURRENT_PACKET_FILTER, U32(0x09), NDIS_STATUS_SUCCESS, 4, 0},
        SetRule{"FilterPromiscuous", OID_GEN_CURRENT_PACKET_FILTER, U32(0x2F), NDIS_STATUS_SUCCESS, 4, 0},
        SetRule{"FilterSameAsNow", OID_GEN_CURRENT_PACKET_FILTER, U32(0), NDIS_STATUS_SUCCESS, kUntouched,
                kUntouched},
        SetRule{"FilterSourceRouting", OID_GEN_CURRENT_PACKET_FILTER, U32(0x10), NDIS_STATUS_NOT_SUPPORTED,
                kUntouched, kUntouched},
        SetRule{"FilterUnknownBit", OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B | 0x80000000u), NDIS_STATUS_NOT_SUPPORTED,
                kUntouched, kUntouched},
        SetRule{"FilterThreeBytes", OID_GEN_CURRENT_PACKET_FILTER, Bytes(3, 1), NDIS_STATUS_INVALID_LENGTH,
                kUntouched, kUntouched},
        SetRule{"FilterFiveBytes", OID_GEN_CURRENT_PACKET_FILTER, Cat({U32(1), {0}}), NDIS_STATUS_INVALID_LENGTH,
                kUntouched, kUntouched},
        SetRule{"LookaheadLargest", OID_GEN_CURRENT_LOOKAHEAD, U32(1586), NDIS_STATUS_SUCCESS, 4, 0},
        SetRule{"LookaheadZero", OID_GEN_CURRENT_LOOKAHEAD, U32(0), NDIS_STATUS_SUCCESS, 4, 0},
        SetRule{"LookaheadTooLarge", OID_GEN_CURRENT_LOOKAHEAD, U32(1587), NDIS_STATUS_INVALID_DATA, kUntouched, 0},
        SetRule{"LookaheadShort", OID_GEN_CURRENT_LOOKAHEAD, Bytes(3, 1), NDIS_STATUS_INVALID_LENGTH, kUntouched, 4},
        SetRule{"InterruptModeration", OID_GEN_INTERRUPT_MODERATION, Bytes(12, 0), NDIS_STATUS_INVALID_DATA,
                kUntouched, 0},
        SetRule{"AddWakeUpPattern", OID_PNP_ADD_WAKE_UP_PATTERN, Bytes(16, 0), NDIS_STATUS_NOT_SUPPORTED, kUntouched,
                0},
        SetRule{"RemoveWakeUpPattern", OID_PNP_REMOVE_WAKE_UP_PATTERN, Bytes(16, 0), NDIS_STATUS_NOT_SUPPORTED,
                kUntouched, 0},
        SetRule{"EnableWakeUp", OID_PNP_ENABLE_WAKE_UP, U32(1), NDIS_STATUS_NOT_SUPPORTED, kUntouched, 0},
        SetRule{"PowerState0", OID_PNP_SET_POWER, U32(0), NDIS_STATUS_INVALID_DATA, kUntouched, 0},
        SetRule{"PowerState5", OID_PNP_SET_POWER, U32(5), NDIS_STATUS_INVALID_DATA, kUntouched, 0},
        SetRule{"PowerTwoBytes", OID_PNP_SET_POWER, Bytes(2, 4), NDIS_STATUS_INVALID_LENGTH, kUntouched, kUntouched},
        SetRule{"PowerEightBytes", OID_PNP_SET_POWER, Cat({U32(4), U32(4)}), NDIS_STATUS_INVALID_LENGTH, kUntouched,
                kUntouched},
        SetRule{"QueryOnlyOid", OID_GEN_MAXIMUM_FRAME_SIZE, U32(1), NDIS_STATUS_NOT_SUPPORTED, kUntouched, 0},
        SetRule{"UnknownOid", 0x00FF0000u, U32(1), NDIS_STATUS_NOT_SUPPORTED, kUntouched, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetTest, MulticastListIsKeptAndOpensTheHash) {
    const Bytes list = MulticastList(3);
    ASSERT_EQ(Set(OID_802_3_MULTICAST_LIST, list).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->MulticastCount, 3u);
    // The entries lie one after another without padding, so three addresses compare as one run of
    // 18 bytes.
    EXPECT_EQ(Bytes(&adapter->MulticastList[0][0], &adapter->MulticastList[0][0] + list.size()), list);
    // Three addresses open all 64 hash bits, not just the bits they would hash to, so the list's
    // contents do not narrow what the registers accept.
    EXPECT_EQ(Hash(), ~0ull);

    // An empty list opens the hash too, and leaves no entries.
    {
        emu::HostCall call(machine);
        // Closed again because the first set left them all ones; without this the last check would
        // pass even if the empty list did nothing.
        RegWrite32(adapter->Hw.IoBase, kRegMar0, 0);
        RegWrite32(adapter->Hw.IoBase, kRegMar4, 0);
    }
    ASSERT_EQ(Set(OID_802_3_MULTICAST_LIST, {}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->MulticastCount, 0u);
    EXPECT_EQ(Hash(), ~0ull);
}

TEST_F(SetTest, RefusedMulticastListKeepsThePreviousOne) {
    ASSERT_EQ(Set(OID_802_3_MULTICAST_LIST, MulticastList(2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, MulticastList(33)).status, NDIS_STATUS_INVALID_DATA);
    // Thirteen bytes is two addresses and one byte over. The 0xFF filling matters: the 33-entry
    // list starts with the same twelve bytes as the kept one, so only these bytes would show a
    // partial copy in the comparison below, while the count shows the rest.
    EXPECT_EQ(Set(OID_802_3_MULTICAST_LIST, Bytes(13, 0xFF)).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(adapter->MulticastCount, 2u);
    EXPECT_EQ(Bytes(&adapter->MulticastList[0][0], &adapter->MulticastList[0][0] + 12), MulticastList(2));
}

TEST_F(SetTest, FilterReachesTheChipOnlyWhenItChanges) {
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PacketFilter, 0x0Bu);
    EXPECT_EQ(adapter->HwPacketFilter, 0x0Bu);

    // Tracing covers just the repeated set, so the writes of the first one are not counted. Port
    // reads would be allowed; the claim is that nothing is written.
    controller->setTracing(true);
    Request same = Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x0B));
    EXPECT_EQ(same.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(same.bytesRead, kUntouched);
    EXPECT_TRUE(sim::trace::only(controller->trace(), {sim::TraceKind::PortWrite}).empty());
    controller->setTracing(false);

    // Read after the first filter is in place, so the difference is due to the change from 0x0B to
    // 0x2B alone, that is, to the promiscuous bit 0x20.
    std::uint32_t before = Reg32(kRegRxConfig);
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x2B)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PacketFilter, 0x2Bu);
    EXPECT_EQ(adapter->HwPacketFilter, 0x2Bu);
    EXPECT_EQ(Reg32(kRegRxConfig), before | 0x01u) << "promiscuous adds accept-all-physical";
    EXPECT_EQ(Hash(), ~0ull);

    // After a refusal both the requested filter and the one recorded for the chip keep the last
    // accepted value, so the two stay in step.
    EXPECT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(0x10)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(adapter->PacketFilter, 0x2Bu);
    EXPECT_EQ(adapter->HwPacketFilter, 0x2Bu);
}

struct FilterRegisters {
    ULONG filter;
    // The low 16 bits of the receive configuration, with the bits of 0x1880 left out; the test
    // clears those before comparing, so a value here must not contain them.
    std::uint16_t rxConfigLow;
    std::uint64_t hash;
};

void PrintTo(const FilterRegisters& c, std::ostream* os) {
    *os << "filter 0x" << std::hex << c.filter << std::dec;
}

class FilterRegistersTest : public SetTest, public ::testing::WithParamInterface<FilterRegisters> {};

// On a variant whose hash registers follow the filter.
TEST_P(FilterRegistersTest, ReceiveRegistersTheControllerEndsWith) {
    const FilterRegisters& f = GetParam();
    // Variants 11 to 15 are excluded, as the hash values expected here do not apply to them. The
    // check fails loudly if the fixture's default chip is ever changed to one of these.
    ASSERT_TRUE(adapter->Hw.Chip.MacVersion < 11 || adapter->Hw.Chip.MacVersion > 15) << adapter->Hw.Chip.MacVersion;
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, U32(f.filter)).status, NDIS_STATUS_SUCCESS);
    // The two masks together keep 0xE77F, so changes in the upper half or in the 0x1880 bits do
    // not fail this test.
    EXPECT_EQ(Reg32(kRegRxConfig) & 0xFFFFu & ~0x1880u, f.rxConfigLow);
    EXPECT_EQ(Hash(), f.hash);
    EXPECT_EQ(adapter->HwPacketFilter, f.filter);
}

// The hash depends on the whole filter, not on one bit: 0x08 alone opens it, while 0x09 keeps it
// closed. Bit 0x20 opens it as well and turns 0xE70E into 0xE70F.
INSTANTIATE_TEST_SUITE_P(Filters, FilterRegistersTest,
                         ::testing::Values(FilterRegisters{0x01, 0xE70E, 0}, FilterRegisters{0x09, 0xE70E, 0},
                                           FilterRegisters{0x08, 0xE70E, ~0ull}, FilterRegisters{0x20, 0xE70F, ~0ull},
                                           FilterRegisters{0x2F, 0xE70F, ~0ull}));

TEST_F(SetTest, LookaheadIsAnsweredBack) {
    ASSERT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, U32(128)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).buffer, U32(128));
    // One above the largest accepted value. It is refused rather than clamped to 1586, so the
    // earlier 128 stays.
    EXPECT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, U32(1587)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(adapter->Lookahead, 128u);
}

}  // namespace
