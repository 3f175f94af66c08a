// The PHY as the PHY itself saw it: register cycles with their page, the
// time-outs of the access register, auto-negotiation and the PHY reset.
#include <gtest/gtest.h>

#include "driver/driver.h"
#include "hw/hw.h"
#include "tests/support/chip_test.h"

namespace {

using gbe8::test::ChipTest;
using gbe8::test::kVariants;
using gbe8::test::VariantCase;
using sim::TraceEvent;
using sim::TraceKind;
using namespace sim::trace;
using Trace = std::vector<TraceEvent>;

// Accesses made while the PHY is busy are included, so a driver that did not wait for the previous
// cycle would fail the exact comparisons.
const std::initializer_list<TraceKind> kAtPhy = {TraceKind::PhyRead, TraceKind::PhyWrite,
                                                 TraceKind::PhyAccessWhileBusy};

// The writes of a table as they reach the PHY: each under the page selected
// when it arrives (a page write is filed under the page it leaves).
Trace AtThePhy(std::initializer_list<std::pair<unsigned, uint16_t>> writes) {
    Trace out;
    uint16_t page = 0;
    for (auto [reg, value] : writes) {
        // The write is recorded before the page changes. {31, 0x0001} followed by {6, 0x006E}
        // gives register 31 under page 0, then register 6 under page 1.
        out.push_back(phyWrite(page, reg, value));
        if (reg == 31) {
            page = value;
        }
    }
    return out;
}

Trace ExpectedPhySettings(uint32_t macVersion) {
    switch (macVersion) {
    case 2:
    case 3:
        // The second write of 31 in this table selects the page already in force, so it is
        // expected under page 1. The repeated writes of register 4 are separate cycles, and their
        // order is part of what is compared.
        return AtThePhy({{31, 0x0001}, {6, 0x006E},  {8, 0x0708},  {21, 0x4000}, {24, 0x65C7}, {31, 0x0001},
                         {3, 0x00A1},  {2, 0x0008},  {1, 0x0120},  {0, 0x1000},  {4, 0x0800},  {4, 0x0000},
                         {3, 0xFF41},  {2, 0xDF60},  {1, 0x0140},  {0, 0x0077},  {4, 0x7800},  {4, 0x7000},
                         {3, 0x802F},  {2, 0x4F02},  {1, 0x0409},  {0, 0xF0F9},  {4, 0x9800},  {4, 0x9000},
                         {3, 0xDF01},  {2, 0xDF20},  {1, 0xFF95},  {0, 0xBA00},  {4, 0xA800},  {4, 0xA000},
                         {3, 0xFF41},  {2, 0xDF20},  {1, 0x0140},  {0, 0x00BB},  {4, 0xB800},  {4, 0xB000},
                         {3, 0xDF41},  {2, 0xDC60},  {1, 0x6340},  {0, 0x007D},  {4, 0xD800},  {4, 0xD000},
                         {3, 0xDF01},  {2, 0xDF20},  {1, 0x100A},  {0, 0xA0FF},  {4, 0xF800},  {4, 0xF000},
                         {31, 0x0000}, {11, 0x0000}, {0, 0x9200}});
    case 4:
        return AtThePhy({{31, 0x0002}, {1, 0x90D0}, {31, 0x0000}});
    case 12:
        return AtThePhy({{31, 0x0001}, {16, 0xF41B}, {31, 0x0000}});
    case 16:
        return AtThePhy({{31, 0x0002}, {0, 0x88D4}, {1, 0x82B1}, {3, 0x7002}, {8, 0x9E30}, {9, 0x01F0},
                         {10, 0x5500}, {31, 0x0003}, {18, 0xC096}, {22, 0x000A}, {31, 0x0000}});
    // For the remaining variants the expected trace is empty, so ConfigurePhy must make no access
    // at all.
    default:
        return {};
    }
}

class ConfigurePhyTest : public ChipTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(ConfigurePhyTest, LoadsTheVariantTableAsItReachesThePhy) {
    sim::ControllerConfig config = gbe8::test::DefaultController();
    config.txConfigVersion = GetParam().txConfig;
    config.timings.phyAccessNs = 0;  // each cycle completes inside its PhyAccess write
    Prepare(config);
    {
        // The chip is identified before tracing starts, so ConfigurePhy has a variant to choose
        // its table by and the identification accesses stay out of the comparison.
        emu::HostCall call(machine);
        IdentifyChip(&adapter->Hw);
    }
    // Each write: the PhyAccess word, the cycle arriving at the PHY, and the
    // one poll that finds the flag cleared.
    Trace expected;
    for (const TraceEvent& atPhy : ExpectedPhySettings(GetParam().macVersion)) {
        // The register number sits above the 16 data bits and bit 31 marks a write. Register 16
        // with 0xF41B goes out as 0x8010F41B and reads back as 0x0010F41B once the cycle is done.
        uint32_t word = uint32_t(atPhy.at) << 16 | atPhy.value;
        expected.push_back(portWrite(0x60, 4, 0x80000000u | word));
        expected.push_back(atPhy);
        expected.push_back(portRead(0x60, 4, word));
    }
    EXPECT_EQ(Traced([&] { ConfigurePhy(&adapter->Hw); }), expected);
}

INSTANTIATE_TEST_SUITE_P(Variants, ConfigurePhyTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

class MdioTest : public ChipTest {
protected:
    void SetUp() override {
        ChipTest::SetUp();
        Prepare(0x3C000000);
    }
};

TEST_F(MdioTest, ReadAndWriteTimeOutsWhenThePhyNeverAnswers) {
    controller->controls().setPhyNeverAnswers(true);
    ULONG value = 0;
    uint64_t start = machine.nowNs();
    Trace read = Traced([&] { value = MdioRead(adapter->Hw.IoBase, 4); });
    // A register value fits in 16 bits, so all 32 bits set cannot be mistaken for an answer.
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // The driver polls 100 times at 100,000 ns each, so giving up takes 10 ms of machine time.
    EXPECT_EQ(machine.nowNs() - start, 100u * 100'000u);
    // One write of the command and 100 polls. The command is register 4 shifted left by 16, with
    // bit 31 clear because this is a read.
    ASSERT_EQ(read.size(), 101u);
    EXPECT_EQ(read[0], portWrite(0x60, 4, 0x00040000));
    EXPECT_EQ(sim::trace::only(read, {TraceKind::PortRead}).size(), 100u);

    start = machine.nowNs();
    Trace write = Traced([&] { MdioWrite(adapter->Hw.IoBase, 4, 0x01E1); });
    EXPECT_EQ(machine.nowNs() - start, 100u * 100'000u);
    // Only port accesses are counted here: again one command and 100 polls. The check on PhyWrite
    // below shows that the value never arrived at the PHY.
    Trace ports = sim::trace::only(write, {TraceKind::PortRead, TraceKind::PortWrite});
    ASSERT_EQ(ports.size(), 101u);
    EXPECT_EQ(ports[0], portWrite(0x60, 4, 0x800401E1));
    EXPECT_TRUE(sim::trace::only(write, {TraceKind::PhyWrite}).empty());
}

TEST_F(MdioTest, RegisterAndDataAreCutToTheirFields) {
    // Both arguments are too wide: 36 is cut to five bits and gives 4, and 0x1ABCD is cut to
    // 0xABCD. Uncut, bit 16 of the data would run into the register field and turn register 4 into
    // 5.
    Trace trace = Traced([&] { MdioWrite(adapter->Hw.IoBase, 36, 0x1ABCD); });
    EXPECT_EQ(trace.front(), portWrite(0x60, 4, 0x8004ABCD));
    EXPECT_EQ(sim::trace::only(trace, kAtPhy), (Trace{phyWrite(0, 4, 0xABCD)}));
    emu::HostCall call(machine);
    // The read cuts its register number in the same way, so 36 reaches register 4 again.
    EXPECT_EQ(MdioRead(adapter->Hw.IoBase, 36), 0xABCDu);
}

TEST_F(MdioTest, ReadReturnsTheValueOfTheReadAfterTheFlag) {
    {
        emu::HostCall call(machine);
        MdioWrite(adapter->Hw.IoBase, 4, 0x0DE1);
    }
    ULONG value = 0;
    Trace trace = Traced([&] { value = MdioRead(adapter->Hw.IoBase, 4); }, {TraceKind::PortRead, TraceKind::PortWrite});
    // For a read the flag works the other way round from a write: bit 31 comes up when the data is
    // ready. The result is the low half of the word, 0x0DE1 out of 0x80040DE1.
    EXPECT_EQ(value, 0x0DE1u);
    // The last two reads: the one that saw the flag and the one whose value is used.
    ASSERT_GE(trace.size(), 3u);
    // The number of earlier polls depends on the PHY's timing, so the trace is checked from its
    // end.
    EXPECT_EQ(trace[trace.size() - 2], portRead(0x60, 4, 0x80040DE1));
    EXPECT_EQ(trace.back(), portRead(0x60, 4, 0x80040DE1));
}

// ---- Auto-negotiation ------------------------------------------------------------------------

struct SetupCase {
    uint16_t advertise;  // register 4 before
    // The value SetupPhyLink must write back to register 4.
    uint16_t written;
};
// gtest finds this overload by argument lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << "register 4 = 0x" << std::hex << c.advertise;
}

class SetupPhyLinkTest : public MdioTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupPhyLinkTest, AdvertisesEveryModeAndKeepsTheSelector) {
    {
        emu::HostCall call(machine);
        MdioWrite(adapter->Hw.IoBase, 4, GetParam().advertise);
    }
    Trace trace = Traced([&] { SetupPhyLink(&adapter->Hw); }, kAtPhy);
    // Register 0 comes last because 0x1200 enables and restarts auto-negotiation, which uses what
    // registers 4 and 9 advertise at that moment. Register 9 offers 1000 Mb/s in both duplex
    // modes.
    EXPECT_EQ(trace, (Trace{phyRead(0, 4, GetParam().advertise), phyWrite(0, 4, GetParam().written),
                            phyWrite(0, 9, 0x0300), phyWrite(0, 0, 0x1200)}));
}

// The expected value is (advertise & 0x0C1F) | 0x01E0: the selector and the two pause bits
// survive, the four 10 and 100 Mb/s modes are added, and the rest is cleared. So 0xFFFF becomes
// 0x0C1F | 0x01E0 = 0x0DFF.
INSTANTIATE_TEST_SUITE_P(Advertisement, SetupPhyLinkTest,
                         ::testing::Values(SetupCase{0x0001, 0x01E1}, SetupCase{0x0C01, 0x0DE1},
                                           SetupCase{0xFFFF, 0x0DFF}, SetupCase{0x0000, 0x01E0}));

TEST_F(MdioTest, SetupWithATimedOutReadAdvertisesThePlainSelector) {
    // The first word is the read command and the other three are writes. Each of them times out,
    // yet the sequence still runs to its end.
    controller->controls().setPhyNeverAnswers(true);
    Trace trace = Traced([&] { SetupPhyLink(&adapter->Hw); }, {TraceKind::PortWrite});
    // Not 0x0DFF: the ones of a read that timed out are no register value.
    EXPECT_EQ(trace, (Trace{portWrite(0x60, 4, 0x00040000), portWrite(0x60, 4, 0x800401E1),
                            portWrite(0x60, 4, 0x80090300), portWrite(0x60, 4, 0x80001200)}));
}

// The speed keyword never forces anything: every value negotiates every mode.
class SpeedDuplexTest : public ChipTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SpeedDuplexTest, NegotiatesWhateverTheKeywordSays) {
    Plug(gbe8::test::DefaultController());
    // The keyword has to be in place before StartUpTo, which reads it into the adapter. The check
    // on SpeedDuplex below proves that the value arrived, so the equal traces are not due to a
    // lost setting.
    binding().setKeyword("*SpeedDuplex", GetParam());
    ASSERT_EQ(StartUpTo(gbe8::test::Step::RxResources), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter->SpeedDuplex, GetParam());
    sim::LinkPartner far;
    sim::Cable cable(controller->port(), far.port());
    Trace trace = Traced([&] { SetupPhyLink(&adapter->Hw); }, {TraceKind::PhyWrite});
    EXPECT_EQ(trace, (Trace{phyWrite(0, 4, 0x01E1), phyWrite(0, 9, 0x0300), phyWrite(0, 0, 0x1200)}));
    // Negotiation with the partner takes simulated time, so the link is only looked at after the
    // clock has moved on.
    machine.advanceMs(5);
    ASSERT_TRUE(controller->link().has_value());
    EXPECT_EQ(controller->peek8(0x6C), 0x13);  // 1000 Mb/s, full duplex, link
}

INSTANTIATE_TEST_SUITE_P(Keyword, SpeedDuplexTest, ::testing::Values(0u, 1u, 2u, 3u, 4u));

// ---- PHY reset and link state ------------------------------------------------------------------

TEST_F(MdioTest, ResetPhySetsTheBitAndWaitsForIt) {
    Trace trace = Traced([&] { ResetPhy(&adapter->Hw); }, {TraceKind::PhyRead, TraceKind::PhyWrite,
                                                      TraceKind::PhyResetStart, TraceKind::PhyResetEnd});
    // The number of polls between the start of the reset and its end depends on timing, so only
    // the first three events and the last one are fixed.
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], phyRead(0, 0, 0x1140));
    // The reset bit is added to what was read: 0x1140 | 0x8000 = 0x9140.
    EXPECT_EQ(trace[1], phyWrite(0, 0, 0x9140));
    EXPECT_EQ(trace[2], simple(TraceKind::PhyResetStart));
    EXPECT_EQ(trace.back().kind, TraceKind::PhyRead);
    EXPECT_EQ(trace.back().value & 0x8000, 0);
}

TEST_F(MdioTest, ResetPhyWhoseBitNeverClearsGivesUpAfter51Reads) {
    controller->controls().setPhyResetNeverClears(true);
    Trace trace = Traced([&] { ResetPhy(&adapter->Hw); }, {TraceKind::PhyRead});
    // One read fetches the old value for the update, and the other 51 poll the reset bit.
    EXPECT_EQ(trace.size(), 1u + 51u);
}

TEST_F(MdioTest, ResetPhyWithoutAnAnswerWritesTheResetBitAlone) {
    controller->controls().setPhyNeverAnswers(true);
    Trace trace = Traced([&] { ResetPhy(&adapter->Hw); }, {TraceKind::PortWrite});
    // Each PHY read begins with a port write of its command, so the trace holds the first read,
    // the reset write and 51 polls. A timed-out poll returns all ones, in which the reset bit
    // looks set, so the polling runs to its limit.
    ASSERT_EQ(trace.size(), 1u + 1u + 51u);
    EXPECT_EQ(trace[1], portWrite(0x60, 4, 0x80008000));  // not 0x8000FFFF
}

TEST_F(MdioTest, LinkUpStateFollowsTheLinkBitOnly) {
    struct Case {
        uint8_t status;
        // The NDIS media connect state: 1 is connected, 2 is disconnected.
        ULONG state;
    } cases[] = {{0x13, 1}, {0x11, 2}, {0x02, 1}, {0x00, 2}, {0xFD, 2}};
    // Only bit 0x02 decides. 0x02 alone counts as connected, while 0xFD, with every other bit set,
    // does not.
    for (const Case& c : cases) {
        controller->controls().overridePhyStatus(c.status);
        emu::HostCall call(machine);
        EXPECT_EQ(LinkUpState(adapter), c.state) << std::hex << int(c.status);
    }
}

}  // namespace
