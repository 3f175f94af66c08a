// Bringing the controller from reset to its running configuration.
#include "hw/hw.h"

namespace {

// The configuration registers are unlocked around the call.
void WriteStationAddress(ChipHw* hw, const UCHAR* address) {
    for (ULONG i = 0; i < kStationAddressBytes; i++) {
        RegWrite8(hw->IoBase, kRegMacAddr + i, address[i]);
    }
}

}  // namespace

void StartChip(ChipHw* hw, const UCHAR* stationAddress) {
    PVOID io = hw->IoBase;
    const ChipFamilyRow& variant = ChipRow(hw);
    // Everything below runs with the configuration registers unlocked.
    RegWrite8(io, kRegConfigLock, kConfigLockUnlock);

    RegWrite16(io, kRegCPlusCommand, RegRead16(io, kRegCPlusCommand));
    USHORT cplus = ChipHas(hw, kChipCPlusExtra) ? (kCPlusCommandBase | kCPlusCommandExtra) : kCPlusCommandBase;
    RegWrite16(io, kRegCPlusCommand, (USHORT)(RegRead16(io, kRegCPlusCommand) | cplus));

    if (variant.StartVariant != NULL) {
        variant.StartVariant(hw);
    }

    RegWrite16(io, kRegIntrMitigate, 0x0000);
    EnableTransmitter(hw);
    SetChipCommandBits(hw, kChipCommandRxEnable);
    RegWrite8(io, kRegEarlyTxThreshold, kEarlyTxThresholdStart);
    RegWrite16(io, kRegRxMaxSize, kRxMaxSizeStart);
    RegWrite32(io, kRegTxConfig, kTxConfigStart);
    RegWrite32(io, kRegRxMissed, 0);
    // An accepted address override is what NDIS reports as the current
    // address, so the controller's address filter must match it too.
    if (stationAddress != NULL) {
        WriteStationAddress(hw, stationAddress);
    }
    ProgramRxMode(hw);
    RegWrite16(io, kRegMultiIntr, (USHORT)(RegRead16(io, kRegMultiIntr) & kMultiIntrKeepMask));

    RegWrite8(io, kRegConfigLock, kConfigLockLock);
    KeStallExecutionProcessor(kChipStartSettleUs);
}

void RestorePermanentAddress(ChipHw* hw, const UCHAR* permanentAddress) {
    RegWrite8(hw->IoBase, kRegConfigLock, kConfigLockUnlock);
    WriteStationAddress(hw, permanentAddress);
    RegWrite8(hw->IoBase, kRegConfigLock, kConfigLockLock);
}

void BringUpChip(ChipHw* hw, const UCHAR* stationAddress) {
    IdentifyChip(hw);
    StartChip(hw, stationAddress);
    ConfigurePhy(hw);
    SetupPhyLink(hw);
}
