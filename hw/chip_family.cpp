// The controller family: one row per variant. A new variant is a new row
// here (with its start-up step and PHY settings, when it has them).
#include "hw/hw.h"
#include "hw/variant_start.h"

namespace {

template <ULONG N>
constexpr PhySettings Phy(const PhyWrite (&writes)[N]) {
    return {writes, N};
}
constexpr PhySettings kNoPhySettings = {NULL, 0};

}  // namespace

const ChipFamilyRow ChipTable[] = {
    // Name, MacVersion, TxConfigBits, DeviceId, RxConfigMask, Phy, StartVariant, Features
    {"GE-1", 1, kTxConfigVersion1, 0x8169, kRxConfigKeepMask, kNoPhySettings, StartVariant1, kChipGigabit},
    {"GE-1S", 2, kTxConfigVersion2, 0x8169, kRxConfigKeepMask, Phy(kPhySettingsV2), StartVariant2,
     kChipGigabit | kChipCPlusExtra},
    {"GE-1S", 3, kTxConfigVersion3, 0x8169, kRxConfigKeepMask, Phy(kPhySettingsV2), NULL,
     kChipGigabit | kChipCPlusExtra},
    {"GE-1SB", 4, kTxConfigVersion4, 0x8169, kRxConfigKeepMask, Phy(kPhySettingsV4), NULL, kChipGigabit},
    {"GE-1SC", 5, kTxConfigVersion5, 0x8169, kRxConfigKeepMask, kNoPhySettings, StartVariant5, kChipGigabit},
    {"GE-2B", 11, kTxConfigVersion11, 0x8168, kRxConfigKeepMask, kNoPhySettings, NULL,
     kChipGigabit | kChipHashAlwaysOpen},
    {"GE-2B", 12, kTxConfigVersion12, 0x8168, kRxConfigKeepMask, Phy(kPhySettingsV12), NULL,
     kChipGigabit | kChipHashAlwaysOpen},
    {"FE-1E", 13, kTxConfigVersion13, 0x8101, kRxConfigKeepMask, kNoPhySettings, StartVariant13,
     kChipHashAlwaysOpen},
    {"FE-0E", 14, kTxConfigVersion14, 0x8100, kRxConfigKeepMask, kNoPhySettings, NULL, kChipHashAlwaysOpen},
    {"FE-0E", 15, kTxConfigVersion15, 0x8101, kRxConfigKeepMask, kNoPhySettings, NULL, kChipHashAlwaysOpen},
    {"GE-2C", 16, kTxConfigVersion16, 0x8111, kRxConfigKeepMask, Phy(kPhySettingsV16), StartVariant16, kChipGigabit},
    // The end row: no variant has MacVersion 0, so it never matches.
    {NULL, 0, 0, 0, 0, kNoPhySettings, NULL, 0},
};

const ULONG kChipTableRows = ArrayCount(ChipTable);

const ChipFamilyRow* ChipFamily(ULONG* count) {
    *count = kChipTableRows - 1;
    return ChipTable;
}
