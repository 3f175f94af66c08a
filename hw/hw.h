// Hardware access: register I/O, the one-byte hardware commands and the small
// register operations the rest of the driver calls.
#pragma once

#include "ddk/ddk.h"
#include "hw/regs.h"

// Which controller variant an adapter is; zero until identified.
struct ChipIdentity {
    ULONG TableIndex;
    ULONG MacVersion;
};

// What the receiver takes: the accept bits of RxConfig and whether the
// multicast hash registers are open (the driver never computes a hash).
struct RxFilter {
    ULONG Accept;
    BOOLEAN HashOpen;
};

// Until a packet filter is applied the receiver takes frames for its own
// station address and broadcasts.
inline constexpr RxFilter kRxFilterStationAndBroadcast = {kRxConfigAcceptStation | kRxConfigAcceptBroadcast,
                                                          TRUE};

// Everything the hardware layer knows of one controller. The adapter holds
// one; the routines of this header take nothing else.
struct ChipHw {
    PVOID IoBase;           // port base of the register window
    NDIS_HANDLE BusHandle;  // the miniport handle, for configuration-space transfers
    ChipIdentity Chip;
    // Serialises the read-modify-write updates of ChipCommand (see below).
    KSPIN_LOCK ChipCommandLock;
    RxFilter RxMode;  // written into RxConfig and the hash registers by ProgramRxMode
    // Where the controller is told its rings and its counter dump are.
    NDIS_PHYSICAL_ADDRESS RxRingBasePa;
    NDIS_PHYSICAL_ADDRESS TxRingBasePa;
    PVOID TallyDumpVa;
    NDIS_PHYSICAL_ADDRESS TallyDumpPa;
};

// A zeroed record made ready: lock free, receive mode as above.
void InitChipHw(ChipHw* hw, NDIS_HANDLE busHandle);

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
void HwCommand(ChipHw* hw, UCHAR code);

// ---- Small register operations --------------------------------------------------------------

void DisableInterrupts(ChipHw* hw);
void EnableInterrupts(ChipHw* hw);
UCHAR ReceiverEnabled(ChipHw* hw);
void EnableTransmitter(ChipHw* hw);
void DisableTransmitter(ChipHw* hw);
void PollTransmitQueue(ChipHw* hw);
void AcceptAllMulticast(ChipHw* hw);

// Bit updates of ChipCommand. The receive path, the transmit path and the
// power-down path update it under different locks (or none), so every
// read-modify-write of it is made under hw->ChipCommandLock.
void SetChipCommandBits(ChipHw* hw, UCHAR bits);
void ClearChipCommandBits(ChipHw* hw, UCHAR bits);

// ---- The controller family ------------------------------------------------------------------

// The PHY writes one variant loads, in order; an empty list for the variants
// that load none.
struct PhySettings {
    const PhyWrite* Writes;
    ULONG Count;
};

// What a variant does beyond the common start-up sequence.
enum ChipFeature : ULONG {
    kChipGigabit = 0x01,         // its PHY negotiates 1000 Mb/s (informational)
    kChipCPlusExtra = 0x02,      // CPlusCommand also takes kCPlusCommandExtra at start
    kChipHashAlwaysOpen = 0x04,  // the hash registers stay open whatever the filter
};

// One row per variant: everything the driver knows of it.
struct ChipFamilyRow {
    const char* Name;  // the model; reported nowhere
    ULONG MacVersion;
    ULONG TxConfigBits;  // TxConfig & kTxConfigVersionMask of this variant
    USHORT DeviceId;     // the PCI device id its boards carry; identification does not use it
    ULONG RxConfigMask;  // the RxConfig bits ProgramRxMode keeps
    PhySettings Phy;
    void (*StartVariant)(ChipHw* hw);  // its own start-up step, or NULL
    ULONG Features;                    // ChipFeature bits
};

// The family, a row per variant in table order (TableIndex is a position
// in it), followed by an all-zero end row that no variant matches.
extern const ChipFamilyRow ChipTable[];
extern const ULONG kChipTableRows;  // the variants and the end row

// The variant rows alone, for the code that builds controllers to match.
const ChipFamilyRow* ChipFamily(ULONG* count);

// The row of an identified adapter.
inline const ChipFamilyRow& ChipRow(const ChipHw* hw) {
    return ChipTable[hw->Chip.TableIndex];
}
inline bool ChipHas(const ChipHw* hw, ULONG feature) {
    return (ChipRow(hw).Features & feature) != 0;
}

// The variant from the hardware-version bits of TxConfig; 1 when unknown.
ULONG MacVersionFromTxConfig(ULONG txConfig);

// Fills hw->Chip and adjusts Config1 and Config5. Runs once, at
// PASSIVE_LEVEL with interrupts masked, before anything variant-specific.
void IdentifyChip(ChipHw* hw);

// ---- PCI configuration space --------------------------------------------------------------

// One byte or one little-endian word at a time; each returns the number of
// bytes transferred.
ULONG ReadPciConfigByte(ChipHw* hw, ULONG offset, UCHAR* value);
ULONG ReadPciConfigWord(ChipHw* hw, ULONG offset, USHORT* value);
ULONG WritePciConfigByte(ChipHw* hw, ULONG offset, ULONG value);
ULONG WritePciConfigWord(ChipHw* hw, ULONG offset, ULONG value);

// ---- Chip reset and start ----------------------------------------------------------------------

// The software reset; leaves receiver, transmitter and interrupts off.
// FALSE when the controller did not finish within the polling bound.
BOOLEAN ChipReset(ChipHw* hw);

// The same reset for a shutdown after a crash, above DISPATCH_LEVEL, where no
// spin lock may be taken: the only caller allowed to update ChipCommand
// without ChipCommandLock. Called at or below DISPATCH_LEVEL it takes the
// lock like ChipReset.
BOOLEAN ChipResetAtBugCheck(ChipHw* hw);

// Writes the running configuration of the identified variant, programs
// `stationAddress` into the address filter unless it is NULL (the burned-in
// address stays), and enables receiver and transmitter.
void StartChip(ChipHw* hw, const UCHAR* stationAddress);

// Puts the burned-in address back into the station-address registers after
// an override was programmed there: the next initialisation (after a halt,
// or after the restart that follows a shutdown) reads its permanent address
// from those registers, and a reset does not reload them. Port access only,
// so a shutdown after a crash may call it.
void RestorePermanentAddress(ChipHw* hw, const UCHAR* permanentAddress);

// RxConfig and the hash registers from hw->RxMode.
void ProgramRxMode(ChipHw* hw);

// IdentifyChip, StartChip, ConfigurePhy and SetupPhyLink, once per adapter.
void BringUpChip(ChipHw* hw, const UCHAR* stationAddress);

// ---- PHY ------------------------------------------------------------------------------------------

// A register's 16-bit value, or kMdioReadTimedOut when the PHY did not answer.
ULONG MdioRead(PVOID ioBase, ULONG reg);
// A write that does not complete is not reported.
void MdioWrite(PVOID ioBase, ULONG reg, ULONG value);

void ConfigurePhy(ChipHw* hw);
void SetupPhyLink(ChipHw* hw);
void ResetPhy(ChipHw* hw);

// Whether the PHY reports the link up.
bool PhyLinkUp(ChipHw* hw);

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

// Waits for the dump HwCmdTallyDump started: TRUE once the controller has
// written it at TallyDumpVa, FALSE after about 2 s without (the area may
// hold half a dump then). PASSIVE_LEVEL.
BOOLEAN WaitForTallyDump(ChipHw* hw);

// The dump area, read only after WaitForTallyDump said TRUE.
inline const volatile TallyDump* TallyDumpArea(const ChipHw* hw) {
    return (const volatile TallyDump*)hw->TallyDumpVa;
}
