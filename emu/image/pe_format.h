// Where the fields of a PE32 image sit: the offsets and values the loader
// reads, from the DOS header to the import and relocation records.
#pragma once

#include <cstdint>

namespace emu::image::pe {

constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::uint32_t kDosNewHeader = 0x3C;
constexpr std::uint32_t kSignature = 0x00004550;  // "PE\0\0"

// The file header follows the 4-byte signature.
constexpr std::uint32_t kFileHeaderSize = 20;
constexpr std::uint32_t kFileMachine = 0;
constexpr std::uint32_t kFileSectionCount = 2;
constexpr std::uint32_t kFileOptionalSize = 16;
constexpr std::uint16_t kMachineI386 = 0x014C;

// The PE32 optional header.
constexpr std::uint16_t kMagicPe32 = 0x010B;
constexpr std::uint32_t kOptMagic = 0;
constexpr std::uint32_t kOptEntryPoint = 16;
constexpr std::uint32_t kOptImageBase = 28;
constexpr std::uint32_t kOptSectionAlignment = 32;
constexpr std::uint32_t kOptSizeOfImage = 56;
constexpr std::uint32_t kOptSizeOfHeaders = 60;
constexpr std::uint32_t kOptCheckSum = 64;
constexpr std::uint32_t kOptSubsystem = 68;
constexpr std::uint32_t kOptDirectoryCount = 92;
constexpr std::uint32_t kOptDirectories = 96;
constexpr std::uint16_t kSubsystemNative = 1;

constexpr std::uint32_t kDirImport = 1;
constexpr std::uint32_t kDirBaseReloc = 5;
constexpr std::uint32_t kDirTls = 9;

constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSectionVirtualSize = 8;
constexpr std::uint32_t kSectionAddress = 12;
constexpr std::uint32_t kSectionRawSize = 16;
constexpr std::uint32_t kSectionRawPointer = 20;
constexpr std::uint32_t kSectionFlags = 36;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

// One import descriptor per module; a zeroed one ends the table.
constexpr std::uint32_t kImportDescriptorSize = 20;
constexpr std::uint32_t kImportLookup = 0;
constexpr std::uint32_t kImportName = 12;
constexpr std::uint32_t kImportAddresses = 16;
constexpr std::uint32_t kImportByOrdinal = 0x80000000;

// Relocation blocks: page address, block size, then 16-bit entries of a
// 4-bit type and a 12-bit offset into the page.
constexpr std::uint32_t kRelocBlockHeader = 8;
constexpr unsigned kRelocAbsolute = 0;  // padding
constexpr unsigned kRelocHighLow = 3;   // a 32-bit address

// The 32-bit TLS directory's list of callbacks (an address, not an RVA).
constexpr std::uint32_t kTlsDirectorySize = 24;
constexpr std::uint32_t kTlsCallbacks = 12;

}  // namespace emu::image::pe
