// The controller's register window, interrupt causes and DMA descriptor.
// This is the only file that names register offsets and bit values.
#pragma once

#include "ddk/ddk.h"

// ---- Register offsets from IoBase ---------------------------------------------

enum HwRegister : ULONG {
    RegMacAddr = 0x00,  // six bytes, 0x00-0x05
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
    RegChipSetup82 = 0x82,  // written once at start by one variant
    RegChipSetupD1 = 0xD1,  // written twice at start by one variant
    RegRxMaxSize = 0xDA,
    RegCPlusCommand = 0xE0,
    RegIntrMitigate = 0xE2,
    RegRxRingAddrLow = 0xE4,
    RegRxRingAddrHigh = 0xE8,
    RegEarlyTxThreshold = 0xEC,
};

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
