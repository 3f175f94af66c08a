// Which controller variant an adapter is.
#include "hw/hw.h"

ULONG MacVersionFromTxConfig(ULONG txConfig) {
    ULONG bits = txConfig & kTxConfigVersionMask;
    ULONG variants = 0;
    const ChipFamilyRow* family = ChipFamily(&variants);
    for (ULONG row = 0; row < variants; row++) {
        if (family[row].TxConfigBits == bits) {
            return family[row].MacVersion;
        }
    }
    // Unknown bits, a device that reads all ones included, run as the first model.
    return family[0].MacVersion;
}

void IdentifyChip(ChipHw* hw) {
    PVOID io = hw->IoBase;
    hw->Chip.MacVersion = MacVersionFromTxConfig(RegRead32(io, kRegTxConfig));

    // Highest matching row; the end row has version 0 and never matches.
    hw->Chip.TableIndex = 0;
    for (LONG row = (LONG)kChipTableRows - 1; row >= 0; row--) {
        if ((UCHAR)ChipTable[row].MacVersion == hw->Chip.MacVersion) {
            hw->Chip.TableIndex = (ULONG)row;
            break;
        }
    }

    RegWrite8(io, kRegConfigLock, kConfigLockUnlock);
    RegWrite8(io, kRegConfig1, (UCHAR)(RegRead8(io, kRegConfig1) | kConfig1Identified));
    RegWrite8(io, kRegConfig5, (UCHAR)(RegRead8(io, kRegConfig5) & kConfig5Keep));
    RegWrite8(io, kRegConfigLock, kConfigLockLock);
}
