// The simulated controller keeps its own register map (a device model must
// not take the driver's word for where its registers are), so the two maps
// are checked against each other here: every offset and bit both name must
// agree. A register or bit added to one side belongs in this table.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "hw/regs.h"
#include "sim/registers.h"

namespace simtest {
namespace {

// Sets each constant of the simulator's register map beside the driver's constant for the same
// thing and tests every pair for equality. The pairs stand in kMap, which is handed to a
// parameterised suite, so each entry becomes a test case of its own with the entry as its
// parameter. The entry's name labels the case and its failure message. No controller is built and
// the cases share no changing state, so they can run in any order.
struct SameFact {
    // Ends up in the test's name, so it must be unique within kMap and made of letters, digits and
    // underscores; GoogleTest rejects a repeated name or one with a space.
    const char* name;
    // Both sides are held as 32 bits, so offsets, single bits and wide masks fit one table. Brace
    // initialization rejects a constant that does not fit, so nothing is cut off unnoticed.
    std::uint32_t simulator;  // sim/registers.h
    // Takes sizeof(HwDescriptor) too, although that is a std::size_t: it is a constant that fits,
    // so the conversion is allowed.
    std::uint32_t driver;     // hw/regs.h
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SameFact. Without it a parameter would be shown as raw bytes, among them the pointer in name,
// which can differ from run to run.
void PrintTo(const SameFact& f, std::ostream* os) {
    *os << f.name;
}

// The driver's names on the right.
constexpr SameFact kMap[] = {
    {"WindowSize", sim::reg::kWindowSize, kHwIoWindowSize},
    {"MacAddr", sim::reg::kMacAddr, kRegMacAddr},
    {"Mar0", sim::reg::kMar0, kRegMar0},
    {"Mar4", sim::reg::kMar4, kRegMar4},
    {"TallyAddrLow", sim::reg::kTallyAddrLow, kRegTallyAddrLow},
    {"TallyAddrHigh", sim::reg::kTallyAddrHigh, kRegTallyAddrHigh},
    {"TxRingAddrLow", sim::reg::kTxRingAddrLow, kRegTxRingAddrLow},
    {"TxRingAddrHigh", sim::reg::kTxRingAddrHigh, kRegTxRingAddrHigh},
    {"ChipCommand", sim::reg::kChipCommand, kRegChipCommand},
    {"TxPoll", sim::reg::kTxPoll, kRegTxPoll},
    {"IntrMask", sim::reg::kIntrMask, kRegIntrMask},
    {"IntrStatus", sim::reg::kIntrStatus, kRegIntrStatus},
    {"TxConfig", sim::reg::kTxConfig, kRegTxConfig},
    {"RxConfig", sim::reg::kRxConfig, kRegRxConfig},
    {"RxMissed", sim::reg::kRxMissed, kRegRxMissed},
    {"ConfigLock", sim::reg::kConfigLock, kRegConfigLock},
    {"Config1", sim::reg::kConfig1, kRegConfig1},
    {"Config2", sim::reg::kConfig2, kRegConfig2},
    {"Config3", sim::reg::kConfig3, kRegConfig3},
    {"Config5", sim::reg::kConfig5, kRegConfig5},
    {"MultiIntr", sim::reg::kMultiIntr, kRegMultiIntr},
    {"PhyAccess", sim::reg::kPhyAccess, kRegPhyAccess},
    {"Setup64", sim::reg::kStartup64, kRegChipSetup64},
    {"Setup68", sim::reg::kStartup68, kRegChipSetup68},
    {"PhyStatus", sim::reg::kPhyStatus, kRegPhyStatus},
    {"Setup7C", sim::reg::kStartup7C, kRegChipSetup7C},
    {"Setup82", sim::reg::kStartup82, kRegChipSetup82},
    {"SetupD1", sim::reg::kStartupD1, kRegChipSetupD1},
    {"RxMaxSize", sim::reg::kRxMaxSize, kRegRxMaxSize},
    {"CPlusCommand", sim::reg::kCPlusCommand, kRegCPlusCommand},
    {"IntrMitigate", sim::reg::kIntrMitigate, kRegIntrMitigate},
    {"RxRingAddrLow", sim::reg::kRxRingAddrLow, kRegRxRingAddrLow},
    {"RxRingAddrHigh", sim::reg::kRxRingAddrHigh, kRegRxRingAddrHigh},
    {"EarlyTxThreshold", sim::reg::kEarlyTxThreshold, kRegEarlyTxThreshold},

    {"CommandReset", sim::reg::kCmdReset, kChipCommandReset},
    {"CommandRxEnable", sim::reg::kCmdRxEnable, kChipCommandRxEnable},
    {"CommandTxEnable", sim::reg::kCmdTxEnable, kChipCommandTxEnable},
    {"TxPollNormal", sim::reg::kTxPollNormal, kTxPollNormalPriority},
    {"TallyDumpCommand", sim::reg::kTallyDumpCommand, kTallyDumpStart},
    {"ConfigUnlock", sim::reg::kConfigUnlock, kConfigLockUnlock},
    {"TxConfigVersionMask", sim::reg::kTxConfigVersionMask, kTxConfigVersionMask},
    {"PhyFlag", sim::reg::kPhyFlag, kPhyAccessFlag},
    {"PhyRegShift", sim::reg::kPhyRegShift, kPhyAccessRegShift},
    {"PhyRegMask", sim::reg::kPhyRegMask, kPhyAccessRegMask},
    {"PhyDataMask", sim::reg::kPhyDataMask, kPhyAccessDataMask},
    {"PhyFullDuplex", sim::reg::kPhyFullDuplex, kPhyStatusFullDuplex},
    {"PhyLinkUp", sim::reg::kPhyLinkUp, kPhyStatusLinkUp},
    {"Phy10", sim::reg::kPhy10, kPhyStatus10Mbps},
    {"Phy100", sim::reg::kPhy100, kPhyStatus100Mbps},
    {"Phy1000", sim::reg::kPhy1000, kPhyStatus1000Mbps},
    {"IntRxOk", sim::reg::kIntRxOk, kIntrRxOk},
    {"IntRxError", sim::reg::kIntRxError, kIntrRxError},
    {"IntTxOk", sim::reg::kIntTxOk, kIntrTxOk},
    {"IntTxError", sim::reg::kIntTxError, kIntrTxError},
    {"IntLinkChange", sim::reg::kIntLinkChange, kIntrLinkChange},
    {"IntRxOverflow", sim::reg::kIntRxOverflow, kIntrRxOverflow},

    {"DescriptorSize", sim::desc::kSize, sizeof(HwDescriptor)},
    {"DescOwn", sim::desc::kOwn, kDescOwn},
    {"DescEor", sim::desc::kEor, kDescEor},
    {"DescFirst", sim::desc::kFirst, kDescFs},
    {"DescLast", sim::desc::kLast, kDescLs},
    {"DescRxErrorSummary", sim::desc::kRxErrorSummary, kDescRxError},
    {"DescTxLengthMask", sim::desc::kTxLengthMask, kDescTxLengthMask},
    {"DescRxLengthMask", sim::desc::kRxLengthMask, kDescRxLengthMask},
};

// Needs no members, as the parameter arrives through GetParam(), and no simulation fixture, as
// only constants are compared.
class RegisterMapTest : public testing::TestWithParam<SameFact> {};

TEST_P(RegisterMapTest, SimulatorAndDriverAgree) {
    // The name is streamed because the two numbers alone, printed in decimal, would not say which
    // register or bit is meant.
    EXPECT_EQ(GetParam().simulator, GetParam().driver) << GetParam().name << ": sim/registers.h and hw/regs.h disagree";
}

// The lambda replaces the default numbering, so a case is called
// Map/RegisterMapTest.SimulatorAndDriverAgree/TxPoll, for instance, and can be picked by a filter.
// An entry added to kMap becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Map, RegisterMapTest, testing::ValuesIn(kMap),
                         [](const testing::TestParamInfo<SameFact>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
