// The one-byte hardware command layer and the small register operations.
#include "hw/hw.h"

namespace {

void WriteAddressPair(ChipHw* hw, ULONG lowRegister, ULONG highRegister, NDIS_PHYSICAL_ADDRESS pa) {
    RegWrite32(hw->IoBase, lowRegister, pa.LowPart);
    RegWrite32(hw->IoBase, highRegister, (ULONG)pa.HighPart);
}

}  // namespace

void HwCommand(ChipHw* hw, UCHAR code) {
    switch (code) {
    case HwCmdRxEnable:
        SetChipCommandBits(hw, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdRxDisable:
        ClearChipCommandBits(hw, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdSetRxRing:
        WriteAddressPair(hw, RegRxRingAddrLow, RegRxRingAddrHigh, hw->RxRingBasePa);
        // The receiver stays off until the chip is started or told to receive.
        ClearChipCommandBits(hw, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdTxStartAlt:
    case HwCmdTxStart:
        EnableTransmitter(hw);
        PollTransmitQueue(hw);
        break;
    case HwCmdSetTallyAddress:
        // The dump area is 64-byte aligned, so the start bit is clear here.
        WriteAddressPair(hw, RegTallyAddrLow, RegTallyAddrHigh, hw->TallyDumpPa);
        break;
    case HwCmdSetTxRing:
        WriteAddressPair(hw, RegTxRingAddrLow, RegTxRingAddrHigh, hw->TxRingBasePa);
        break;
    case HwCmdTallyDump:
        // High word first: the dump starts with the low-word write.
        RegWrite32(hw->IoBase, RegTallyAddrHigh, (ULONG)hw->TallyDumpPa.HighPart);
        RegWrite32(hw->IoBase, RegTallyAddrLow, hw->TallyDumpPa.LowPart | TALLY_DUMP_START);
        break;
    default:
        break;
    }
}

void DisableInterrupts(ChipHw* hw) {
    RegWrite16(hw->IoBase, RegIntrMask, 0x0000);
}

void EnableInterrupts(ChipHw* hw) {
    RegWrite16(hw->IoBase, RegIntrMask, ChipInterruptMask);
}

UCHAR ReceiverEnabled(ChipHw* hw) {
    return (UCHAR)(RegRead8(hw->IoBase, RegChipCommand) & CHIP_COMMAND_RX_ENABLE);
}

void EnableTransmitter(ChipHw* hw) {
    SetChipCommandBits(hw, CHIP_COMMAND_TX_ENABLE);
}

void DisableTransmitter(ChipHw* hw) {
    ClearChipCommandBits(hw, CHIP_COMMAND_TX_ENABLE);
}

void PollTransmitQueue(ChipHw* hw) {
    // TxPoll is touched only by the transmit path, under TxLock.
    UCHAR value = RegRead8(hw->IoBase, RegTxPoll);
    RegWrite8(hw->IoBase, RegTxPoll, (UCHAR)(value | TX_POLL_NORMAL_PRIORITY));
}

void AcceptAllMulticast(ChipHw* hw) {
    RegWrite32(hw->IoBase, RegMar0, MAR_ACCEPT_ALL);
    RegWrite32(hw->IoBase, RegMar4, MAR_ACCEPT_ALL);
}
