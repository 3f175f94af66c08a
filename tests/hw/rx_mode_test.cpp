// The receive filter per packet filter and variant: the registers written,
// and what the controller then lets through.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "hw/hw.h"
#include "oid/oid.h"
#include "tests/support/chip_test.h"

namespace {

using gbe8::test::ChipTest;
using gbe8::test::kVariants;
using gbe8::test::VariantCase;
using sim::TraceEvent;
using namespace sim::trace;
using Trace = std::vector<TraceEvent>;

constexpr uint32_t kOldRxConfig = 0xFFFFFFFF;  // every bit the mask keeps is visible

// These variants must get an all-ones hash whatever the filter says, which overrides the hash
// column of the cases below.
bool HashAlwaysOpen(uint32_t macVersion) {
    return macVersion >= 11 && macVersion <= 15;
}

class ProgramRxModeTest : public ChipTest, public ::testing::WithParamInterface<VariantCase> {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        sim::ControllerConfig config = gbe8::test::DefaultController();
        config.txConfigVersion = GetParam().txConfig;
        config.rxConfig = kOldRxConfig;
        Prepare(config);
        emu::HostCall call(machine);
        // ProgramRxMode treats the hash differently per variant, so the chip must be identified
        // first.
        IdentifyChip(&adapter->Hw);
    }
};

TEST_P(ProgramRxModeTest, RegistersPerFilter) {
    const uint32_t macVersion = GetParam().macVersion;
    struct Case {
        ULONG filter;
        // Only bit 0 of this enters the computed write; the whole value is compared in a second
        // check.
        uint32_t lowHalf;
        uint32_t hash;  // variants whose hash is not always open
    } cases[] = {
        {0x00, 0xE70E, 0xFFFFFFFF},  // nothing, or broadcast alone: open
        {0x08, 0xE70E, 0xFFFFFFFF},
        {0x01, 0xE70E, 0x00000000},  // directed only: closed
        {0x09, 0xE70E, 0x00000000},
        {0x02, 0xE70E, 0xFFFFFFFF},  // multicast wanted: open, as no exact hash is ever programmed
        {0x04, 0xE70E, 0xFFFFFFFF},
        {0x0B, 0xE70E, 0xFFFFFFFF},
        {0x20, 0xE70F, 0xFFFFFFFF},  // promiscuous
        {0x2B, 0xE70F, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << c.filter);
        // The cases run on one controller, so each starts from what the previous one wrote, not
        // from kOldRxConfig.
        uint32_t old = controller->peek32(0x44);
        // ProgramRxMode takes its filter from Hw.RxMode, so this must be set before the call.
        adapter->Hw.RxMode = RxFilterFor(c.filter);
        Trace trace = Traced([&] { ProgramRxMode(&adapter->Hw); });
        // The mask keeps the bits the driver does not own, and the fixed bits are then added. The
        // first case turns 0xFFFFFFFF into 0xFF7E1880 | 0xE70E = 0xFF7EFF8E. Bit 0 is outside the
        // mask, so promiscuous mode does not survive from the old value.
        uint32_t written = (old & 0xFF7E1880) | 0xE70E | (c.lowHalf & 0x01);
        uint32_t hash = HashAlwaysOpen(macVersion) ? 0xFFFFFFFF : c.hash;
        Trace expected = {portRead(0x44, 4, old), portWrite(0x44, 4, written), portWrite(0x08, 4, hash),
                          portWrite(0x0C, 4, hash)};
        EXPECT_EQ(trace, expected);
        // Comparing with kOldRxConfig rather than `old` shows that the kept bits have survived all
        // the cases so far.
        EXPECT_EQ(written & 0xFFFF, (c.lowHalf | (kOldRxConfig & 0x1880)) & 0xFFFF);
        EXPECT_EQ(written >> 16, (kOldRxConfig & 0xFF7E1880) >> 16);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ProgramRxModeTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

class ApplyPacketFilterTest : public ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        Prepare(0x00800000);  // variant 2: its hash follows the filter
        emu::HostCall call(machine);
        // This command turns the receiver off, so it comes before BringUpChip; run afterwards, it
        // would leave no receiver for the frame test.
        HwCommand(&adapter->Hw, HwCmdSetRxRing);
        BringUpChip(&adapter->Hw, StationAddressOverride(adapter));
    }
    std::vector<uint8_t> FrameTo(std::vector<uint8_t> destination) {
        // The destination is followed by a locally administered source address and the IPv4
        // EtherType, 14 bytes of header in all. The padding brings the frame to 60 bytes, the
        // Ethernet minimum without its checksum.
        destination.insert(destination.end(), {0x02, 0, 0, 0, 0, 9, 0x08, 0x00});
        destination.resize(60, 0x5A);
        return destination;
    }
    void Apply(ULONG filter) {
        emu::HostCall call(machine);
        ApplyPacketFilter(adapter, filter);
    }
};

TEST_F(ApplyPacketFilterTest, TouchesTheControllerOnlyWhenTheKeptBitsChange) {
    Apply(0x0B);
    EXPECT_EQ(adapter->HwPacketFilter, 0x0Bu);
    uint32_t before = controller->peek32(0x44);
    Trace trace = Traced([&] { ApplyPacketFilter(adapter, 0x2B); });
    // One read and one write of 0x44, then the two hash words.
    EXPECT_EQ(trace.size(), 4u);
    // 0x2B adds promiscuous mode to 0x0B, and that shows in the register as bit 0 alone.
    EXPECT_EQ(controller->peek32(0x44), before | 0x01);
    EXPECT_EQ(controller->peek32(0x08), 0xFFFFFFFFu);
    EXPECT_EQ(controller->peek32(0x0C), 0xFFFFFFFFu);
    EXPECT_TRUE(Traced([&] { ApplyPacketFilter(adapter, 0x2B); }).empty());
    // The unsupported bits 0x10 and 0x100 are dropped before the comparison, so 0x13B counts as
    // the 0x2B already in force.
    EXPECT_TRUE(Traced([&] { ApplyPacketFilter(adapter, 0x2B | 0x10 | 0x100); }).empty());
}

TEST_F(ApplyPacketFilterTest, UnsupportedBitsAloneChangeNothing) {
    // This gives a known stored filter of 0, which is also what 0x10 comes to once it is masked.
    Apply(0x00);
    EXPECT_TRUE(Traced([&] { ApplyPacketFilter(adapter, 0x10); }).empty());
    EXPECT_EQ(adapter->HwPacketFilter, 0u);
}

TEST_F(ApplyPacketFilterTest, MulticastFramesPassOnceTheFilterAsksForThem) {
    sim::LinkPartner far;
    sim::Cable cable(controller->port(), far.port());
    // The link needs simulated time to come up before a frame can cross the cable.
    machine.advanceMs(5);
    // The low bit of the first byte marks a group address, so this frame has to pass the multicast
    // hash.
    const std::vector<uint8_t> group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

    Apply(0x01);  // directed only: multicast is rejected
    ASSERT_TRUE(far.inject(FrameTo(group)));
    EXPECT_EQ(controller->stats().framesReceived, 0u);

    {
        emu::HostCall call(machine);
        AcceptAllMulticast(&adapter->Hw);  // a multicast-list set
    }
    // Going from 0x01 to 0x03 is a real change, so the hash registers are written again. The
    // multicast bit makes them all ones; a closed hash here would undo AcceptAllMulticast.
    Apply(0x03);  // and a filter change after it must not close the hash again
    ASSERT_TRUE(far.inject(FrameTo(group)));
    // The count is a running total, so 1 means that the second frame passed and the first was
    // never counted.
    EXPECT_EQ(controller->stats().framesReceived, 1u);
}

}  // namespace
