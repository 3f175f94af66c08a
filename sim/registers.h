// Offsets and bits of the controller's I/O register window, as the
// simulator implements them.
#pragma once

#include <cstdint>

namespace sim::reg {

inline constexpr std::uint32_t kWindowSize = 256;

inline constexpr std::uint32_t kMacAddr = 0x00;  // 6 bytes
// The two halves of the 64-bit multicast hash: index 37 is bit 5 of kMar4.
inline constexpr std::uint32_t kMar0 = 0x08;
inline constexpr std::uint32_t kMar4 = 0x0C;
inline constexpr std::uint32_t kTallyAddrLow = 0x10;
inline constexpr std::uint32_t kTallyAddrHigh = 0x14;
inline constexpr std::uint32_t kTxRingAddrLow = 0x20;
inline constexpr std::uint32_t kTxRingAddrHigh = 0x24;
inline constexpr std::uint32_t kChipCommand = 0x37;
inline constexpr std::uint32_t kTxPoll = 0x38;
// Mask and status are 16 bits wide and adjacent, so a 32-bit access at 0x3C spans both.
inline constexpr std::uint32_t kIntrMask = 0x3C;
inline constexpr std::uint32_t kIntrStatus = 0x3E;
inline constexpr std::uint32_t kTxConfig = 0x40;
inline constexpr std::uint32_t kRxConfig = 0x44;
inline constexpr std::uint32_t kRxMissed = 0x4C;
inline constexpr std::uint32_t kConfigLock = 0x50;
inline constexpr std::uint32_t kConfig1 = 0x52;
inline constexpr std::uint32_t kConfig2 = 0x53;
inline constexpr std::uint32_t kConfig3 = 0x54;
inline constexpr std::uint32_t kConfig5 = 0x56;
inline constexpr std::uint32_t kMultiIntr = 0x5C;
inline constexpr std::uint32_t kPhyAccess = 0x60;
inline constexpr std::uint32_t kStartup64 = 0x64;
inline constexpr std::uint32_t kStartup68 = 0x68;
inline constexpr std::uint32_t kPhyStatus = 0x6C;
inline constexpr std::uint32_t kStartup7C = 0x7C;  // the further start-up write of variant 5
inline constexpr std::uint32_t kStartup82 = 0x82;
inline constexpr std::uint32_t kStartupD1 = 0xD1;
inline constexpr std::uint32_t kRxMaxSize = 0xDA;
inline constexpr std::uint32_t kCPlusCommand = 0xE0;
inline constexpr std::uint32_t kIntrMitigate = 0xE2;
inline constexpr std::uint32_t kRxRingAddrLow = 0xE4;
inline constexpr std::uint32_t kRxRingAddrHigh = 0xE8;
inline constexpr std::uint32_t kEarlyTxThreshold = 0xEC;

// ChipCommand
inline constexpr std::uint8_t kCmdReset = 0x10;
inline constexpr std::uint8_t kCmdRxEnable = 0x08;
inline constexpr std::uint8_t kCmdTxEnable = 0x04;
// TxPoll
inline constexpr std::uint8_t kTxPollNormal = 0x40;
// TallyAddrLow
inline constexpr std::uint32_t kTallyDumpCommand = 0x08;
// Drops the low six bits, the dump command among them, and leaves a 64-byte aligned address:
// 0x12345648 becomes 0x12345640.
inline constexpr std::uint32_t kTallyAddrMask = 0xFFFFFFC0;
// ConfigLock
inline constexpr std::uint8_t kConfigUnlock = 0xC0;
// TxConfig
inline constexpr std::uint32_t kTxConfigVersionMask = 0x7C800000;
// PhyAccess
inline constexpr std::uint32_t kPhyFlag = 0x80000000;
// The register number occupies bits 16 to 20 and the data bits 0 to 15, so register 4 with data
// 0x01E1 packs to 0x000401E1 before kPhyFlag is added. kPhyRegMask applies after shifting down.
inline constexpr unsigned kPhyRegShift = 16;
inline constexpr std::uint32_t kPhyRegMask = 0x1F;
inline constexpr std::uint32_t kPhyDataMask = 0xFFFF;
// PhyStatus
inline constexpr std::uint8_t kPhyFullDuplex = 0x01;
inline constexpr std::uint8_t kPhyLinkUp = 0x02;
// Each speed has its own bit: a gigabit full-duplex link is 0x10 | 0x02 | 0x01 = 0x13.
inline constexpr std::uint8_t kPhy10 = 0x04;
inline constexpr std::uint8_t kPhy100 = 0x08;
inline constexpr std::uint8_t kPhy1000 = 0x10;

// Interrupt causes (IntrMask and IntrStatus)
inline constexpr std::uint16_t kIntRxOk = 0x0001;
// Both registers use the same positions, so ANDing them yields the enabled causes: status 0x0031
// with mask 0x0025 leaves 0x0021, receive OK and link change.
inline constexpr std::uint16_t kIntRxError = 0x0002;
inline constexpr std::uint16_t kIntTxOk = 0x0004;
inline constexpr std::uint16_t kIntTxError = 0x0008;
inline constexpr std::uint16_t kIntRxDescUnavailable = 0x0010;
inline constexpr std::uint16_t kIntLinkChange = 0x0020;
inline constexpr std::uint16_t kIntRxOverflow = 0x0040;
inline constexpr std::uint16_t kIntTxDescUnavailable = 0x0080;  // never raised by the engines
inline constexpr std::uint16_t kIntSystemError = 0x8000;

}  // namespace sim::reg

namespace sim::desc {

// Descriptor n starts n * 16 bytes into its ring, so number 3 is at byte 48.
inline constexpr std::uint32_t kSize = 16;
// The first word holds OWN and the flags: the word driver and controller
// hand a descriptor over with.
inline constexpr std::uint32_t kOwnershipWordBytes = 4;
// Set while the controller holds the descriptor, clear while the driver does. The flags share its
// word and so change hands in the same store.
inline constexpr std::uint32_t kOwn = 0x80000000;
// Marks the ring's last descriptor; the walk wraps to the first one after it.
inline constexpr std::uint32_t kEor = 0x40000000;
// A frame in a single descriptor carries both kFirst and kLast, 0x30000000 together.
inline constexpr std::uint32_t kFirst = 0x20000000;
inline constexpr std::uint32_t kLast = 0x10000000;
inline constexpr std::uint32_t kRxTooLong = 0x00400000;
inline constexpr std::uint32_t kRxErrorSummary = 0x00200000;
inline constexpr std::uint32_t kRxRunt = 0x00100000;
inline constexpr std::uint32_t kRxCrc = 0x00080000;
inline constexpr std::uint32_t kRxAlignment = 0x00040000;
inline constexpr std::uint32_t kTxLengthMask = 0xFFFF;
// Two bits narrower than the transmit length, so at most 16383. Masking strips the flags:
// 0x3000003C gives 0x3C, 60 bytes.
inline constexpr std::uint32_t kRxLengthMask = 0x3FFF;

}  // namespace sim::desc
