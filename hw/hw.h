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
