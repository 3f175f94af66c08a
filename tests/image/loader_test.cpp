// The loader over gbe8.sys as built, and over copies of it with one thing
// broken: each copy is refused with a message that names the cause, and
// nothing is mapped or run.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu/image/kernel_exports.h"
#include "emu/image/loaded_image.h"
#include "tests/image/image_file.h"

namespace {

namespace pe = emu::image::pe;
using gbe8::test::PeFile;
using gbe8::test::ReadImage;
using gbe8::test::WindowsImage;

// Reads the image anew on each call, so an edit made to one copy never reaches the next test or
// the next broken case.
PeFile RealImage() {
    return PeFile(ReadImage(WindowsImage("gbe8.sys")));
}

// A refusal leaves here as a LoadError. kernelExport is what the loader asks for each import's
// address, so an import it does not know ends the load.
emu::image::LoadedImage Load(const PeFile& f) {
    return emu::image::LoadedImage::load(f.bytes, &emu::image::kernelExport);
}

// Checks results that depend on the mapping: entry point, import list and one relocated address.
TEST(LoaderTest, MapsRelocatesAndBindsTheImageAsBuilt) {
    PeFile f = RealImage();
    emu::image::LoadedImage image = Load(f);
    EXPECT_GE(image.entryPoint(), image.base());
    EXPECT_LT(image.entryPoint(), image.base() + image.size());
    // Addresses inside the image are 32 bits wide, so the whole mapping has to end at or below 4
    // GB.
    EXPECT_LE(image.base() + image.size(), 0x1'0000'0000ull);

    // Without this flag an empty import list would pass, as the loop's own check would never run.
    bool registers = false;
    for (const auto& i : image.imports()) {
        registers |= i.name == "NdisMRegisterMiniportDriver";
        EXPECT_TRUE(i.module == "NDIS.SYS" || i.module == "ntoskrnl.exe" || i.module == "HAL.dll") << i.module;
    }
    EXPECT_TRUE(registers);

    // The first HIGHLOW address now points into the mapping, moved by as
    // much as the image was.
    std::size_t reloc = f.fileOffset(f.u32(f.directory(pe::kDirBaseReloc)));
    // A block starts with its page's RVA, and 16-bit entries follow the header: type in the top 4
    // bits, offset in the low 12. Page 0x1000 with entry 0x3010 gives type 3 and target 0x1010.
    std::uint32_t page = f.u32(reloc);
    std::uint16_t entry = f.u16(reloc + pe::kRelocBlockHeader);
    ASSERT_EQ(entry >> 12, pe::kRelocHighLow);
    std::uint32_t target = page + (entry & 0xFFF);
    std::uint32_t mapped;
    std::memcpy(&mapped, reinterpret_cast<const void*>(image.base() + target), 4);
    // The move is cut to 32 bits and wraps, so a base below the preferred one works too. A stored
    // 0x11010 with preferred base 0x10000, mapped at 0x400000, must read 0x401010.
    EXPECT_EQ(mapped, f.u32(f.fileOffset(target)) + std::uint32_t(image.base() - f.imageBase()));
}

struct Broken {
    const char* name;
    std::function<void(PeFile&)> breakIt;
    const char* refusal;  // part of the message
};

// Each edit starts from an intact file. ImportRenamed overwrites the last letter, index 17, so the
// name keeps its length and nothing after it moves. That edit leaves the stored checksum as it
// was, yet the case expects the import's message, so it relies on that cause being the one
// reported.
const Broken kBroken[] = {
    {"ImportRenamed", [](PeFile& f) { f.bytes[f.find("NdisMPauseComplete") + 17] = 'X'; },
     "imports NdisMPauseCompletX from NDIS.SYS, which the emulation does not provide"},
    {"ImportByOrdinal",
     [](PeFile& f) {
         std::size_t descriptor = f.fileOffset(f.u32(f.directory(pe::kDirImport)));
         // Two RVAs are followed, directory to first descriptor to its lookup table, whose first
         // entry becomes an ordinal. The expected text stops before the module, which depends on
         // the descriptor that comes first.
         f.put32(f.fileOffset(f.u32(descriptor + pe::kImportLookup)), pe::kImportByOrdinal | 5);
     },
     "imports ordinal 5 from"},
    {"SectionCutShort",
     [](PeFile& f) {
         std::size_t s = f.section(".rdata");
         // The headers still promise the full section: raw data at 0x600 of size 0x400 leaves a
         // file of 0x800 bytes.
         f.bytes.resize(f.u32(s + pe::kSectionRawPointer) + f.u32(s + pe::kSectionRawSize) / 2);
     },
     "section .rdata runs past the end of the file"},
    {"SectionPastTheImage", [](PeFile& f) { f.put32(f.section(".reloc") + pe::kSectionVirtualSize, 0x100000); },
     "section .reloc runs past the end of the image"},
    {"RelocationBlockCutShort",
     [](PeFile& f) { f.put32(f.directory(pe::kDirBaseReloc) + 4, f.u32(f.directory(pe::kDirBaseReloc) + 4) - 6); },
     "is cut short or malformed"},
    {"RelocationOfAnotherType",
     [](PeFile& f) {
         std::size_t entry = f.fileOffset(f.u32(f.directory(pe::kDirBaseReloc))) + pe::kRelocBlockHeader;
         // Keeps the offset and replaces only the type: 0x3010 becomes 0xA010.
         f.put16(entry, std::uint16_t((f.u16(entry) & 0x0FFF) | 0xA000));
     },
     "relocation of type 10"},
    {"OtherMachine", [](PeFile& f) { f.put16(f.fileHeader() + pe::kFileMachine, 0x8664); }, "machine 0x8664, not i386"},
    {"Pe32Plus", [](PeFile& f) { f.put16(f.optionalHeader() + pe::kOptMagic, 0x20B); }, "not PE32"},
    {"NotNative", [](PeFile& f) { f.put16(f.optionalHeader() + pe::kOptSubsystem, 2); }, "subsystem 2, not native"},
    {"NoMz", [](PeFile& f) { f.put16(0, 0); }, "no MZ signature"},
    {"NoPeSignature", [](PeFile& f) { f.put32(f.u32(pe::kDosNewHeader), 0); }, "no PE signature"},
    {"TooShort", [](PeFile& f) { f.bytes.resize(40); }, "too short"},
    {"ImportDirectoryOutside",
     [](PeFile& f) { f.put32(f.directory(pe::kDirImport), f.u32(f.optionalHeader() + pe::kOptSizeOfImage)); },
     "the import directory"},
    {"WritableCode",
     [](PeFile& f) {
         std::size_t s = f.section(".text");
         f.put32(s + pe::kSectionFlags, f.u32(s + pe::kSectionFlags) | pe::kSectionWrite);
     },
     "section .text is both writable and executable"},
    {"EntryOutsideCode",
     [](PeFile& f) {
         // The start of .rdata lies inside the image, so a plain bounds check would let it pass.
         f.put32(f.optionalHeader() + pe::kOptEntryPoint, f.u32(f.section(".rdata") + pe::kSectionAddress));
     },
     "is not in an executable section"},
    // A TLS directory in the headers' padding, its callback list naming one routine.
    {"TlsCallbacks",
     [](PeFile& f) {
         // The directory entry holds an RVA, but the callback pointer and the callback itself are
         // full addresses, hence the added image base.
         f.put32(f.directory(pe::kDirTls), 0x300);
         f.put32(f.directory(pe::kDirTls) + 4, pe::kTlsDirectorySize);
         f.put32(0x300 + pe::kTlsCallbacks, f.imageBase() + 0x340);
         f.put32(0x340, f.imageBase() + f.u32(f.optionalHeader() + pe::kOptEntryPoint));
     },
     "TLS callbacks"},
    {"ChecksumWrong", [](PeFile& f) { f.bytes.back() ^= 0x01; }, "checksum"},
    {"NoChecksum", [](PeFile& f) { f.put32(f.optionalHeader() + pe::kOptCheckSum, 0); }, "has no checksum"},
};

TEST(LoaderTest, EveryBrokenCopyIsRefusedWithItsCause) {
    for (const Broken& b : kBroken) {
        SCOPED_TRACE(b.name);
        PeFile f = RealImage();
        b.breakIt(f);
        try {
            Load(f);
            // Reached only when Load returns. The failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "loaded";
        } catch (const emu::image::LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(b.refusal), std::string::npos) << e.what();
        }
    }
}

TEST(LoaderTest, AFileRefusedNamesItsPath) {
    try {
        emu::image::LoadedImage::loadFile("/nonexistent/gbe8.sys", &emu::image::kernelExport);
        ADD_FAILURE() << "loaded";
    } catch (const emu::image::LoadError& e) {
        EXPECT_EQ(std::string(e.what()), "/nonexistent/gbe8.sys: cannot be read");
    }
}

}  // namespace
