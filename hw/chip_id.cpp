// Which controller variant an adapter is.
#include "driver/adapter.h"
#include "hw/hw.h"

const ChipTableEntry ChipTable[CHIP_TABLE_ROWS] = {
    {"GE-1", 1, RX_CONFIG_KEEP_MASK},   {"GE-1S", 2, RX_CONFIG_KEEP_MASK},  {"GE-1S", 3, RX_CONFIG_KEEP_MASK},
    {"GE-1SB", 4, RX_CONFIG_KEEP_MASK}, {"GE-1SC", 5, RX_CONFIG_KEEP_MASK}, {"GE-2B", 11, RX_CONFIG_KEEP_MASK},
    {"GE-2B", 12, RX_CONFIG_KEEP_MASK}, {"FE-1E", 13, RX_CONFIG_KEEP_MASK}, {"FE-0E", 14, RX_CONFIG_KEEP_MASK},
    {"FE-0E", 15, RX_CONFIG_KEEP_MASK}, {"GE-2C", 16, RX_CONFIG_KEEP_MASK}, {NULL, 0, 0},
};

namespace {

struct VersionBits {
    ULONG Bits;
    ULONG MacVersion;
};

const VersionBits VersionDecode[] = {
    {TX_CONFIG_VERSION_2, 2},   {TX_CONFIG_VERSION_3, 3},   {TX_CONFIG_VERSION_4, 4},   {TX_CONFIG_VERSION_5, 5},
    {TX_CONFIG_VERSION_11, 11}, {TX_CONFIG_VERSION_12, 12}, {TX_CONFIG_VERSION_13, 13}, {TX_CONFIG_VERSION_14, 14},
    {TX_CONFIG_VERSION_15, 15}, {TX_CONFIG_VERSION_16, 16},
};

}  // namespace

ULONG MacVersionFromTxConfig(ULONG txConfig) {
    ULONG bits = txConfig & TX_CONFIG_VERSION_MASK;
    for (const VersionBits& v : VersionDecode) {
        if (v.Bits == bits) {
            return v.MacVersion;
        }
    }
    // Unknown bits, a device that reads all ones included, run as the first model.
    return 1;
}

void IdentifyChip(Adapter* adapter) {
    PVOID io = adapter->IoBase;
    adapter->Chip.MacVersion = MacVersionFromTxConfig(RegRead32(io, RegTxConfig));

    // Highest matching row; the end row has version 0 and never matches.
    adapter->Chip.TableIndex = 0;
    for (LONG row = CHIP_TABLE_ROWS - 1; row >= 0; row--) {
        if ((UCHAR)ChipTable[row].MacVersion == adapter->Chip.MacVersion) {
            adapter->Chip.TableIndex = (ULONG)row;
            break;
        }
    }

    RegWrite8(io, RegConfigLock, CONFIG_LOCK_UNLOCK);
    RegWrite8(io, RegConfig1, (UCHAR)(RegRead8(io, RegConfig1) | CONFIG1_IDENTIFIED));
    RegWrite8(io, RegConfig5, (UCHAR)(RegRead8(io, RegConfig5) & CONFIG5_KEEP));
    RegWrite8(io, RegConfigLock, CONFIG_LOCK_LOCK);
}
