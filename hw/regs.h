// The controller's register window, interrupt causes and DMA descriptor.
// This is the only file that names register offsets and bit values.
#pragma once

#include "ddk/ddk.h"

// ---- Register offsets from IoBase ---------------------------------------------

enum HwRegister : ULONG {
    kRegMacAddr = 0x00,  // kStationAddressBytes bytes, 0x00-0x05
    kRegMar0 = 0x08,
    kRegMar4 = 0x0C,
    kRegTallyAddrLow = 0x10,
    kRegTallyAddrHigh = 0x14,
    kRegTxRingAddrLow = 0x20,
    kRegTxRingAddrHigh = 0x24,
    kRegChipCommand = 0x37,
    kRegTxPoll = 0x38,
    kRegIntrMask = 0x3C,
    kRegIntrStatus = 0x3E,
    kRegTxConfig = 0x40,
    kRegRxConfig = 0x44,
    kRegRxMissed = 0x4C,
    kRegConfigLock = 0x50,
    kRegConfig1 = 0x52,
    kRegConfig2 = 0x53,
    kRegConfig3 = 0x54,
    kRegConfig5 = 0x56,
    kRegMultiIntr = 0x5C,
    kRegPhyAccess = 0x60,
    kRegChipSetup64 = 0x64,  // written once at start by one variant
    kRegChipSetup68 = 0x68,  // written once at start by one variant
    kRegPhyStatus = 0x6C,
    kRegChipSetup7C = 0x7C,  // written once at start by variant 5 on a fast bus (variant_start.cpp)
    kRegChipSetup82 = 0x82,  // written once at start by one variant
    kRegChipSetupD1 = 0xD1,  // written twice at start by one variant
    kRegRxMaxSize = 0xDA,
    kRegCPlusCommand = 0xE0,
    kRegIntrMitigate = 0xE2,
    kRegRxRingAddrLow = 0xE4,
    kRegRxRingAddrHigh = 0xE8,
    kRegEarlyTxThreshold = 0xEC,
};

inline constexpr ULONG kStationAddressBytes = 6;

// The size of the I/O window the controller decodes.
inline constexpr USHORT kHwIoWindowSize = 0x100;

// ---- ChipCommand, TxPoll, ConfigLock -----------------------------------------------

inline constexpr UCHAR kChipCommandReset = 0x10;
inline constexpr UCHAR kChipCommandRxEnable = 0x08;
inline constexpr UCHAR kChipCommandTxEnable = 0x04;

inline constexpr UCHAR kTxPollNormalPriority = 0x40;

inline constexpr UCHAR kConfigLockUnlock = 0xC0;
inline constexpr UCHAR kConfigLockLock = 0x00;

inline constexpr UCHAR kTallyDumpStart = 0x08;  // in TallyAddrLow: set to start a dump, cleared when written

inline constexpr ULONG kMarAcceptAll = 0xFFFFFFFF;
inline constexpr ULONG kMarAcceptNone = 0x00000000;

// ---- Interrupt causes (IntrMask and IntrStatus) ---------------------------------------

inline constexpr USHORT kIntrRxOk = 0x0001;
inline constexpr USHORT kIntrRxError = 0x0002;
inline constexpr USHORT kIntrTxOk = 0x0004;
inline constexpr USHORT kIntrTxError = 0x0008;
inline constexpr USHORT kIntrLinkChange = 0x0020;
inline constexpr USHORT kIntrRxOverflow = 0x0040;

inline constexpr USHORT ChipInterruptMask =
    kIntrRxOk | kIntrRxError | kIntrTxOk | kIntrTxError | kIntrLinkChange | kIntrRxOverflow;

// ---- PhyStatus ------------------------------------------------------------------------------

inline constexpr UCHAR kPhyStatusFullDuplex = 0x01;
inline constexpr UCHAR kPhyStatusLinkUp = 0x02;
inline constexpr UCHAR kPhyStatus10Mbps = 0x04;
inline constexpr UCHAR kPhyStatus100Mbps = 0x08;
inline constexpr UCHAR kPhyStatus1000Mbps = 0x10;

// ---- PhyAccess --------------------------------------------------------------------------------

inline constexpr ULONG kPhyAccessFlag = 0x80000000u;
inline constexpr ULONG kPhyAccessRegShift = 16;
inline constexpr ULONG kPhyAccessRegMask = 0x1Fu;
inline constexpr ULONG kPhyAccessDataMask = 0xFFFFu;

// ---- DMA descriptor ------------------------------------------------------------------------------

// Sixteen bytes, four little-endian words, back to back in a 256-byte aligned ring.
struct HwDescriptor {
    ULONG Opts1;
    ULONG Opts2;
    ULONG AddrLow;
    ULONG AddrHigh;
};
static_assert(sizeof(HwDescriptor) == 16, "descriptor is 16 bytes");

inline constexpr ULONG kDescOwn = 0x80000000u;        // the controller owns the descriptor
inline constexpr ULONG kDescEor = 0x40000000u;        // last descriptor of the ring
inline constexpr ULONG kDescFs = 0x20000000u;         // transmit: first segment of a frame
inline constexpr ULONG kDescLs = 0x10000000u;         // transmit: last segment of a frame
inline constexpr ULONG kDescRxError = 0x00200000u;   // receive: the frame is in error
inline constexpr ULONG kDescTxLengthMask = 0x0000FFFFu;
inline constexpr ULONG kDescRxLengthMask = 0x00003FFFu;

inline constexpr ULONG kHwRingAlignment = 256;

// ---- Chip identification (TxConfig hardware-version bits) -----------------------------------

inline constexpr ULONG kTxConfigVersionMask = 0x7C800000u;
inline constexpr ULONG kTxConfigVersion1 = 0x00000000u;  // also what every unknown pattern runs as
inline constexpr ULONG kTxConfigVersion2 = 0x00800000u;
inline constexpr ULONG kTxConfigVersion3 = 0x04000000u;
inline constexpr ULONG kTxConfigVersion4 = 0x10000000u;
inline constexpr ULONG kTxConfigVersion5 = 0x18000000u;
inline constexpr ULONG kTxConfigVersion11 = 0x30000000u;
inline constexpr ULONG kTxConfigVersion12 = 0x38000000u;
inline constexpr ULONG kTxConfigVersion13 = 0x34000000u;
inline constexpr ULONG kTxConfigVersion14 = 0x30800000u;
inline constexpr ULONG kTxConfigVersion15 = 0x38800000u;
inline constexpr ULONG kTxConfigVersion16 = 0x3C000000u;

inline constexpr ULONG kRxConfigKeepMask = 0xFF7E1880u;  // every variant's RxConfigMask

inline constexpr UCHAR kConfig1Identified = 0x01;  // set during identification
inline constexpr UCHAR kConfig5Keep = 0x01;        // the one Config5 bit identification keeps

// ---- Chip start ---------------------------------------------------------------------------------

inline constexpr USHORT kCPlusCommandBase = 0x0008;
inline constexpr USHORT kCPlusCommandExtra = 0x4000;   // also set for variants 2 and 3
inline constexpr UCHAR kConfig2BusClockMask = 0x07;  // variant 5: non-zero takes the further start-up write
inline constexpr USHORT kMultiIntrKeepMask = 0xF000;
inline constexpr UCHAR kEarlyTxThresholdStart = 0x3F;
inline constexpr USHORT kRxMaxSizeStart = 0x0640;
inline constexpr ULONG kTxConfigStart = 0x03000700u;
inline constexpr ULONG kChipResetPolls = 1000;
inline constexpr ULONG kChipResetStallUs = 20;
inline constexpr ULONG kChipStartSettleUs = 10;

// Values of the variant start-up steps.
inline constexpr UCHAR kChipSetup82V2 = 0x01;
inline constexpr ULONG kChipSetup7CV5 = 0x0007FFFFu;
inline constexpr ULONG kChipSetup64V16 = 0x27000000u;
inline constexpr ULONG kChipSetup68V16 = 0x8000870Cu;
inline constexpr UCHAR kChipSetupD1V16First = 0x38;
inline constexpr UCHAR kChipSetupD1V16Second = 0x20;
inline constexpr UCHAR kConfig3V16 = 0xFE;
inline constexpr UCHAR kConfig1V16 = 0xDF;

// PCI configuration space offsets and values discovery and the start-up touch.
inline constexpr UCHAR kPciConfigVendorId = 0x00;
inline constexpr UCHAR kPciConfigDeviceId = 0x02;
inline constexpr UCHAR kPciConfigCommand = 0x04;
inline constexpr USHORT kPciCommandMwiEnable = 0x0010;
inline constexpr USHORT kPciVendorId = 0x10EC;  // the family's vendor
inline constexpr UCHAR kPciConfigLatencyTimer = 0x0D;
inline constexpr UCHAR kPciConfigV13WordLow = 0x68;
inline constexpr UCHAR kPciConfigV13WordHigh = 0x69;
inline constexpr UCHAR kPciConfigV16Byte = 0x79;
inline constexpr UCHAR kPciLatencyTimerStart = 0x40;
inline constexpr USHORT kPciCommandV5Keep = 0x00EF;  // also clears the whole upper byte
inline constexpr USHORT kPciV13WordLowValue = 0x0000;
inline constexpr USHORT kPciV13WordHighValue = 0x0008;
inline constexpr UCHAR kPciV16ByteClear = 0x20;  // AND with 0xDF
inline constexpr UCHAR kPciV16ByteSet = 0x50;

// ---- RxConfig and the receive filter ----------------------------------------------------------

inline constexpr UCHAR kRxConfigAcceptAllPhys = 0x01;
inline constexpr UCHAR kRxConfigAcceptStation = 0x02;
inline constexpr UCHAR kRxConfigAcceptMulticast = 0x04;
inline constexpr UCHAR kRxConfigAcceptBroadcast = 0x08;
inline constexpr ULONG kRxConfigFixed = 0x0000E70Eu;  // the fixed fields 0x0700 and 0xE000, and 0x0E

// ---- PHY registers (clause 22) and their values ---------------------------------------------

inline constexpr ULONG kPhyRegControl = 0;
inline constexpr ULONG kPhyRegAdvertise = 4;
inline constexpr ULONG kPhyRegGigabitControl = 9;
inline constexpr ULONG kPhyRegPage = 31;

inline constexpr USHORT kPhyControlReset = 0x8000;
inline constexpr USHORT kPhyControlAutonegRestart = 0x1200;  // negotiation enabled and restarted
inline constexpr USHORT kPhyAdvertiseKeep = 0x0C1F;           // selector field and bits 10-11
inline constexpr USHORT kPhyAdvertise10And100All = 0x01E0;
inline constexpr USHORT kPhyAdvertiseSelector802Dot3 = 0x0001;
inline constexpr USHORT kPhyGigabitAdvertiseAll = 0x0300;

inline constexpr ULONG kMdioPolls = 100;
inline constexpr ULONG kMdioStallUs = 100;
inline constexpr ULONG kMdioReadTimedOut = 0xFFFFFFFFu;
inline constexpr ULONG kPhyResetCountdown = 50;
inline constexpr ULONG kPhyResetStallUs = 100;

// ---- Per-variant PHY settings, loaded in this order ------------------------------------------

struct PhyWrite {
    UCHAR Reg;
    USHORT Value;
};

// Variants 2 and 3: a page-1 preamble, seven groups of registers 3, 2, 1,
// 0, 4, 4, and the return to page 0.
inline constexpr PhyWrite kPhySettingsV2[] = {
    {31, 0x0001}, {6, 0x006E}, {8, 0x0708}, {21, 0x4000}, {24, 0x65C7}, {31, 0x0001},
    {3, 0x00A1}, {2, 0x0008}, {1, 0x0120}, {0, 0x1000}, {4, 0x0800}, {4, 0x0000},
    {3, 0xFF41}, {2, 0xDF60}, {1, 0x0140}, {0, 0x0077}, {4, 0x7800}, {4, 0x7000},
    {3, 0x802F}, {2, 0x4F02}, {1, 0x0409}, {0, 0xF0F9}, {4, 0x9800}, {4, 0x9000},
    {3, 0xDF01}, {2, 0xDF20}, {1, 0xFF95}, {0, 0xBA00}, {4, 0xA800}, {4, 0xA000},
    {3, 0xFF41}, {2, 0xDF20}, {1, 0x0140}, {0, 0x00BB}, {4, 0xB800}, {4, 0xB000},
    {3, 0xDF41}, {2, 0xDC60}, {1, 0x6340}, {0, 0x007D}, {4, 0xD800}, {4, 0xD000},
    {3, 0xDF01}, {2, 0xDF20}, {1, 0x100A}, {0, 0xA0FF}, {4, 0xF800}, {4, 0xF000},
    {31, 0x0000}, {11, 0x0000}, {0, 0x9200},
};
static_assert(sizeof(kPhySettingsV2) / sizeof(kPhySettingsV2[0]) == 51, "variants 2 and 3 load 51 writes");

inline constexpr PhyWrite kPhySettingsV4[] = {{31, 0x0002}, {1, 0x90D0}, {31, 0x0000}};

inline constexpr PhyWrite kPhySettingsV12[] = {{31, 0x0001}, {16, 0xF41B}, {31, 0x0000}};

inline constexpr PhyWrite kPhySettingsV16[] = {
    {31, 0x0002}, {0, 0x88D4}, {1, 0x82B1}, {3, 0x7002}, {8, 0x9E30}, {9, 0x01F0},
    {10, 0x5500}, {31, 0x0003}, {18, 0xC096}, {22, 0x000A}, {31, 0x0000},
};
