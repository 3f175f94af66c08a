// Hardware access: register I/O, the one-byte hardware commands and the small
// register operations the rest of the driver calls.
#pragma once

#include "ddk/ddk.h"
#include "hw/regs.h"

struct Adapter;

// Which controller variant an adapter is; zero until identified.
struct ChipIdentity {
    ULONG TableIndex;
    ULONG MacVersion;
};

// ---- Register access at IoBase + offset ------------------------------------------------

inline PUCHAR RegisterAddress(PVOID ioBase, ULONG offset) {
    return (PUCHAR)ioBase + offset;
}
inline UCHAR RegRead8(PVOID ioBase, ULONG offset) {
    return READ_PORT_UCHAR(RegisterAddress(ioBase, offset));
}
inline USHORT RegRead16(PVOID ioBase, ULONG offset) {
    return READ_PORT_USHORT((PUSHORT)RegisterAddress(ioBase, offset));
}
inline ULONG RegRead32(PVOID ioBase, ULONG offset) {
    return READ_PORT_ULONG((PULONG)RegisterAddress(ioBase, offset));
}
inline void RegWrite8(PVOID ioBase, ULONG offset, UCHAR value) {
    WRITE_PORT_UCHAR(RegisterAddress(ioBase, offset), value);
}
inline void RegWrite16(PVOID ioBase, ULONG offset, USHORT value) {
    WRITE_PORT_USHORT((PUSHORT)RegisterAddress(ioBase, offset), value);
}
inline void RegWrite32(PVOID ioBase, ULONG offset, ULONG value) {
    WRITE_PORT_ULONG((PULONG)RegisterAddress(ioBase, offset), value);
}

// ---- Hardware commands --------------------------------------------------------------------

enum HwCommandCode : UCHAR {
    HwCmdRxEnable = 0x01,
    HwCmdRxDisable = 0x04,
    HwCmdSetRxRing = 0x06,
    HwCmdTxStartAlt = 0x10,  // same sequence as HwCmdTxStart
    HwCmdTxStart = 0x20,
    HwCmdSetTallyAddress = 0x40,
    HwCmdSetTxRing = 0x60,
    HwCmdTallyDump = 0x70,
};

// Runs the register sequence of one command code; unknown codes touch nothing.
void HwCommand(Adapter* adapter, UCHAR code);

// ---- Small register operations --------------------------------------------------------------

void DisableInterrupts(Adapter* adapter);
void EnableInterrupts(Adapter* adapter);
UCHAR ReceiverEnabled(Adapter* adapter);
void EnableTransmitter(Adapter* adapter);
void DisableTransmitter(Adapter* adapter);
void PollTransmitQueue(Adapter* adapter);
NDIS_STATUS AcceptAllMulticast(Adapter* adapter);

// Bit updates of ChipCommand. The receive path, the transmit path and the
// power-down path update it under different locks (or none), so every
// read-modify-write of it is made under the adapter's ChipCommandLock.
void SetChipCommandBits(Adapter* adapter, UCHAR bits);
void ClearChipCommandBits(Adapter* adapter, UCHAR bits);

// ---- Chip identification --------------------------------------------------------------------

struct ChipTableEntry {
    const char* Name;  // the model; reported nowhere
    ULONG MacVersion;
    ULONG RxConfigMask;
};

#define CHIP_TABLE_ROWS 12  // eleven variants and an all-zero end row
extern const ChipTableEntry ChipTable[CHIP_TABLE_ROWS];

// The variant from the hardware-version bits of TxConfig; 1 when unknown.
ULONG MacVersionFromTxConfig(ULONG txConfig);

// Fills adapter->Chip and adjusts Config1 and Config5. Runs once, at
// PASSIVE_LEVEL with interrupts masked, before anything variant-specific.
void IdentifyChip(Adapter* adapter);

// ---- Chip reset and start ----------------------------------------------------------------------

// The software reset; leaves receiver, transmitter and interrupts off.
// FALSE when the controller did not finish within the polling bound.
BOOLEAN ChipReset(Adapter* adapter);

// The same reset for a shutdown after a crash, above DISPATCH_LEVEL, where no
// spin lock may be taken: the only caller allowed to update ChipCommand
// without ChipCommandLock. Called at or below DISPATCH_LEVEL it takes the
// lock like ChipReset.
BOOLEAN ChipResetAtBugCheck(Adapter* adapter);

// Writes the running configuration of the adapter's variant and enables
// receiver and transmitter. Cannot fail.
ULONG StartChip(Adapter* adapter);

// Puts the burned-in address back into the station-address registers when an
// override was programmed there: the next initialisation (after a halt, or
// after the restart that follows a shutdown) reads its permanent address from
// those registers, and a reset does not reload them. Port access only, so a
// shutdown after a crash may call it.
void RestorePermanentAddress(Adapter* adapter);

// The packet types the controller's filter can tell apart: directed,
// multicast, all-multicast, broadcast and promiscuous.
#define HW_PACKET_FILTER_MASK 0x2Fu

// RxConfig and the hash registers from HwPacketFilter.
void ProgramRxMode(Adapter* adapter);

// Takes the supported bits of a packet filter into HwPacketFilter and
// reprograms the receiver when they changed. Called with AdapterLock held.
NDIS_STATUS ApplyPacketFilter(Adapter* adapter, ULONG filter);

// IdentifyChip, StartChip, ConfigurePhy and SetupPhyLink, once per adapter.
ULONG BringUpChip(Adapter* adapter);

// ---- PHY ------------------------------------------------------------------------------------------

// A register's 16-bit value, or MDIO_READ_TIMED_OUT when the PHY did not answer.
ULONG MdioRead(PVOID ioBase, ULONG reg);
// A write that does not complete is not reported.
void MdioWrite(PVOID ioBase, ULONG reg, ULONG value);

void ConfigurePhy(Adapter* adapter);
ULONG SetupPhyLink(Adapter* adapter);
void ResetPhy(Adapter* adapter);

// MediaConnectStateConnected (1) or MediaConnectStateDisconnected (2).
ULONG LinkUpState(Adapter* adapter);

// ---- Tally counters ---------------------------------------------------------------------------

// The controller's counter dump: 64 bytes, little-endian, written by DMA at
// TallyDumpVa. Only the named fields are read.
struct TallyDump {
    ULONG64 TxOk;
    ULONG64 RxOk;
    UCHAR NotRead10[12];
    USHORT RxMissed;
    USHORT RxAlignmentErrors;
    ULONG TxOneCollision;
    ULONG TxMoreCollisions;
    UCHAR NotRead28[20];
    USHORT TxAborted;
    USHORT TxUnderrun;
};
static_assert(sizeof(TallyDump) == 64, "the dump is 64 bytes");
static_assert(__builtin_offsetof(TallyDump, RxMissed) == 0x1C, "dump layout");
static_assert(__builtin_offsetof(TallyDump, TxOneCollision) == 0x20, "dump layout");
static_assert(__builtin_offsetof(TallyDump, TxAborted) == 0x3C, "dump layout");

// Takes a fresh dump and copies it into the adapter's hardware counters. A
// dump that does not complete sets fHardwareError and keeps the previous
// values. PASSIVE_LEVEL.
void RefreshTallyCounters(Adapter* adapter);

// Tells the controller where to dump, takes one dump and zeroes the
// tally-fed counters. Always NDIS_STATUS_SUCCESS.
NDIS_STATUS ResetStatistics(Adapter* adapter);
