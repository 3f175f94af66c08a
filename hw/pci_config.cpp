// The controller's PCI configuration space, a byte or a word at a time.
#include "hw/hw.h"

// Returns the count of bytes read, not a status: UpdatePciConfigByte writes a value back only when
// that count is 1.
ULONG ReadPciConfigByte(ChipHw* hw, ULONG offset, UCHAR* value) {
    return NdisMGetBusData(hw->BusHandle, PCI_WHICHSPACE_CONFIG, offset, value, 1);
}

ULONG ReadPciConfigWord(ChipHw* hw, ULONG offset, USHORT* value) {
    return NdisMGetBusData(hw->BusHandle, PCI_WHICHSPACE_CONFIG, offset, value, 2);
}

ULONG WritePciConfigByte(ChipHw* hw, ULONG offset, ULONG value) {
    // NdisMSetBusData takes a buffer address, hence the local; bits above 7 are dropped.
    UCHAR byte = (UCHAR)value;
    return NdisMSetBusData(hw->BusHandle, PCI_WHICHSPACE_CONFIG, offset, &byte, 1);
}

ULONG WritePciConfigWord(ChipHw* hw, ULONG offset, ULONG value) {
    // 0x0008 goes out as 0x08, then 0x00; bits above 15 are dropped.
    UCHAR bytes[2] = {(UCHAR)value, (UCHAR)(value >> 8)};  // little-endian
    return NdisMSetBusData(hw->BusHandle, PCI_WHICHSPACE_CONFIG, offset, bytes, 2);
}
