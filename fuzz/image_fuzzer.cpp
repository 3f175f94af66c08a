// The PE32 loader over corrupted copies of the real gbe8.sys: each input is
// a list of byte patches (and perhaps a truncation) applied to the image as
// built. The loader must load the copy or refuse it with a LoadError; any
// other exception, a crash or a sanitizer report is a finding. Nothing of
// the image runs: imports bind to placeholder addresses.
//
// Input: records of 4 bytes, a 24-bit offset and a value. An offset with
// its top bit set patches the headers (the first 1 KiB), where most checks
// look; otherwise anywhere in the file. Two bytes left over cut the file to
// that fraction (of 65536) of its length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "emu/image/loaded_image.h"

namespace {

constexpr std::size_t kHeaders = 0x400;

const std::vector<std::uint8_t>& RealImage() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(GBE8_FUZZ_IMAGE, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "image fuzzer: %s cannot be read (make sys builds it)\n", GBE8_FUZZ_IMAGE);
            std::abort();
        }
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// The names the intact image imports; others stay unresolved, so a
// corrupted name is refused as a real one would be.
const std::set<std::string>& KnownImports() {
    static const std::set<std::string> names = [] {
        std::set<std::string> n;
        auto any = [](std::string_view, std::string_view) -> std::optional<std::uint32_t> { return 0x1000; };
        emu::image::LoadedImage intact = emu::image::LoadedImage::load(RealImage(), any);
        for (const auto& i : intact.imports())
            n.insert(i.name);
        return n;
    }();
    return names;
}

std::optional<std::uint32_t> Placeholder(std::string_view, std::string_view name) {
    if (KnownImports().count(std::string(name)) == 0)
        return std::nullopt;
    return 0x1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image = RealImage();
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t offset = data[i] | data[i + 1] << 8 | (data[i + 2] & 0x7F) << 16;
        std::size_t limit = (data[i + 2] & 0x80) ? kHeaders : image.size();
        image[offset % limit] = data[i + 3];
    }
    if (size - i >= 2)
        image.resize(image.size() * (data[i] | data[i + 1] << 8) / 65536);
    try {
        emu::image::LoadedImage::load(image, &Placeholder);
    } catch (const emu::image::LoadError&) {
    }
    return 0;
}
