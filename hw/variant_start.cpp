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
    WritePciConfigByte(hw, PCI_CONFIG_LATENCY_TIMER, PCI_LATENCY_TIMER_START);
}

void StartVariant2(ChipHw* hw) {
    RegWrite8(hw->IoBase, RegChipSetup82, CHIP_SETUP_82_V2);
    WritePciConfigByte(hw, PCI_CONFIG_LATENCY_TIMER, PCI_LATENCY_TIMER_START);
}

void StartVariant5(ChipHw* hw) {
    PVOID io = hw->IoBase;
    if ((RegRead8(io, RegConfig2) & CONFIG2_BUS_CLOCK_MASK) != 0) {
        // The further start-up write of this variant on a fast bus. Its
        // register is ours to choose: 0x7C, a 32-bit slot of the window
        // that nothing else uses and nothing reads back.
        RegWrite32(io, RegChipSetup7C, CHIP_SETUP_7C_V5);
    }
    UpdatePciConfigWord(hw, PCI_CONFIG_COMMAND, PCI_COMMAND_V5_KEEP);
}

void StartVariant13(ChipHw* hw) {
    WritePciConfigWord(hw, PCI_CONFIG_V13_WORD_LOW, PCI_V13_WORD_LOW_VALUE);
    WritePciConfigWord(hw, PCI_CONFIG_V13_WORD_HIGH, PCI_V13_WORD_HIGH_VALUE);
}

void StartVariant16(ChipHw* hw) {
    PVOID io = hw->IoBase;
    RegWrite32(io, RegChipSetup64, CHIP_SETUP_64_V16);
    RegWrite32(io, RegChipSetup68, CHIP_SETUP_68_V16);
    RegWrite8(io, RegChipSetupD1, CHIP_SETUP_D1_V16_FIRST);
    RegWrite8(io, RegChipSetupD1, CHIP_SETUP_D1_V16_SECOND);
    UpdatePciConfigByte(hw, PCI_CONFIG_V16_BYTE, PCI_V16_BYTE_CLEAR, PCI_V16_BYTE_SET);
    RegWrite8(io, RegConfig3, CONFIG3_V16);
    RegWrite8(io, RegConfig1, CONFIG1_V16);
}
