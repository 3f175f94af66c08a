// Bringing the controller from reset to its running configuration.
#include "driver/driver.h"
#include "hw/hw.h"

namespace {

// A read-modify-write of configuration space writes back only a value that
// was read in full: a short read would put garbage into the device.
void UpdatePciConfigWord(Adapter* adapter, ULONG offset, USHORT keep) {
    USHORT value = 0;
    if (ReadPciConfigWord(adapter, offset, &value) == sizeof(value)) {
        WritePciConfigWord(adapter, offset, value & keep);
    }
}

void UpdatePciConfigByte(Adapter* adapter, ULONG offset, UCHAR clear, UCHAR set) {
    UCHAR value = 0;
    if (ReadPciConfigByte(adapter, offset, &value) == sizeof(value)) {
        WritePciConfigByte(adapter, offset, (UCHAR)((value & (UCHAR)~clear) | set));
    }
}

void StartVariant(Adapter* adapter) {
    PVOID io = adapter->IoBase;
    switch (adapter->Chip.MacVersion) {
    case 1:
        WritePciConfigByte(adapter, PCI_CONFIG_LATENCY_TIMER, PCI_LATENCY_TIMER_START);
        break;
    case 2:
        RegWrite8(io, RegChipSetup82, CHIP_SETUP_82_V2);
        WritePciConfigByte(adapter, PCI_CONFIG_LATENCY_TIMER, PCI_LATENCY_TIMER_START);
        break;
    case 5:
        if ((RegRead8(io, RegConfig2) & CONFIG2_BUS_CLOCK_MASK) != 0) {
            // The further start-up write of this variant on a fast bus. Its
            // register is ours to choose: 0x7C, a 32-bit slot of the window
            // that nothing else uses and nothing reads back.
            RegWrite32(io, RegChipSetup7C, CHIP_SETUP_7C_V5);
        }
        UpdatePciConfigWord(adapter, PCI_CONFIG_COMMAND, PCI_COMMAND_V5_KEEP);
        break;
    case 13:
        WritePciConfigWord(adapter, PCI_CONFIG_V13_WORD_LOW, PCI_V13_WORD_LOW_VALUE);
        WritePciConfigWord(adapter, PCI_CONFIG_V13_WORD_HIGH, PCI_V13_WORD_HIGH_VALUE);
        break;
    case 16:
        RegWrite32(io, RegChipSetup64, CHIP_SETUP_64_V16);
        RegWrite32(io, RegChipSetup68, CHIP_SETUP_68_V16);
        RegWrite8(io, RegChipSetupD1, CHIP_SETUP_D1_V16_FIRST);
        RegWrite8(io, RegChipSetupD1, CHIP_SETUP_D1_V16_SECOND);
        UpdatePciConfigByte(adapter, PCI_CONFIG_V16_BYTE, PCI_V16_BYTE_CLEAR, PCI_V16_BYTE_SET);
        RegWrite8(io, RegConfig3, CONFIG3_V16);
        RegWrite8(io, RegConfig1, CONFIG1_V16);
        break;
    default:
        break;
    }
}

// The configuration registers are unlocked around the call.
void WriteStationAddress(Adapter* adapter, const UCHAR* address) {
    for (ULONG i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        RegWrite8(adapter->IoBase, RegMacAddr + i, address[i]);
    }
}

// An accepted address override is what NDIS reports as the current address,
// so the controller's address filter must match it too.
void ProgramStationAddress(Adapter* adapter) {
    if (adapter->AddressOverridden) {
        WriteStationAddress(adapter, adapter->CurrentAddress);
    }
}

}  // namespace

ULONG StartChip(Adapter* adapter) {
    PVOID io = adapter->IoBase;
    // Everything below runs with the configuration registers unlocked.
    RegWrite8(io, RegConfigLock, CONFIG_LOCK_UNLOCK);

    RegWrite16(io, RegCPlusCommand, RegRead16(io, RegCPlusCommand));
    ULONG macVersion = adapter->Chip.MacVersion;
    USHORT cplus = (macVersion == 2 || macVersion == 3) ? (CPLUS_COMMAND_BASE | CPLUS_COMMAND_EXTRA) : CPLUS_COMMAND_BASE;
    RegWrite16(io, RegCPlusCommand, (USHORT)(RegRead16(io, RegCPlusCommand) | cplus));

    StartVariant(adapter);

    RegWrite16(io, RegIntrMitigate, 0x0000);
    EnableTransmitter(adapter);
    SetChipCommandBits(adapter, CHIP_COMMAND_RX_ENABLE);
    RegWrite8(io, RegEarlyTxThreshold, EARLY_TX_THRESHOLD_START);
    RegWrite16(io, RegRxMaxSize, RX_MAX_SIZE_START);
    RegWrite32(io, RegTxConfig, TX_CONFIG_START);
    RegWrite32(io, RegRxMissed, 0);
    ProgramStationAddress(adapter);
    ProgramRxMode(adapter);
    RegWrite16(io, RegMultiIntr, (USHORT)(RegRead16(io, RegMultiIntr) & MULTI_INTR_KEEP_MASK));

    RegWrite8(io, RegConfigLock, CONFIG_LOCK_LOCK);
    KeStallExecutionProcessor(CHIP_START_SETTLE_US);
    return 0;
}

void RestorePermanentAddress(Adapter* adapter) {
    if (!adapter->AddressOverridden) {
        return;
    }
    RegWrite8(adapter->IoBase, RegConfigLock, CONFIG_LOCK_UNLOCK);
    WriteStationAddress(adapter, adapter->PermanentAddress);
    RegWrite8(adapter->IoBase, RegConfigLock, CONFIG_LOCK_LOCK);
}

ULONG BringUpChip(Adapter* adapter) {
    IdentifyChip(adapter);
    StartChip(adapter);
    ConfigurePhy(adapter);
    SetupPhyLink(adapter);
    return 0;
}
