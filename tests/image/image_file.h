// The images the windows preset built, read into memory, and where in such
// a file its headers, sections and directories are: what the refusal tests
// need to break one thing in a copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/image/pe_format.h"

namespace gbe8::test {

// An image the windows preset built ("gbe8.sys", "cdecl-probe.sys").
inline std::string WindowsImage(const char* name) {
    return std::string(GBE8_WINDOWS_IMAGES) + "/" + name;
}

inline std::vector<std::uint8_t> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + " cannot be read: make sys builds it");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PeFile {
public:
    explicit PeFile(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}

    std::uint16_t u16(std::size_t at) const {
        std::uint16_t v;
        std::memcpy(&v, span(at, 2), 2);
        return v;
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v;
        std::memcpy(&v, span(at, 4), 4);
        return v;
    }
    void put16(std::size_t at, std::uint16_t v) { std::memcpy(span(at, 2), &v, 2); }
    void put32(std::size_t at, std::uint32_t v) { std::memcpy(span(at, 4), &v, 4); }

    std::size_t fileHeader() const { return u32(emu::image::pe::kDosNewHeader) + 4; }
    std::size_t optionalHeader() const { return fileHeader() + emu::image::pe::kFileHeaderSize; }
    std::size_t directory(std::uint32_t index) const {
        return optionalHeader() + emu::image::pe::kOptDirectories + 8 * index;
    }
    std::uint32_t imageBase() const { return u32(optionalHeader() + emu::image::pe::kOptImageBase); }
    // The section header named `name` (".text", ...).
    std::size_t section(const char* name) const {
        std::uint16_t count = u16(fileHeader() + emu::image::pe::kFileSectionCount);
        std::uint16_t optSize = u16(fileHeader() + emu::image::pe::kFileOptionalSize);
        for (std::size_t i = 0; i < count; i++) {
            std::size_t s = optionalHeader() + optSize + i * emu::image::pe::kSectionHeaderSize;
            if (std::strncmp(reinterpret_cast<const char*>(&bytes.at(s)), name, 8) == 0)
                return s;
        }
        throw std::runtime_error(std::string("no section ") + name);
    }
    // The file offset of an address inside a section with data in the file.
    std::size_t fileOffset(std::uint32_t rva) const {
        for (const char* name : {".text", ".rdata", ".idata", ".reloc"}) {
            std::size_t s = section(name);
            std::uint32_t start = u32(s + emu::image::pe::kSectionAddress);
            if (rva >= start && rva - start < u32(s + emu::image::pe::kSectionRawSize))
                return u32(s + emu::image::pe::kSectionRawPointer) + (rva - start);
        }
        throw std::runtime_error("no file data at that address");
    }
    // The file offset of the first occurrence of `text`.
    std::size_t find(const std::string& text) const {
        auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
        if (it == bytes.end())
            throw std::runtime_error("no " + text + " in the image");
        return static_cast<std::size_t>(it - bytes.begin());
    }

    std::vector<std::uint8_t> bytes;

private:
    std::uint8_t* span(std::size_t at, std::size_t n) const {
        if (at > bytes.size() || n > bytes.size() - at)
            throw std::out_of_range("past the end of the image");
        return const_cast<std::uint8_t*>(bytes.data()) + at;
    }
};

}  // namespace gbe8::test
