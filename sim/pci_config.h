// The function's 256-byte PCI configuration space.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

struct PciIdentity {
    std::uint16_t vendorId = 0x10EC;
    std::uint16_t deviceId = 0x8168;
    std::uint8_t revision = 0x01;
    std::uint16_t command = 0x0007;  // I/O, memory and bus mastering on, as firmware leaves it
    std::uint8_t interruptLine = 0x0B;
    std::uint32_t ioBarSize = 256;
    std::uint32_t memoryBarSize = 256;
};

class PciConfigSpace {
public:
    static constexpr std::uint32_t kSize = 256;
    // Command register bits the function honours.
    static constexpr std::uint16_t kIoDecode = 0x0001;
    static constexpr std::uint16_t kBusMaster = 0x0004;
    static constexpr std::uint16_t kInterruptDisable = 0x0400;
    // The power-management capability: ID, next pointer, capabilities,
    // then the control/status register whose bits 0-1 are the power state.
    static constexpr std::uint32_t kPmCapability = 0x50;
    static constexpr std::uint32_t kPmControl = kPmCapability + 4;

    explicit PciConfigSpace(const PciIdentity& id);

    // Both transfer at most up to the readable limit (reads) or the end of
    // the space (writes) and return the number of bytes transferred.
    std::uint32_t read(std::uint32_t offset, void* buf, std::uint32_t len) const;
    std::uint32_t write(std::uint32_t offset, const void* buf, std::uint32_t len);

    // Reads stop at this many bytes from the start of the space (a bridge
    // that answers short).
    void setReadableBytes(std::uint32_t n) { readable_ = n < kSize ? n : kSize; }

    std::uint8_t byte(std::uint32_t offset) const { return bytes_[offset % kSize]; }
    std::uint16_t word(std::uint32_t offset) const { return std::uint16_t(byte(offset) | (byte(offset + 1) << 8)); }
    // Consulted on every DMA access and interrupt update: a plain load.
    std::uint16_t command() const { return word(0x04); }
    // 0 (D0) or 3 (D3hot); D1 and D2 are not supported.
    std::uint8_t powerState() const { return bytes_[kPmControl] & 0x03; }
    // The interrupt-status bit of the status register: the function has an
    // interrupt pending, whether or not interrupt-disable keeps it off the line.
    void setInterruptPending(bool pending);

private:
    void writeByte(std::uint32_t offset, std::uint8_t value);

    std::array<std::uint8_t, kSize> bytes_{};
    std::uint32_t ioBarSize_;
    std::uint32_t memoryBarSize_;
    std::uint32_t readable_ = kSize;
};

}  // namespace sim
