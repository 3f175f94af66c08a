// Bringing the controller from reset to its running configuration.
#include "hw/hw.h"

namespace {

// The configuration registers are unlocked around the call.
void WriteStationAddress(ChipHw* hw, const UCHAR* address) {
    for (ULONG i = 0; i < kStationAddressBytes; i++) {
        RegWrite8(hw->IoBase, RegMacAddr + i, address[i]);
    }
}

}  // namespace

void StartChip(ChipHw* hw, const UCHAR* stationAddress) {
    PVOID io = hw->IoBase;
    const ChipFamilyRow& variant = ChipRow(hw);
    // Everything below runs with the configuration registers unlocked.
    RegWrite8(io, RegConfigLock, CONFIG_LOCK_UNLOCK);

    RegWrite16(io, RegCPlusCommand, RegRead16(io, RegCPlusCommand));
    USHORT cplus = ChipHas(hw, kChipCPlusExtra) ? (CPLUS_COMMAND_BASE | CPLUS_COMMAND_EXTRA) : CPLUS_COMMAND_BASE;
    RegWrite16(io, RegCPlusCommand, (USHORT)(RegRead16(io, RegCPlusCommand) | cplus));

    if (variant.StartVariant != NULL) {
        variant.StartVariant(hw);
    }

    RegWrite16(io, RegIntrMitigate, 0x0000);
    EnableTransmitter(hw);
    SetChipCommandBits(hw, CHIP_COMMAND_RX_ENABLE);
    RegWrite8(io, RegEarlyTxThreshold, EARLY_TX_THRESHOLD_START);
    RegWrite16(io, RegRxMaxSize, RX_MAX_SIZE_START);
    RegWrite32(io, RegTxConfig, TX_CONFIG_START);
    RegWrite32(io, RegRxMissed, 0);
    // An accepted address override is what NDIS reports as the current
    // address, so the controller's address filter must match it too.
    if (stationAddress != NULL) {
        WriteStationAddress(hw, stationAddress);
    }
    ProgramRxMode(hw);
    RegWrite16(io, RegMultiIntr, (USHORT)(RegRead16(io, RegMultiIntr) & MULTI_INTR_KEEP_MASK));

    RegWrite8(io, RegConfigLock, CONFIG_LOCK_LOCK);
    KeStallExecutionProcessor(CHIP_START_SETTLE_US);
}

void RestorePermanentAddress(ChipHw* hw, const UCHAR* permanentAddress) {
    RegWrite8(hw->IoBase, RegConfigLock, CONFIG_LOCK_UNLOCK);
    WriteStationAddress(hw, permanentAddress);
    RegWrite8(hw->IoBase, RegConfigLock, CONFIG_LOCK_LOCK);
}

void BringUpChip(ChipHw* hw, const UCHAR* stationAddress) {
    IdentifyChip(hw);
    StartChip(hw, stationAddress);
    ConfigurePhy(hw);
    SetupPhyLink(hw);
}
