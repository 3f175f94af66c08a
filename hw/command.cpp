// The one-byte hardware command layer and the small register operations.
#include "driver/adapter.h"
#include "hw/hw.h"

namespace {

void WriteAddressPair(Adapter* adapter, ULONG lowRegister, ULONG highRegister, NDIS_PHYSICAL_ADDRESS pa) {
    RegWrite32(adapter->IoBase, lowRegister, pa.LowPart);
    RegWrite32(adapter->IoBase, highRegister, (ULONG)pa.HighPart);
}

}  // namespace

void HwCommand(Adapter* adapter, UCHAR code) {
    switch (code) {
    case HwCmdRxEnable:
        SetChipCommandBits(adapter, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdRxDisable:
        ClearChipCommandBits(adapter, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdSetRxRing:
        WriteAddressPair(adapter, RegRxRingAddrLow, RegRxRingAddrHigh, adapter->RxRingBasePa);
        // The receiver stays off until the chip is started or told to receive.
        ClearChipCommandBits(adapter, CHIP_COMMAND_RX_ENABLE);
        break;
    case HwCmdTxStartAlt:
    case HwCmdTxStart:
        EnableTransmitter(adapter);
        PollTransmitQueue(adapter);
        break;
    case HwCmdSetTallyAddress:
        // The dump area is 64-byte aligned, so the start bit is clear here.
        WriteAddressPair(adapter, RegTallyAddrLow, RegTallyAddrHigh, adapter->TallyDumpPa);
        break;
    case HwCmdSetTxRing:
        WriteAddressPair(adapter, RegTxRingAddrLow, RegTxRingAddrHigh, adapter->TxRingBasePa);
        break;
    case HwCmdTallyDump:
        // High word first: the dump starts with the low-word write.
        RegWrite32(adapter->IoBase, RegTallyAddrHigh, (ULONG)adapter->TallyDumpPa.HighPart);
        RegWrite32(adapter->IoBase, RegTallyAddrLow, adapter->TallyDumpPa.LowPart | TALLY_DUMP_START);
        break;
    default:
        break;
    }
}

void DisableInterrupts(Adapter* adapter) {
    RegWrite16(adapter->IoBase, RegIntrMask, 0x0000);
}

void EnableInterrupts(Adapter* adapter) {
    RegWrite16(adapter->IoBase, RegIntrMask, ChipInterruptMask);
}

UCHAR ReceiverEnabled(Adapter* adapter) {
    return (UCHAR)(RegRead8(adapter->IoBase, RegChipCommand) & CHIP_COMMAND_RX_ENABLE);
}

void EnableTransmitter(Adapter* adapter) {
    SetChipCommandBits(adapter, CHIP_COMMAND_TX_ENABLE);
}

void DisableTransmitter(Adapter* adapter) {
    ClearChipCommandBits(adapter, CHIP_COMMAND_TX_ENABLE);
}

void PollTransmitQueue(Adapter* adapter) {
    // TxPoll is touched only by the transmit path, under TxLock.
    UCHAR value = RegRead8(adapter->IoBase, RegTxPoll);
    RegWrite8(adapter->IoBase, RegTxPoll, (UCHAR)(value | TX_POLL_NORMAL_PRIORITY));
}

NDIS_STATUS AcceptAllMulticast(Adapter* adapter) {
    RegWrite32(adapter->IoBase, RegMar0, MAR_ACCEPT_ALL);
    RegWrite32(adapter->IoBase, RegMar4, MAR_ACCEPT_ALL);
    return NDIS_STATUS_SUCCESS;
}
