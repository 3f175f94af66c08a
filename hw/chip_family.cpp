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
    {"GE-1", 1, TX_CONFIG_VERSION_1, 0x8169, RX_CONFIG_KEEP_MASK, kNoPhySettings, StartVariant1, kChipGigabit},
    {"GE-1S", 2, TX_CONFIG_VERSION_2, 0x8169, RX_CONFIG_KEEP_MASK, Phy(PhySettingsV2), StartVariant2,
     kChipGigabit | kChipCPlusExtra},
    {"GE-1S", 3, TX_CONFIG_VERSION_3, 0x8169, RX_CONFIG_KEEP_MASK, Phy(PhySettingsV2), NULL,
     kChipGigabit | kChipCPlusExtra},
    {"GE-1SB", 4, TX_CONFIG_VERSION_4, 0x8169, RX_CONFIG_KEEP_MASK, Phy(PhySettingsV4), NULL, kChipGigabit},
    {"GE-1SC", 5, TX_CONFIG_VERSION_5, 0x8169, RX_CONFIG_KEEP_MASK, kNoPhySettings, StartVariant5, kChipGigabit},
    {"GE-2B", 11, TX_CONFIG_VERSION_11, 0x8168, RX_CONFIG_KEEP_MASK, kNoPhySettings, NULL,
     kChipGigabit | kChipHashAlwaysOpen},
    {"GE-2B", 12, TX_CONFIG_VERSION_12, 0x8168, RX_CONFIG_KEEP_MASK, Phy(PhySettingsV12), NULL,
     kChipGigabit | kChipHashAlwaysOpen},
    {"FE-1E", 13, TX_CONFIG_VERSION_13, 0x8101, RX_CONFIG_KEEP_MASK, kNoPhySettings, StartVariant13,
     kChipHashAlwaysOpen},
    {"FE-0E", 14, TX_CONFIG_VERSION_14, 0x8100, RX_CONFIG_KEEP_MASK, kNoPhySettings, NULL, kChipHashAlwaysOpen},
    {"FE-0E", 15, TX_CONFIG_VERSION_15, 0x8101, RX_CONFIG_KEEP_MASK, kNoPhySettings, NULL, kChipHashAlwaysOpen},
    {"GE-2C", 16, TX_CONFIG_VERSION_16, 0x8111, RX_CONFIG_KEEP_MASK, Phy(PhySettingsV16), StartVariant16, kChipGigabit},
    // The end row: no variant has MacVersion 0, so it never matches.
    {NULL, 0, 0, 0, 0, kNoPhySettings, NULL, 0},
};

const ULONG kChipTableRows = ArrayCount(ChipTable);

const ChipFamilyRow* ChipFamily(ULONG* count) {
    *count = kChipTableRows - 1;
    return ChipTable;
}
