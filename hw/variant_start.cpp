// The variant-specific steps of the chip start, one routine per variant.
#include "hw/variant_start.h"

namespace {

// A read-modify-write of configuration space writes back only a value that
// was read in full: a short read would put garbage into the device.
void UpdatePciConfigWord(ChipHw* hw, ULONG offset, USHORT keep) {
    USHORT value = 0;
    if (ReadPciConfigWord(hw, offset, &value) == sizeof(value)) {
        WritePciConfigWord(hw, offset, value & keep);
    }
}

void UpdatePciConfigByte(ChipHw* hw, ULONG offset, UCHAR clear, UCHAR set) {
    UCHAR value = 0;
    if (ReadPciConfigByte(hw, offset, &value) == sizeof(value)) {
        WritePciConfigByte(hw, offset, (UCHAR)((value & (UCHAR)~clear) | set));
    }
}

}  // namespace

void StartVariant1(ChipHw* hw) {
    WritePciConfigByte(hw, kPciConfigLatencyTimer, kPciLatencyTimerStart);
}

void StartVariant2(ChipHw* hw) {
    RegWrite8(hw->IoBase, kRegChipSetup82, kChipSetup82V2);
    WritePciConfigByte(hw, kPciConfigLatencyTimer, kPciLatencyTimerStart);
}

void StartVariant5(ChipHw* hw) {
    PVOID io = hw->IoBase;
    if ((RegRead8(io, kRegConfig2) & kConfig2BusClockMask) != 0) {
        // The further start-up write of this variant on a fast bus. Its
        // register is ours to choose: 0x7C, a 32-bit slot of the window
        // that nothing else uses and nothing reads back.
        RegWrite32(io, kRegChipSetup7C, kChipSetup7CV5);
    }
    UpdatePciConfigWord(hw, kPciConfigCommand, kPciCommandV5Keep);
}

void StartVariant13(ChipHw* hw) {
    WritePciConfigWord(hw, kPciConfigV13WordLow, kPciV13WordLowValue);
    WritePciConfigWord(hw, kPciConfigV13WordHigh, kPciV13WordHighValue);
}

void StartVariant16(ChipHw* hw) {
    PVOID io = hw->IoBase;
    RegWrite32(io, kRegChipSetup64, kChipSetup64V16);
    RegWrite32(io, kRegChipSetup68, kChipSetup68V16);
    RegWrite8(io, kRegChipSetupD1, kChipSetupD1V16First);
    RegWrite8(io, kRegChipSetupD1, kChipSetupD1V16Second);
    UpdatePciConfigByte(hw, kPciConfigV16Byte, kPciV16ByteClear, kPciV16ByteSet);
    RegWrite8(io, kRegConfig3, kConfig3V16);
    RegWrite8(io, kRegConfig1, kConfig1V16);
}
