// The controller's register window, interrupt causes and DMA descriptor.
// This is the only file that names register offsets and bit values.
#pragma once

#include "ddk/ddk.h"

// ---- Register offsets from IoBase ---------------------------------------------

enum HwRegister : ULONG {
    RegMacAddr = 0x00,  // kStationAddressBytes bytes, 0x00-0x05
    RegMar0 = 0x08,
    RegMar4 = 0x0C,
    RegTallyAddrLow = 0x10,
    RegTallyAddrHigh = 0x14,
    RegTxRingAddrLow = 0x20,
    RegTxRingAddrHigh = 0x24,
    RegChipCommand = 0x37,
    RegTxPoll = 0x38,
    RegIntrMask = 0x3C,
    RegIntrStatus = 0x3E,
    RegTxConfig = 0x40,
    RegRxConfig = 0x44,
    RegRxMissed = 0x4C,
    RegConfigLock = 0x50,
    RegConfig1 = 0x52,
    RegConfig2 = 0x53,
    RegConfig3 = 0x54,
    RegConfig5 = 0x56,
    RegMultiIntr = 0x5C,
    RegPhyAccess = 0x60,
    RegChipSetup64 = 0x64,  // written once at start by one variant
    RegChipSetup68 = 0x68,  // written once at start by one variant
    RegPhyStatus = 0x6C,
    RegChipSetup7C = 0x7C,  // written once at start by variant 5 on a fast bus (variant_start.cpp)
    RegChipSetup82 = 0x82,  // written once at start by one variant
    RegChipSetupD1 = 0xD1,  // written twice at start by one variant
    RegRxMaxSize = 0xDA,
    RegCPlusCommand = 0xE0,
    RegIntrMitigate = 0xE2,
    RegRxRingAddrLow = 0xE4,
    RegRxRingAddrHigh = 0xE8,
    RegEarlyTxThreshold = 0xEC,
};

inline constexpr ULONG kStationAddressBytes = 6;

// The size of the I/O window the controller decodes.
#define HW_IO_WINDOW_SIZE 0x100

// ---- ChipCommand, TxPoll, ConfigLock -----------------------------------------------

#define CHIP_COMMAND_RESET 0x10
#define CHIP_COMMAND_RX_ENABLE 0x08
#define CHIP_COMMAND_TX_ENABLE 0x04

#define TX_POLL_NORMAL_PRIORITY 0x40

#define CONFIG_LOCK_UNLOCK 0xC0
#define CONFIG_LOCK_LOCK 0x00

#define TALLY_DUMP_START 0x08  // in TallyAddrLow: set to start a dump, cleared when written

#define MAR_ACCEPT_ALL 0xFFFFFFFF
#define MAR_ACCEPT_NONE 0x00000000

// ---- Interrupt causes (IntrMask and IntrStatus) ---------------------------------------

#define INTR_RX_OK 0x0001
#define INTR_RX_ERROR 0x0002
#define INTR_TX_OK 0x0004
#define INTR_TX_ERROR 0x0008
#define INTR_LINK_CHANGE 0x0020
#define INTR_RX_OVERFLOW 0x0040

#define ChipInterruptMask \
    ((USHORT)(INTR_RX_OK | INTR_RX_ERROR | INTR_TX_OK | INTR_TX_ERROR | INTR_LINK_CHANGE | INTR_RX_OVERFLOW))

// ---- PhyStatus ------------------------------------------------------------------------------

#define PHY_STATUS_FULL_DUPLEX 0x01
#define PHY_STATUS_LINK_UP 0x02
#define PHY_STATUS_10MBPS 0x04
#define PHY_STATUS_100MBPS 0x08
#define PHY_STATUS_1000MBPS 0x10

// ---- PhyAccess --------------------------------------------------------------------------------

#define PHY_ACCESS_FLAG 0x80000000u
#define PHY_ACCESS_REG_SHIFT 16
#define PHY_ACCESS_REG_MASK 0x1Fu
#define PHY_ACCESS_DATA_MASK 0xFFFFu

// ---- DMA descriptor ------------------------------------------------------------------------------

// Sixteen bytes, four little-endian words, back to back in a 256-byte aligned ring.
struct HwDescriptor {
    ULONG Opts1;
    ULONG Opts2;
    ULONG AddrLow;
    ULONG AddrHigh;
};
static_assert(sizeof(HwDescriptor) == 16, "descriptor is 16 bytes");

#define DESC_OWN 0x80000000u        // the controller owns the descriptor
#define DESC_EOR 0x40000000u        // last descriptor of the ring
#define DESC_FS 0x20000000u         // transmit: first segment of a frame
#define DESC_LS 0x10000000u         // transmit: last segment of a frame
#define DESC_RX_ERROR 0x00200000u   // receive: the frame is in error
#define DESC_TX_LENGTH_MASK 0x0000FFFFu
#define DESC_RX_LENGTH_MASK 0x00003FFFu

#define HW_RING_ALIGNMENT 256

// ---- Chip identification (TxConfig hardware-version bits) -----------------------------------

#define TX_CONFIG_VERSION_MASK 0x7C800000u
#define TX_CONFIG_VERSION_1 0x00000000u  // also what every unknown pattern runs as
#define TX_CONFIG_VERSION_2 0x00800000u
#define TX_CONFIG_VERSION_3 0x04000000u
#define TX_CONFIG_VERSION_4 0x10000000u
#define TX_CONFIG_VERSION_5 0x18000000u
#define TX_CONFIG_VERSION_11 0x30000000u
#define TX_CONFIG_VERSION_12 0x38000000u
#define TX_CONFIG_VERSION_13 0x34000000u
#define TX_CONFIG_VERSION_14 0x30800000u
#define TX_CONFIG_VERSION_15 0x38800000u
#define TX_CONFIG_VERSION_16 0x3C000000u

#define RX_CONFIG_KEEP_MASK 0xFF7E1880u  // every variant's RxConfigMask

#define CONFIG1_IDENTIFIED 0x01  // set during identification
#define CONFIG5_KEEP 0x01        // the one Config5 bit identification keeps

// ---- Chip start ---------------------------------------------------------------------------------

#define CPLUS_COMMAND_BASE 0x0008
#define CPLUS_COMMAND_EXTRA 0x4000   // also set for variants 2 and 3
#define CONFIG2_BUS_CLOCK_MASK 0x07  // variant 5: non-zero takes the further start-up write
#define MULTI_INTR_KEEP_MASK 0xF000
#define EARLY_TX_THRESHOLD_START 0x3F
#define RX_MAX_SIZE_START 0x0640
#define TX_CONFIG_START 0x03000700u
#define CHIP_RESET_POLLS 1000
#define CHIP_RESET_STALL_US 20
#define CHIP_START_SETTLE_US 10

// Values of the variant start-up steps.
#define CHIP_SETUP_82_V2 0x01
#define CHIP_SETUP_7C_V5 0x0007FFFFu
#define CHIP_SETUP_64_V16 0x27000000u
#define CHIP_SETUP_68_V16 0x8000870Cu
#define CHIP_SETUP_D1_V16_FIRST 0x38
#define CHIP_SETUP_D1_V16_SECOND 0x20
#define CONFIG3_V16 0xFE
#define CONFIG1_V16 0xDF

// PCI configuration space offsets and values the start-up touches.
#define PCI_CONFIG_COMMAND 0x04
#define PCI_CONFIG_LATENCY_TIMER 0x0D
#define PCI_CONFIG_V13_WORD_LOW 0x68
#define PCI_CONFIG_V13_WORD_HIGH 0x69
#define PCI_CONFIG_V16_BYTE 0x79
#define PCI_LATENCY_TIMER_START 0x40
#define PCI_COMMAND_V5_KEEP 0x00EF  // also clears the whole upper byte
#define PCI_V13_WORD_LOW_VALUE 0x0000
#define PCI_V13_WORD_HIGH_VALUE 0x0008
#define PCI_V16_BYTE_CLEAR 0x20  // AND with 0xDF
#define PCI_V16_BYTE_SET 0x50

// ---- RxConfig and the receive filter ----------------------------------------------------------

#define RX_CONFIG_ACCEPT_ALL_PHYS 0x01
#define RX_CONFIG_ACCEPT_STATION 0x02
#define RX_CONFIG_ACCEPT_MULTICAST 0x04
#define RX_CONFIG_ACCEPT_BROADCAST 0x08
#define RX_CONFIG_FIXED 0x0000E70Eu  // the fixed fields 0x0700 and 0xE000, and 0x0E

// ---- PHY registers (clause 22) and their values ---------------------------------------------

#define PHY_REG_CONTROL 0
#define PHY_REG_ADVERTISE 4
#define PHY_REG_GIGABIT_CONTROL 9
#define PHY_REG_PAGE 31

#define PHY_CONTROL_RESET 0x8000
#define PHY_CONTROL_AUTONEG_RESTART 0x1200  // negotiation enabled and restarted
#define PHY_ADVERTISE_KEEP 0x0C1F           // selector field and bits 10-11
#define PHY_ADVERTISE_10_100_ALL 0x01E0
#define PHY_ADVERTISE_SELECTOR_802_3 0x0001
#define PHY_GIGABIT_ADVERTISE_ALL 0x0300

#define MDIO_POLLS 100
#define MDIO_STALL_US 100
#define MDIO_READ_TIMED_OUT 0xFFFFFFFFu
#define PHY_RESET_COUNTDOWN 50
#define PHY_RESET_STALL_US 100

// ---- Per-variant PHY settings, loaded in this order ------------------------------------------

struct PhyWrite {
    UCHAR Reg;
    USHORT Value;
};

// Variants 2 and 3: a page-1 preamble, seven groups of registers 3, 2, 1,
// 0, 4, 4, and the return to page 0.
inline constexpr PhyWrite PhySettingsV2[] = {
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
static_assert(sizeof(PhySettingsV2) / sizeof(PhySettingsV2[0]) == 51, "variants 2 and 3 load 51 writes");

inline constexpr PhyWrite PhySettingsV4[] = {{31, 0x0002}, {1, 0x90D0}, {31, 0x0000}};

inline constexpr PhyWrite PhySettingsV12[] = {{31, 0x0001}, {16, 0xF41B}, {31, 0x0000}};

inline constexpr PhyWrite PhySettingsV16[] = {
    {31, 0x0002}, {0, 0x88D4}, {1, 0x82B1}, {3, 0x7002}, {8, 0x9E30}, {9, 0x01F0},
    {10, 0x5500}, {31, 0x0003}, {18, 0xC096}, {22, 0x000A}, {31, 0x0000},
};
