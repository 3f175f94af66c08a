// Identification, reset and start of every variant, seen as the ordered
// device trace they cause: port accesses, configuration-space transfers.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "hw/hw.h"
#include "tests/support/chip_test.h"

namespace {

using gbe8::test::ChipTest;
using gbe8::test::kVariants;
using gbe8::test::VariantCase;
using sim::TraceEvent;
using namespace sim::trace;
using Trace = std::vector<TraceEvent>;

void Append(Trace& to, const Trace& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// ---- Identification ---------------------------------------------------------------------

class IdentifyChipTest : public ChipTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(IdentifyChipTest, FindsTheVariantAndItsHighestRow) {
    const VariantCase& v = GetParam();
    sim::ControllerConfig config = gbe8::test::DefaultController();
    config.txConfigVersion = v.txConfig;
    // The start values make each update's mask visible: 0x40 becomes 0x41, so port 0x52 keeps its
    // old bit and gains bit 0, while 0xFF becomes 0x01, so port 0x56 loses everything but bit 0.
    config.config1 = 0x40;
    config.config5 = 0xFF;
    Prepare(config);
    Trace trace = Traced([&] { IdentifyChip(&adapter->Hw); });

    EXPECT_EQ(adapter->Hw.Chip.MacVersion, v.macVersion);
    ULONG row = adapter->Hw.Chip.TableIndex;
    // This must be fatal, because the index is used to read ChipTable on the next line.
    ASSERT_LT(row, 11u);
    EXPECT_EQ(ChipTable[row].MacVersion, v.macVersion);
    // Several rows may carry the same version. Identification has to settle on the last of them,
    // so no later row may match.
    for (ULONG later = row + 1; later < kChipTableRows; later++) {
        EXPECT_NE(ChipTable[later].MacVersion, v.macVersion) << "row " << later << " also matches";
    }
    // The version comes from a single read of port 0x40. The writes of 0xC0 and 0x00 to port 0x50
    // bracket the two configuration updates, so the order matters as much as the values.
    Trace expected = {portRead(0x40, 4, v.txConfig), portWrite(0x50, 1, 0xC0), portRead(0x52, 1, 0x40),
                      portWrite(0x52, 1, 0x41),      portRead(0x56, 1, 0xFF),  portWrite(0x56, 1, 0x01),
                      portWrite(0x50, 1, 0x00)};
    EXPECT_EQ(trace, expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, IdentifyChipTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChipTableTest, DecodesOnlyTheVersionBits) {
    struct Case {
        ULONG txConfig, macVersion, row;
    } cases[] = {
        {0x3C000000, 16, 10}, {0x30800000, 14, 8}, {0xB8000F0F, 12, 6},
        {0xFFFFFFFF, 1, 0},   {0x00000000, 1, 0},  {0x83000700, 1, 0},  // start-up value over bit 31: still 1
    };
    // All ones and all zeros both decode to version 1, so an unrecognised pattern still gives a
    // usable version rather than 0.
    for (const Case& c : cases) {
        EXPECT_EQ(MacVersionFromTxConfig(c.txConfig), c.macVersion) << std::hex << c.txConfig;
    }
    // The last row counted in kChipTableRows is an end marker without a name and with version 0,
    // so the last real row is one before it.
    EXPECT_EQ(ChipTable[kChipTableRows - 1].Name, nullptr);
    EXPECT_EQ(ChipTable[kChipTableRows - 1].MacVersion, 0u);
}

// ---- Reset ------------------------------------------------------------------------------

class ChipResetTest : public ChipTest {};

TEST_F(ChipResetTest, ImmediateResetPollsOnceAndLeavesEverythingOff) {
    sim::ControllerConfig config = gbe8::test::DefaultController();
    // With no reset time the reset bit already reads clear at the first poll.
    config.timings.chipResetNs = 0;
    Prepare(config);
    {
        emu::HostCall call(machine);
        // Receiver, transmitter and interrupts are switched on first, so that finding them off
        // afterwards is the work of the reset.
        SetChipCommandBits(&adapter->Hw, kChipCommandRxEnable | kChipCommandTxEnable);
        EnableInterrupts(&adapter->Hw);
    }
    BOOLEAN done = FALSE;
    uint64_t before = machine.nowNs();
    Trace trace = Traced([&] { done = ChipReset(&adapter->Hw); });
    EXPECT_TRUE(done);
    // One poll, one stall of 20 us after it.
    EXPECT_EQ(machine.nowNs() - before, 20'000u);
    // After the reset write and its one poll come two read and write pairs on port 0x37, one for
    // each enable bit to be cleared, and then the interrupt mask at 0x3C is set to zero.
    Trace expected = {portWrite(0x37, 1, 0x10), portRead(0x37, 1, 0x00), portRead(0x37, 1, 0x00),
                      portWrite(0x37, 1, 0x00), portRead(0x37, 1, 0x00), portWrite(0x37, 1, 0x00),
                      portWrite(0x3C, 2, 0x0000)};
    EXPECT_EQ(trace, expected);
}

TEST_F(ChipResetTest, ResetThatNeverEndsGivesUpAfterAThousandPolls) {
    Prepare(gbe8::test::DefaultController());
    controller->controls().setResetNeverCompletes(true);
    // Starts as TRUE so that the FALSE checked below can only have come from ChipReset.
    BOOLEAN done = TRUE;
    uint64_t before = machine.nowNs();
    Trace trace = Traced([&] { done = ChipReset(&adapter->Hw); });
    EXPECT_FALSE(done);
    EXPECT_EQ(machine.nowNs() - before, 1000u * 20'000u);
    // One reset write plus 1000 polls. The exact count also shows that a failed reset returns at
    // once, without the command and interrupt mask writes that follow a successful one.
    ASSERT_EQ(trace.size(), 1001u);
    EXPECT_EQ(trace.front(), portWrite(0x37, 1, 0x10));
    for (size_t i = 1; i < trace.size(); i++) {
        EXPECT_EQ(trace[i], portRead(0x37, 1, 0x10)) << "access " << i;
    }
}

TEST_F(ChipResetTest, BugCheckResetTakesNoLockAboveDispatch) {
    Prepare(gbe8::test::DefaultController());
    emu::HostCall call(machine);
    KIRQL old = machine.raiseIrql(HIGH_LEVEL);
    EXPECT_TRUE(ChipResetAtBugCheck(&adapter->Hw));  // a lock taken here would be a verifier violation
    machine.lowerIrql(old);
    // Zero means the reset bit 0x10 has cleared and neither enable bit is left set.
    EXPECT_EQ(controller->peek8(0x37), 0);
}

TEST_F(ChipResetTest, OrdinaryUpdatesAboveDispatchAreNotMadeUnlocked) {
    Prepare(gbe8::test::DefaultController());
    {
        emu::HostCall call(machine);
        KIRQL old = machine.raiseIrql(HIGH_LEVEL);
        SetChipCommandBits(&adapter->Hw, kChipCommandTxEnable);
        machine.lowerIrql(old);
    }
    // The update takes its lock whatever the IRQL, so the verifier sees the misuse.
    EXPECT_FALSE(takeViolations().empty());
}

// ---- Start ------------------------------------------------------------------------------

struct StartCase {
    VariantCase variant;
    // What port 0x53 reads. Version 5 chooses its steps by it; the other variants run with 0.
    uint8_t config2;
    Trace steps;  // the variant's own steps, between the C+ update and IntrMitigate
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing parameter.
// The cast to int is needed because a uint8_t would be printed as a character.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.variant.name << " Config2 0x" << std::hex << int(c.config2);
}

// These registers start with bits both inside and outside the driver's masks, so a wrong mask
// changes the expected trace. For example, 0x0117 must become 0x0007, and 0x5ABC must become
// 0x5000.
constexpr uint16_t kPciCommand = 0x0117;
constexpr uint8_t kPciByte79 = 0xA5;
constexpr uint16_t kCPlus = 0x0021;
constexpr uint16_t kMultiIntr = 0x5ABC;
constexpr uint32_t kRxConfig = 0x12345678;

const Trace kLatency = {configWrite(0x0D, 1, 0x40)};

// Gives one case per variant, except version 5, which gets two because its path depends on
// Config2. A variant not named in the switch is expected to have no steps of its own.
std::vector<StartCase> StartCases() {
    std::vector<StartCase> cases;
    for (const VariantCase& v : kVariants) {
        switch (v.macVersion) {
        case 1: cases.push_back({v, 0, kLatency}); break;
        case 2: cases.push_back({v, 0, {portWrite(0x82, 1, 0x01), configWrite(0x0D, 1, 0x40)}}); break;
        case 5:
            cases.push_back({v, 0x00, {portRead(0x53, 1, 0x00), configRead(0x04, 2, kPciCommand),
                                       configWrite(0x04, 2, 0x0007)}});
            // A nonzero Config2 adds exactly one write, to port 0x7C, ahead of the same PCI
            // command update.
            cases.push_back({v, 0x02, {portRead(0x53, 1, 0x02), portWrite(0x7C, 4, 0x0007FFFF),
                                       configRead(0x04, 2, kPciCommand), configWrite(0x04, 2, 0x0007)}});
            break;
        // The two word writes overlap at byte 0x69. In this order the bytes from 0x68 end as 00,
        // 08, 00; swapped, the second write would clear the 0x08 again.
        case 13: cases.push_back({v, 0, {configWrite(0x68, 2, 0x0000), configWrite(0x69, 2, 0x0008)}}); break;
        case 16:
            // Byte 0x79 is a read-modify-write: 0xA5 & 0xDF gives 0x85, and | 0x50 gives 0xD5.
            cases.push_back({v, 0, {portWrite(0x64, 4, 0x27000000), portWrite(0x68, 4, 0x8000870C),
                                    portWrite(0xD1, 1, 0x38), portWrite(0xD1, 1, 0x20),
                                    configRead(0x79, 1, kPciByte79), configWrite(0x79, 1, (kPciByte79 & 0xDF) | 0x50),
                                    portWrite(0x54, 1, 0xFE), portWrite(0x52, 1, 0xDF)}});
            break;
        default: cases.push_back({v, 0, {}}); break;
        }
    }
    return cases;
}

class StartChipTest : public ChipTest, public ::testing::WithParamInterface<StartCase> {
protected:
    // Leaves the controller with known register contents and the chip identified. Identification
    // happens here, outside the traced call, because StartChip depends on the version it stores
    // and its port accesses must not appear in the start trace.
    void PrepareVariant(const StartCase& c) {
        sim::ControllerConfig config = gbe8::test::DefaultController();
        config.txConfigVersion = c.variant.txConfig;
        config.config2 = c.config2;
        config.pciCommand = kPciCommand;
        config.cplusCommand = kCPlus;
        config.multiIntr = kMultiIntr;
        config.rxConfig = kRxConfig;
        Prepare(config);
        uint8_t byte = kPciByte79;
        controller->configWrite(0x79, &byte, 1);
        emu::HostCall call(machine);
        IdentifyChip(&adapter->Hw);
    }
};

TEST_P(StartChipTest, WritesTheRunningConfigurationInOrder) {
    const StartCase& c = GetParam();
    PrepareVariant(c);
    uint32_t macVersion = c.variant.macVersion;
    // Versions 2 and 3 get one more bit, so 0x0021 becomes 0x4029 for them and 0x0029 for the
    // rest.
    uint16_t cplus = kCPlus | ((macVersion == 2 || macVersion == 3) ? 0x4008 : 0x0008);
    // Port 0xE0 is updated twice: the first pair writes the value back unchanged, the second adds
    // the bits.
    Trace expected = {portWrite(0x50, 1, 0xC0), portRead(0xE0, 2, kCPlus), portWrite(0xE0, 2, kCPlus),
                      portRead(0xE0, 2, kCPlus), portWrite(0xE0, 2, cplus)};
    Append(expected, c.steps);
    // The two enable bits go on one at a time, 0x04 and then 0x0C, before the receive
    // configuration is written. That one keeps only the masked bits: 0x12345678 & 0xFF7E1880 is
    // 0x12341000, and | 0xE70E gives 0x1234F70E.
    Append(expected, {portWrite(0xE2, 2, 0), portRead(0x37, 1, 0x00), portWrite(0x37, 1, 0x04),
                      portRead(0x37, 1, 0x04), portWrite(0x37, 1, 0x0C), portWrite(0xEC, 1, 0x3F),
                      portWrite(0xDA, 2, 0x0640), portWrite(0x40, 4, 0x03000700), portWrite(0x4C, 4, 0),
                      portRead(0x44, 4, kRxConfig), portWrite(0x44, 4, (kRxConfig & 0xFF7E1880) | 0xE70E),
                      // HwPacketFilter is still 0: both hash registers open on every variant.
                      portWrite(0x08, 4, 0xFFFFFFFF), portWrite(0x0C, 4, 0xFFFFFFFF),
                      portRead(0x5C, 2, kMultiIntr), portWrite(0x5C, 2, kMultiIntr & 0xF000),
                      portWrite(0x50, 1, 0x00)});
    uint64_t before = machine.nowNs();
    Trace trace = Traced([&] { StartChip(&adapter->Hw, StationAddressOverride(adapter)); });
    EXPECT_EQ(trace, expected);
    // The whole start may stall for 10 us of simulated time, no more and no less.
    EXPECT_EQ(machine.nowNs() - before, 10'000u);
    EXPECT_EQ(controller->peek8(0x37), 0x0C);
    // The controller keeps the further write of variant 5 where the driver puts it.
    EXPECT_EQ(controller->peek32(0x7C), c.config2 != 0 ? 0x0007FFFFu : 0u);
}

// Version 5 appears twice, and GoogleTest needs unique names, hence the suffix for a nonzero
// Config2.
INSTANTIATE_TEST_SUITE_P(Variants, StartChipTest, ::testing::ValuesIn(StartCases()), [](const auto& info) {
    return std::string(info.param.variant.name) + (info.param.config2 ? "_fast_bus" : "");
});

// A separate suite with the same fixture, so that its shorter parameter list does not also run the
// StartChipTest cases.
class ShortConfigReadTest : public StartChipTest {};

// When a configuration read fails, the driver has no valid old value to modify, so it must skip
// the write instead of storing bits made from an unfilled buffer.
TEST_P(ShortConfigReadTest, IsNotWrittenBack) {
    PrepareVariant(GetParam());
    controller->controls().setConfigReadLimit(0);  // every configuration read now transfers nothing
    Trace trace =
        Traced([&] { StartChip(&adapter->Hw, StationAddressOverride(adapter)); }, {sim::TraceKind::ConfigWrite});
    // The streamed front() is evaluated only when the check fails, which is when the trace has an
    // element.
    EXPECT_TRUE(trace.empty()) << trace.front();
    EXPECT_EQ(controller->configWord(0x04), kPciCommand);
    EXPECT_EQ(controller->configByte(0x79), kPciByte79);
}

// Only versions 5 and 16 read configuration space before writing it; the others write fixed
// values, which this test would reject. The steps stay empty because the test does not use them.
INSTANTIATE_TEST_SUITE_P(ReadModifyWriteVariants, ShortConfigReadTest,
                         ::testing::Values(StartCase{{5, 0x18000000, "v5"}, 0, {}},
                                           StartCase{{16, 0x3C000000, "v16"}, 0, {}}),
                         [](const auto& info) { return std::string(info.param.variant.name); });

// ---- Station address --------------------------------------------------------------------

class StationAddressTest : public ChipTest {};

TEST_F(StationAddressTest, AnAcceptedOverrideReachesTheAddressFilter) {
    const std::vector<uint8_t> override = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    Plug(gbe8::test::DefaultController());
    // Set before start-up, since the adapter is expected to have taken the override by the time
    // StartUpTo returns.
    binding().setNetworkAddress(override);
    ASSERT_EQ(StartUpTo(gbe8::test::Step::RxResources), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(adapter->AddressOverridden);
    {
        emu::HostCall call(machine);
        // The receive ring is handed over before StartChip enables the receiver, so the frames
        // sent below have somewhere to go.
        HwCommand(&adapter->Hw, HwCmdSetRxRing);
        IdentifyChip(&adapter->Hw);
        StartChip(&adapter->Hw, StationAddressOverride(adapter));
    }
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(controller->peek8(i), override[i]) << "byte " << i;
    }

    sim::LinkPartner far;
    sim::Cable cable(controller->port(), far.port());
    machine.advanceMs(5);
    // Six destination bytes, six source bytes and a two-byte type make a 14-byte header. Padding
    // to 60 gives the shortest legal Ethernet frame, not counting its checksum.
    auto frameTo = [](std::vector<uint8_t> destination) {
        destination.insert(destination.end(), {0x02, 0, 0, 0, 0, 9, 0x08, 0x00});
        destination.resize(60, 0x5A);
        return destination;
    };
    ASSERT_TRUE(far.inject(frameTo(override)));
    EXPECT_EQ(controller->stats().framesReceived, 1u);
    // Injection succeeds for a filtered frame too, so only the counters tell: received stays at 1
    // and filtered rises to 1.
    ASSERT_TRUE(far.inject(frameTo({0x00, 0x11, 0x22, 0x33, 0x44, 0x55})));  // the permanent address
    EXPECT_EQ(controller->stats().framesReceived, 1u);
    EXPECT_EQ(controller->stats().rxFiltered, 1u);
}

TEST_F(StationAddressTest, WithoutAnOverrideTheAddressIsNotWritten) {
    Prepare(gbe8::test::DefaultController());
    emu::HostCall call(machine);
    IdentifyChip(&adapter->Hw);
    Trace trace = Traced([&] { StartChip(&adapter->Hw, StationAddressOverride(adapter)); });
    for (const TraceEvent& e : trace) {
        // The station address occupies ports 0 to 5, so no write may start there.
        EXPECT_FALSE(e.kind == sim::TraceKind::PortWrite && e.at < 6) << e;
    }
}

}  // namespace
