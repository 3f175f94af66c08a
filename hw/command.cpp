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
        SetChipCommandBits(hw, kChipCommandRxEnable);
        break;
    case HwCmdRxDisable:
        ClearChipCommandBits(hw, kChipCommandRxEnable);
        break;
    case HwCmdSetRxRing:
        WriteAddressPair(hw, kRegRxRingAddrLow, kRegRxRingAddrHigh, hw->RxRingBasePa);
        // The receiver stays off until the chip is started or told to receive.
        ClearChipCommandBits(hw, kChipCommandRxEnable);
        break;
    case HwCmdTxStartAlt:
    case HwCmdTxStart:
        EnableTransmitter(hw);
        PollTransmitQueue(hw);
        break;
    case HwCmdSetTallyAddress:
        // The dump area is 64-byte aligned, so the start bit is clear here.
        WriteAddressPair(hw, kRegTallyAddrLow, kRegTallyAddrHigh, hw->TallyDumpPa);
        break;
    case HwCmdSetTxRing:
        WriteAddressPair(hw, kRegTxRingAddrLow, kRegTxRingAddrHigh, hw->TxRingBasePa);
        break;
    case HwCmdTallyDump:
        // High word first: the dump starts with the low-word write.
        RegWrite32(hw->IoBase, kRegTallyAddrHigh, (ULONG)hw->TallyDumpPa.HighPart);
        RegWrite32(hw->IoBase, kRegTallyAddrLow, hw->TallyDumpPa.LowPart | kTallyDumpStart);
        break;
    default:
        break;
    }
}

void DisableInterrupts(ChipHw* hw) {
    RegWrite16(hw->IoBase, kRegIntrMask, 0x0000);
}

void EnableInterrupts(ChipHw* hw) {
    RegWrite16(hw->IoBase, kRegIntrMask, ChipInterruptMask);
}

UCHAR ReceiverEnabled(ChipHw* hw) {
    return (UCHAR)(RegRead8(hw->IoBase, kRegChipCommand) & kChipCommandRxEnable);
}

void EnableTransmitter(ChipHw* hw) {
    SetChipCommandBits(hw, kChipCommandTxEnable);
}

void DisableTransmitter(ChipHw* hw) {
    ClearChipCommandBits(hw, kChipCommandTxEnable);
}

void PollTransmitQueue(ChipHw* hw) {
    // TxPoll is touched only by the transmit path, under TxLock.
    UCHAR value = RegRead8(hw->IoBase, kRegTxPoll);
    RegWrite8(hw->IoBase, kRegTxPoll, (UCHAR)(value | kTxPollNormalPriority));
}

void AcceptAllMulticast(ChipHw* hw) {
    RegWrite32(hw->IoBase, kRegMar0, kMarAcceptAll);
    RegWrite32(hw->IoBase, kRegMar4, kMarAcceptAll);
}
