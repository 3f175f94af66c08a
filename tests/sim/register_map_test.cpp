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

struct SameFact {
    const char* name;
    std::uint32_t simulator;  // sim/registers.h
    std::uint32_t driver;     // hw/regs.h
};

void PrintTo(const SameFact& f, std::ostream* os) {
    *os << f.name;
}

// The driver's names on the right.
constexpr SameFact kMap[] = {
    {"WindowSize", sim::reg::kWindowSize, HW_IO_WINDOW_SIZE},
    {"MacAddr", sim::reg::kMacAddr, RegMacAddr},
    {"Mar0", sim::reg::kMar0, RegMar0},
    {"Mar4", sim::reg::kMar4, RegMar4},
    {"TallyAddrLow", sim::reg::kTallyAddrLow, RegTallyAddrLow},
    {"TallyAddrHigh", sim::reg::kTallyAddrHigh, RegTallyAddrHigh},
    {"TxRingAddrLow", sim::reg::kTxRingAddrLow, RegTxRingAddrLow},
    {"TxRingAddrHigh", sim::reg::kTxRingAddrHigh, RegTxRingAddrHigh},
    {"ChipCommand", sim::reg::kChipCommand, RegChipCommand},
    {"TxPoll", sim::reg::kTxPoll, RegTxPoll},
    {"IntrMask", sim::reg::kIntrMask, RegIntrMask},
    {"IntrStatus", sim::reg::kIntrStatus, RegIntrStatus},
    {"TxConfig", sim::reg::kTxConfig, RegTxConfig},
    {"RxConfig", sim::reg::kRxConfig, RegRxConfig},
    {"RxMissed", sim::reg::kRxMissed, RegRxMissed},
    {"ConfigLock", sim::reg::kConfigLock, RegConfigLock},
    {"Config1", sim::reg::kConfig1, RegConfig1},
    {"Config2", sim::reg::kConfig2, RegConfig2},
    {"Config3", sim::reg::kConfig3, RegConfig3},
    {"Config5", sim::reg::kConfig5, RegConfig5},
    {"MultiIntr", sim::reg::kMultiIntr, RegMultiIntr},
    {"PhyAccess", sim::reg::kPhyAccess, RegPhyAccess},
    {"Setup64", sim::reg::kStartup64, RegChipSetup64},
    {"Setup68", sim::reg::kStartup68, RegChipSetup68},
    {"PhyStatus", sim::reg::kPhyStatus, RegPhyStatus},
    {"Setup7C", sim::reg::kStartup7C, RegChipSetup7C},
    {"Setup82", sim::reg::kStartup82, RegChipSetup82},
    {"SetupD1", sim::reg::kStartupD1, RegChipSetupD1},
    {"RxMaxSize", sim::reg::kRxMaxSize, RegRxMaxSize},
    {"CPlusCommand", sim::reg::kCPlusCommand, RegCPlusCommand},
    {"IntrMitigate", sim::reg::kIntrMitigate, RegIntrMitigate},
    {"RxRingAddrLow", sim::reg::kRxRingAddrLow, RegRxRingAddrLow},
    {"RxRingAddrHigh", sim::reg::kRxRingAddrHigh, RegRxRingAddrHigh},
    {"EarlyTxThreshold", sim::reg::kEarlyTxThreshold, RegEarlyTxThreshold},

    {"CommandReset", sim::reg::kCmdReset, CHIP_COMMAND_RESET},
    {"CommandRxEnable", sim::reg::kCmdRxEnable, CHIP_COMMAND_RX_ENABLE},
    {"CommandTxEnable", sim::reg::kCmdTxEnable, CHIP_COMMAND_TX_ENABLE},
    {"TxPollNormal", sim::reg::kTxPollNormal, TX_POLL_NORMAL_PRIORITY},
    {"TallyDumpCommand", sim::reg::kTallyDumpCommand, TALLY_DUMP_START},
    {"ConfigUnlock", sim::reg::kConfigUnlock, CONFIG_LOCK_UNLOCK},
    {"TxConfigVersionMask", sim::reg::kTxConfigVersionMask, TX_CONFIG_VERSION_MASK},
    {"PhyFlag", sim::reg::kPhyFlag, PHY_ACCESS_FLAG},
    {"PhyRegShift", sim::reg::kPhyRegShift, PHY_ACCESS_REG_SHIFT},
    {"PhyRegMask", sim::reg::kPhyRegMask, PHY_ACCESS_REG_MASK},
    {"PhyDataMask", sim::reg::kPhyDataMask, PHY_ACCESS_DATA_MASK},
    {"PhyFullDuplex", sim::reg::kPhyFullDuplex, PHY_STATUS_FULL_DUPLEX},
    {"PhyLinkUp", sim::reg::kPhyLinkUp, PHY_STATUS_LINK_UP},
    {"Phy10", sim::reg::kPhy10, PHY_STATUS_10MBPS},
    {"Phy100", sim::reg::kPhy100, PHY_STATUS_100MBPS},
    {"Phy1000", sim::reg::kPhy1000, PHY_STATUS_1000MBPS},
    {"IntRxOk", sim::reg::kIntRxOk, INTR_RX_OK},
    {"IntRxError", sim::reg::kIntRxError, INTR_RX_ERROR},
    {"IntTxOk", sim::reg::kIntTxOk, INTR_TX_OK},
    {"IntTxError", sim::reg::kIntTxError, INTR_TX_ERROR},
    {"IntLinkChange", sim::reg::kIntLinkChange, INTR_LINK_CHANGE},
    {"IntRxOverflow", sim::reg::kIntRxOverflow, INTR_RX_OVERFLOW},

    {"DescriptorSize", sim::desc::kSize, sizeof(HwDescriptor)},
    {"DescOwn", sim::desc::kOwn, DESC_OWN},
    {"DescEor", sim::desc::kEor, DESC_EOR},
    {"DescFirst", sim::desc::kFirst, DESC_FS},
    {"DescLast", sim::desc::kLast, DESC_LS},
    {"DescRxErrorSummary", sim::desc::kRxErrorSummary, DESC_RX_ERROR},
    {"DescTxLengthMask", sim::desc::kTxLengthMask, DESC_TX_LENGTH_MASK},
    {"DescRxLengthMask", sim::desc::kRxLengthMask, DESC_RX_LENGTH_MASK},
};

class RegisterMapTest : public testing::TestWithParam<SameFact> {};

TEST_P(RegisterMapTest, SimulatorAndDriverAgree) {
    EXPECT_EQ(GetParam().simulator, GetParam().driver) << GetParam().name << ": sim/registers.h and hw/regs.h disagree";
}

INSTANTIATE_TEST_SUITE_P(Map, RegisterMapTest, testing::ValuesIn(kMap),
                         [](const testing::TestParamInfo<SameFact>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
