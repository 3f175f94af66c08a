/*
 * Turns the bytes of a driver file into executable memory in four stages: header checks on the
 * file, a copy into a fresh writable mapping, fix-ups in that mapping, then page protections. The
 * header stage gathers the fields into one record, and the later stages work from that record
 * while reading the mapping through a bounds-checked view. A failed check throws, which unwinds
 * the load and releases the mapping. The fix-ups have a fixed order: the TLS check needs addresses
 * not yet relocated, and relocation and import binding both need pages that are still writable.
 * Ownership of the mapping passes to the returned object only at the very end.
 */
#include "emu/image/loaded_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "emu/image/checksum.h"
#include "emu/image/pe_format.h"

namespace emu::image {

namespace {

std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

[[noreturn]] void refuse(const std::string& why) {
    throw LoadError(why);
}

// Bounds-checked little-endian reads from a byte range (the file, or the
// mapped image); `what` says in the refusal which range it was.
class Bytes {
public:
    // Holds a pointer only, so the range must outlive this object. The mapped image's view sees
    // later writes to the mapping, such as relocated addresses.
    Bytes(const std::uint8_t* data, std::size_t size, const char* what) : data_(data), size_(size), what_(what) {}
    // Comparing the length with what remains after the offset avoids a sum that could wrap. With a
    // size of 100, offset 98 and length 4 fail because 4 is more than the 2 bytes left.
    bool holds(std::uint64_t offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    void require(std::uint64_t offset, std::uint64_t length, const std::string& item) const {
        if (!holds(offset, length))
            refuse(item + " at " + hex(offset) + "+" + hex(length) + " lies outside the " + what_ + " (" + hex(size_) +
                   " bytes)");
    }
    std::uint16_t u16(std::uint64_t offset, const std::string& item) const {
        require(offset, 2, item);
        return static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
    }
    std::uint32_t u32(std::uint64_t offset, const std::string& item) const {
        require(offset, 4, item);
        std::uint32_t v;
        // The copy allows an offset of any alignment, which file-supplied offsets may well have.
        std::memcpy(&v, data_ + offset, 4);
        return v;
    }
    // A NUL-terminated name of at most 255 characters.
    std::string name(std::uint64_t offset, const std::string& item) const {
        std::string s;
        // Each byte is checked before it is read, so a name with no NUL before the end of the
        // range is refused instead of being read past it.
        for (std::uint64_t i = offset;; ++i) {
            require(i, 1, item);
            if (data_[i] == 0)
                return s;
            // This test comes after the NUL test, so exactly 255 characters followed by a NUL
            // pass, and a 256th character is refused.
            if (s.size() == 255)
                refuse(item + " at " + hex(offset) + " is longer than 255 characters");
            s.push_back(static_cast<char>(data_[i]));
        }
    }
    std::size_t size() const { return size_; }
    // Does no bounds check of its own: the caller must already have called require or holds for
    // the bytes it will read.
    const std::uint8_t* at(std::uint64_t offset) const { return data_ + offset; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    const char* what_;
};

// A size of zero stands for an absent directory, and the stages that use a directory test the
// size, not the rva.
struct Directory {
    std::uint32_t rva = 0, size = 0;
};

struct Section {
    std::string name;
    std::uint32_t rva, virtualSize, rawSize, rawPointer, flags;
    // A zero virtual size falls back to the raw size. The overlap, entry point, copy and
    // protection steps all take their extent from here, so they agree on where a section ends.
    std::uint32_t mappedSize() const { return virtualSize != 0 ? virtualSize : rawSize; }
};

struct Headers {
    // The entry is relative to the image base, while checksumOffset is a position in the file,
    // because the checksum is read from the file bytes.
    std::uint32_t entry, imageBase, sectionAlignment, sizeOfImage, sizeOfHeaders, checksumOffset;
    Directory imports, relocations, tls;
    std::vector<Section> sections;
};

constexpr std::uint32_t kMaxImageSize = 64u << 20;
constexpr std::uint32_t kMaxSections = 96;
constexpr std::uint32_t kMaxImports = 4096;

// A section name fills up to 8 bytes and need not end in a NUL, hence the length limit. Bytes
// outside printable ASCII become '?' so that messages stay readable.
std::string printable(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && p[i] != 0; ++i)
        s.push_back(p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?');
    return s;
}

Directory directory(const Bytes& file, std::uint32_t opt, std::uint32_t count, std::uint32_t index,
                    std::uint32_t sizeOfImage, const char* what) {
    // An optional header may list fewer directories than the index asked for; the entry then
    // counts as absent and no bytes are read for it.
    if (index >= count)
        return {};
    Directory d{file.u32(opt + pe::kOptDirectories + 8 * index, what),
                file.u32(opt + pe::kOptDirectories + 8 * index + 4, what)};
    // Testing the rva first keeps the subtraction from wrapping. With an image of 0x5000 bytes,
    // 0x4F00+0x200 is refused because only 0x100 bytes remain.
    if (d.size != 0 && (d.rva >= sizeOfImage || d.size > sizeOfImage - d.rva))
        refuse(std::string("the ") + what + " " + hex(d.rva) + "+" + hex(d.size) + " lies outside the image (" +
               hex(sizeOfImage) + " bytes)");
    return d;
}

Headers readHeaders(const Bytes& file) {
    Headers h{};
    // 0x40 bytes are just enough for the 4-byte PE offset at 0x3C.
    if (file.size() < 0x40)
        refuse("a file of " + std::to_string(file.size()) + " bytes is too short for an MZ header");
    if (file.u16(0, "MZ signature") != pe::kDosMagic)
        refuse("no MZ signature at the start of the file");
    std::uint32_t peOffset = file.u32(pe::kDosNewHeader, "PE header offset");
    if (file.u32(peOffset, "PE signature") != pe::kSignature)
        refuse("no PE signature at " + hex(peOffset));
    std::uint32_t fh = peOffset + 4;
    std::uint16_t machine = file.u16(std::uint64_t(fh) + pe::kFileMachine, "file header");
    if (machine != pe::kMachineI386)
        refuse("machine " + hex(machine) + ", not i386 (0x14c)");
    std::uint32_t sectionCount = file.u16(std::uint64_t(fh) + pe::kFileSectionCount, "file header");
    std::uint32_t optSize = file.u16(std::uint64_t(fh) + pe::kFileOptionalSize, "file header");
    std::uint32_t opt = fh + pe::kFileHeaderSize;
    std::uint16_t magic = file.u16(opt + std::uint64_t(pe::kOptMagic), "optional header");
    if (magic != pe::kMagicPe32)
        refuse("optional header magic " + hex(magic) + ", not PE32 (0x10b)");
    // The fixed fields read below all lie under offset 96, where the directories start, so this
    // test and the require after it cover them.
    if (optSize < pe::kOptDirectories)
        refuse("optional header of " + std::to_string(optSize) + " bytes is too short for PE32");
    file.require(opt, optSize, "optional header");
    std::uint16_t subsystem = file.u16(opt + pe::kOptSubsystem, "optional header");
    if (subsystem != pe::kSubsystemNative)
        refuse("subsystem " + std::to_string(subsystem) + ", not native (1): not a kernel-mode image");

    h.entry = file.u32(opt + pe::kOptEntryPoint, "optional header");
    h.imageBase = file.u32(opt + pe::kOptImageBase, "optional header");
    h.sectionAlignment = file.u32(opt + pe::kOptSectionAlignment, "optional header");
    h.sizeOfImage = file.u32(opt + pe::kOptSizeOfImage, "optional header");
    h.sizeOfHeaders = file.u32(opt + pe::kOptSizeOfHeaders, "optional header");
    h.checksumOffset = opt + pe::kOptCheckSum;
    if (h.sizeOfImage == 0 || h.sizeOfImage > kMaxImageSize)
        refuse("size of image " + hex(h.sizeOfImage) + " is not that of a driver");
    // load copies this many bytes from the file into the mapping, so the count must fit both.
    if (h.sizeOfHeaders > h.sizeOfImage || h.sizeOfHeaders > file.size())
        refuse("size of headers " + hex(h.sizeOfHeaders) + " exceeds the image or the file");
    if (h.sectionAlignment < 0x1000 || (h.sectionAlignment & (h.sectionAlignment - 1)) != 0)
        refuse("section alignment " + hex(h.sectionAlignment) +
               " is not a power of two of at least a page: sections could not have their own protections");

    std::uint32_t dirCount = file.u32(opt + pe::kOptDirectoryCount, "optional header");
    // The limit of 16 is tested first, which also keeps the multiplication small. Sixteen
    // directories need 96 + 8 * 16 = 224 bytes of optional header.
    if (dirCount > 16 || pe::kOptDirectories + 8 * dirCount > optSize)
        refuse(std::to_string(dirCount) + " data directories do not fit an optional header of " +
               std::to_string(optSize) + " bytes");
    h.imports = directory(file, opt, dirCount, pe::kDirImport, h.sizeOfImage, "import directory");
    h.relocations = directory(file, opt, dirCount, pe::kDirBaseReloc, h.sizeOfImage, "relocation directory");
    h.tls = directory(file, opt, dirCount, pe::kDirTls, h.sizeOfImage, "TLS directory");

    if (sectionCount == 0 || sectionCount > kMaxSections)
        refuse(std::to_string(sectionCount) + " sections");
    std::uint64_t table = std::uint64_t(opt) + optSize;
    file.require(table, std::uint64_t(sectionCount) * pe::kSectionHeaderSize, "section table");
    // The end of the last accepted range. Sections must come in ascending order without overlap,
    // though gaps are allowed: a section at 0x1000 of 0x1234 bytes moves it to 0x2234, so a next
    // one at 0x2000 is refused and one at 0x3000 passes.
    std::uint64_t end = h.sizeOfHeaders;
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        std::uint64_t s = table + std::uint64_t(i) * pe::kSectionHeaderSize;
        Section sec{"",
                    file.u32(s + pe::kSectionAddress, "section table"),
                    file.u32(s + pe::kSectionVirtualSize, "section table"),
                    file.u32(s + pe::kSectionRawSize, "section table"),
                    file.u32(s + pe::kSectionRawPointer, "section table"),
                    file.u32(s + pe::kSectionFlags, "section table")};
        sec.name = printable(file.at(s), 8);
        const std::string what = "section " + sec.name;
        // A section without raw data may carry any file pointer, since nothing is copied for it.
        if (sec.rawSize != 0 && !file.holds(sec.rawPointer, sec.rawSize))
            refuse(what + " runs past the end of the file: its data " + hex(sec.rawPointer) + "+" + hex(sec.rawSize) +
                   ", the file " + hex(file.size()) + " bytes");
        if (sec.rva < end)
            refuse(what + " at " + hex(sec.rva) + " overlaps the headers or the section before it");
        if (std::uint64_t(sec.rva) + sec.mappedSize() > h.sizeOfImage)
            refuse(what + " runs past the end of the image: " + hex(sec.rva) + "+" + hex(sec.mappedSize()) +
                   ", the image " + hex(h.sizeOfImage) + " bytes");
        // protect gives each section the access its flags ask for, so this refusal is what keeps
        // pages from being writable and executable at once.
        if ((sec.flags & pe::kSectionWrite) && (sec.flags & pe::kSectionExecute))
            refuse(what + " is both writable and executable");
        end = std::uint64_t(sec.rva) + sec.mappedSize();
        h.sections.push_back(std::move(sec));
    }
    bool entryInCode = std::any_of(h.sections.begin(), h.sections.end(), [&](const Section& s) {
        return (s.flags & pe::kSectionExecute) && h.entry >= s.rva && h.entry - s.rva < s.mappedSize();
    });
    if (!entryInCode)
        refuse("entry point " + hex(h.entry) + " is not in an executable section");
    return h;
}

// The mapping, released unless the load succeeds.
struct Mapping {
    // MAP_FAILED means that nothing is owned; load sets it back to this value to keep the
    // destructor from unmapping an image it has handed over.
    void* base = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping() {
        if (base != MAP_FAILED)
            munmap(base, size);
    }
};

// Rounds up to the host's page size: with 0x1000-byte pages, 0x1234 becomes 0x2000, while 0x2000
// and 0 stay as they are.
std::size_t pageRound(std::size_t n) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Must run before relocate. The callback field holds an address based on the preferred image base,
// and relocation would shift it, making the subtraction of imageBase below wrong.
void checkTls(const Headers& h, const Bytes& image) {
    if (h.tls.size == 0)
        return;
    if (h.tls.size < pe::kTlsDirectorySize)
        refuse("the TLS directory of " + std::to_string(h.tls.size) + " bytes is too short");
    std::uint32_t callbacks = image.u32(h.tls.rva + pe::kTlsCallbacks, "TLS directory");
    if (callbacks == 0)
        return;
    std::uint64_t rva = std::uint64_t(callbacks) - h.imageBase;
    // An address below the image base would have wrapped in the subtraction, so it is refused
    // before the list is read. A list whose first entry is zero is empty and passes.
    if (callbacks < h.imageBase || image.u32(rva, "TLS callback list") != 0)
        refuse("the image has TLS callbacks, which a driver may not have and this loader does not run");
}

void relocate(const Headers& h, std::uint8_t* base, const Bytes& image) {
    // The arithmetic is modulo 2^32, so an image moved downwards works too. For a preferred base
    // of 0x10000 and a mapping at 0x40000000 the delta is 0x3FFF0000, and a stored 0x13000 becomes
    // 0x40003000.
    std::uint32_t delta = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)) - h.imageBase;
    if (h.relocations.size == 0) {
        if (delta != 0)
            refuse("the image has no relocations and cannot run anywhere but at " + hex(h.imageBase));
        return;
    }
    std::uint32_t offset = 0;
    while (offset < h.relocations.size) {
        std::uint32_t left = h.relocations.size - offset;
        std::uint32_t block = h.relocations.rva + offset;
        if (left < pe::kRelocBlockHeader)
            refuse("relocation block at " + hex(block) + " is cut short: " + std::to_string(left) +
                   " bytes left in the directory for its 8-byte header");
        std::uint32_t page = image.u32(block, "relocation block");
        std::uint32_t size = image.u32(block + 4, "relocation block");
        // The lower limit guarantees that the loop advances, the upper one keeps the block within
        // the directory, and the even size means that each 2-byte entry is whole.
        if (size < pe::kRelocBlockHeader || size > left || size % 2 != 0)
            refuse("relocation block for page " + hex(page) + " at " + hex(block) + " claims " + hex(size) +
                   " bytes, " + hex(left) + " left in the directory: it is cut short or malformed");
        for (std::uint32_t e = pe::kRelocBlockHeader; e < size; e += 2) {
            std::uint16_t entry = image.u16(block + e, "relocation entry");
            unsigned type = entry >> 12;
            // An entry packs the type in its top 4 bits and the page offset in the low 12: 0x3004
            // in the block for page 0x1000 is type 3 at 0x1004.
            std::uint64_t target = std::uint64_t(page) + (entry & 0xFFF);
            if (type == pe::kRelocAbsolute)
                continue;
            if (type != pe::kRelocHighLow)
                refuse("relocation of type " + std::to_string(type) + " at " + hex(target) +
                       ": only HIGHLOW (3) is a 32-bit x86 relocation");
            // This checked read also vouches for the write below, which goes to the same 4 bytes
            // through the bare base pointer.
            std::uint32_t value = image.u32(target, "relocated address");
            value += delta;
            std::memcpy(base + target, &value, 4);
        }
        offset += size;
    }
}

std::vector<ImportedRoutine> bindImports(const Headers& h, std::uint8_t* base, const Bytes& image,
                                         const ImportResolver& resolve) {
    std::vector<ImportedRoutine> bound;
    if (h.imports.size == 0)
        return bound;
    // The walk ends at a descriptor whose three fields read here are all zero, not at the
    // directory's size; a table without one ends in a refusal at the edge of the image.
    for (std::uint64_t d = h.imports.rva;; d += pe::kImportDescriptorSize) {
        image.require(d, pe::kImportDescriptorSize, "import descriptor");
        std::uint32_t lookup = image.u32(d + pe::kImportLookup, "import descriptor");
        std::uint32_t nameRva = image.u32(d + pe::kImportName, "import descriptor");
        std::uint32_t addresses = image.u32(d + pe::kImportAddresses, "import descriptor");
        if (lookup == 0 && nameRva == 0 && addresses == 0)
            return bound;
        std::string module = image.name(nameRva, "import module name");
        // Without a separate lookup table the address table itself holds the name entries. That
        // works because each entry is read before its slot is overwritten with the bound address.
        if (lookup == 0)
            lookup = addresses;
        for (std::uint64_t i = 0;; ++i) {
            std::uint32_t entry = image.u32(lookup + 4 * i, "import lookup table of " + module);
            if (entry == 0)
                break;
            if (bound.size() == kMaxImports)
                refuse("more than " + std::to_string(kMaxImports) + " imports");
            if (entry & pe::kImportByOrdinal)
                refuse("imports ordinal " + std::to_string(entry & 0xFFFF) + " from " + module +
                       ": only imports by name can be bound");
            // The entry points at a 2-byte hint, which is skipped to reach the name.
            std::string name = image.name(std::uint64_t(entry) + 2, "name of an import from " + module);
            std::optional<std::uint32_t> address = resolve(module, name);
            if (!address)
                refuse("imports " + name + " from " + module + ", which the emulation does not provide");
            std::uint64_t slot = addresses + 4 * i;
            image.require(slot, 4, "import address of " + name);
            std::memcpy(base + slot, &*address, 4);
            bound.push_back({module, name});
        }
    }
}

// Has to follow relocation and binding, since both write to pages that may end up read-only.
// Making the whole mapping read-only first leaves the headers and the gaps between sections that
// way.
void protect(const Headers& h, const Mapping& m) {
    if (mprotect(m.base, m.size, PROT_READ) != 0)
        refuse("the image's pages cannot be protected");
    auto* base = static_cast<std::uint8_t*>(m.base);
    for (const Section& s : h.sections) {
        if (s.mappedSize() == 0)
            continue;
        int prot = PROT_READ;
        if (s.flags & pe::kSectionWrite)
            prot |= PROT_WRITE;
        if (s.flags & pe::kSectionExecute)
            prot |= PROT_EXEC;
        if (mprotect(base + s.rva, pageRound(s.mappedSize()), prot) != 0)
            refuse("section " + s.name + " cannot be given its protections");
    }
}

}  // namespace

LoadedImage LoadedImage::load(std::span<const std::uint8_t> file, const ImportResolver& resolve) {
    Bytes fileBytes(file.data(), file.size(), "file");
    Headers h = readHeaders(fileBytes);

    Mapping m;
    m.size = pageRound(h.sizeOfImage);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(__x86_64__)
    flags |= MAP_32BIT;  // the image's pointers are 32 bits wide
#endif
    // Anonymous pages start zeroed, which supplies the part of a section that has no data in the
    // file.
    m.base = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (m.base == MAP_FAILED)
        refuse("no room for an image of " + hex(h.sizeOfImage) + " bytes");
    if (reinterpret_cast<std::uintptr_t>(m.base) + m.size - 1 > 0xFFFFFFFFu)
        refuse("the image could not be mapped below 4 GiB");
    auto* base = static_cast<std::uint8_t*>(m.base);
    std::memcpy(base, file.data(), h.sizeOfHeaders);
    // Copies no more than the section's mapped size: of 0x400 raw bytes for a virtual size of
    // 0x320, only 0x320 are copied, so the next section is not touched.
    for (const Section& s : h.sections)
        if (s.rawSize != 0)
            std::memcpy(base + s.rva, file.data() + s.rawPointer, std::min(s.rawSize, s.mappedSize()));

    Bytes image(base, h.sizeOfImage, "image");
    checkTls(h, image);
    relocate(h, base, image);
    LoadedImage loaded;
    loaded.imports_ = bindImports(h, base, image, resolve);
    protect(h, m);

    std::uint32_t stored = fileBytes.u32(h.checksumOffset, "checksum");
    // Computed over the file, because the mapping has by now been changed by relocation and
    // binding.
    std::uint32_t actual = peChecksum(file, h.checksumOffset);
    if (stored == 0)
        refuse("the image has no checksum, which the kernel requires of a driver");
    if (stored != actual)
        refuse("checksum " + hex(stored) + " in the header, but the file's is " + hex(actual));

    loaded.base_ = m.base;
    loaded.size_ = m.size;
    loaded.entryRva_ = h.entry;
    // From here the returned object alone unmaps the pages. Up to this point its base stays null
    // until just above, so a refusal releases them once, through m.
    m.base = MAP_FAILED;
    return loaded;
}

LoadedImage LoadedImage::loadFile(const std::string& path, const ImportResolver& resolve) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw LoadError(path + ": cannot be read");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return load(bytes, resolve);
    } catch (const LoadError& e) {
        // Adds the path to a refusal. Other exceptions, such as one thrown by the resolver, pass
        // through unchanged.
        throw LoadError(path + ": " + e.what());
    }
}

// The source keeps its size and entry, but its null base tells its destructor that there is
// nothing to unmap.
LoadedImage::LoadedImage(LoadedImage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(other.size_),
      entryRva_(other.entryRva_),
      imports_(std::move(other.imports_)) {}

LoadedImage& LoadedImage::operator=(LoadedImage&& other) noexcept {
    // Without this test a self-move would unmap the pages and then store their stale address back.
    if (this != &other) {
        if (base_)
            munmap(base_, size_);
        base_ = std::exchange(other.base_, nullptr);
        size_ = other.size_;
        entryRva_ = other.entryRva_;
        imports_ = std::move(other.imports_);
    }
    return *this;
}

LoadedImage::~LoadedImage() {
    if (base_)
        munmap(base_, size_);
}

}  // namespace emu::image
