/*
 * Sums a file as little-endian 16-bit words, folding carries back in, then adds its length.
 */
#include "emu/image/checksum.h"

namespace emu::image {

std::uint32_t peChecksum(std::span<const std::uint8_t> file, std::size_t fieldOffset) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        // Whole words are skipped, so fieldOffset must be even.
        bool inField = i >= fieldOffset && i < fieldOffset + 4;
        std::uint32_t word = file[i];
        if (i + 1 < file.size())
            word |= std::uint32_t(file[i + 1]) << 8;
        if (!inField)
            total += word;
        // 0xFFFF + 2 = 0x10001 folds to 2.
        total = (total & 0xFFFF) + (total >> 16);
    }
    total = (total & 0xFFFF) + (total >> 16);
    return static_cast<std::uint32_t>(total + file.size());
}

}  // namespace emu::image
