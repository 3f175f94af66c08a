#include "sim/pci_config.h"

#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kCommand = 0x04;
constexpr std::uint32_t kBar0 = 0x10;  // I/O
constexpr std::uint32_t kBar1 = 0x14;  // memory, 32-bit, not prefetchable
constexpr std::uint32_t kStatus = 0x06;
constexpr std::uint32_t kCapabilitiesPointer = 0x34;
constexpr std::uint32_t kInterruptPin = 0x3D;
constexpr std::uint8_t kStatusInterrupt = 0x08;
constexpr std::uint8_t kStatusCapabilities = 0x10;
constexpr std::uint8_t kPmNoSoftReset = 0x08;  // D3hot to D0 keeps the function's state
constexpr std::uint32_t kPm = PciConfigSpace::kPmCapability;

// Identification and hardwired fields keep their values whatever is written.
bool readOnly(std::uint32_t off) {
    return off < 0x04                                // vendor, device
           || (off >= 0x06 && off < 0x0C)            // status, revision, class code
           || off == 0x0E                            // header type
           || (off >= 0x18 && off < 0x28)            // unimplemented BARs
           || (off >= 0x28 && off < 0x34)            // cardbus CIS, subsystem IDs, expansion ROM
           || off == kCapabilitiesPointer            // the list: one entry
           || (off >= kInterruptPin && off < 0x40)   // pin, min grant, max latency
           || (off >= kPm && off < kPm + 8 && off != PciConfigSpace::kPmControl);
}

std::uint32_t roundUpPowerOfTwo(std::uint32_t v) {
    std::uint32_t p = 16;
    while (p < v && p < 0x80000000u)
        p <<= 1;
    return p;
}

}  // namespace

PciConfigSpace::PciConfigSpace(const PciIdentity& id)
    : ioBarSize_(roundUpPowerOfTwo(id.ioBarSize)), memoryBarSize_(roundUpPowerOfTwo(id.memoryBarSize)) {
    auto put16 = [this](std::uint32_t off, std::uint16_t v) {
        bytes_[off] = std::uint8_t(v);
        bytes_[off + 1] = std::uint8_t(v >> 8);
    };
    put16(0x00, id.vendorId);
    put16(0x02, id.deviceId);
    put16(kCommand, id.command);
    bytes_[0x08] = id.revision;
    bytes_[0x0B] = 0x02;   // network controller, Ethernet
    bytes_[kBar0] = 0x01;  // I/O space indicator
    put16(0x2C, id.vendorId);
    put16(0x2E, id.deviceId);
    bytes_[0x3C] = id.interruptLine;
    bytes_[kInterruptPin] = 0x01;  // INTA#
    bytes_[kStatus] = kStatusCapabilities;
    bytes_[kCapabilitiesPointer] = kPm;
    bytes_[kPm] = 0x01;      // power management
    bytes_[kPm + 1] = 0x00;  // last capability
    put16(kPm + 2, 0x0003);  // version 1.2; no D1, D2 or PME
    bytes_[kPmControl] = kPmNoSoftReset;
}

void PciConfigSpace::setInterruptPending(bool pending) {
    bytes_[kStatus] = std::uint8_t((bytes_[kStatus] & ~kStatusInterrupt) | (pending ? kStatusInterrupt : 0));
}

std::uint32_t PciConfigSpace::read(std::uint32_t offset, void* buf, std::uint32_t len) const {
    if (offset >= readable_ || buf == nullptr)
        return 0;
    const std::uint32_t n = len < readable_ - offset ? len : readable_ - offset;
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
}

std::uint32_t PciConfigSpace::write(std::uint32_t offset, const void* buf, std::uint32_t len) {
    if (offset >= kSize || buf == nullptr)
        return 0;
    const std::uint32_t n = len < kSize - offset ? len : kSize - offset;
    const auto* src = static_cast<const std::uint8_t*>(buf);
    for (std::uint32_t i = 0; i < n; ++i)
        writeByte(offset + i, src[i]);
    return n;
}

void PciConfigSpace::writeByte(std::uint32_t off, std::uint8_t value) {
    if (readOnly(off))
        return;
    // A BAR keeps only the address bits its size allows, so writing all
    // ones and reading back tells the size, as firmware expects.
    if (off >= kBar0 && off < kBar0 + 4) {
        const std::uint32_t mask = ~(ioBarSize_ - 1);
        const unsigned shift = 8 * (off - kBar0);
        std::uint8_t keep = std::uint8_t(mask >> shift);
        if (off == kBar0)
            keep &= 0xFC;
        bytes_[off] = std::uint8_t((value & keep) | (off == kBar0 ? 0x01 : 0));
        return;
    }
    if (off >= kBar1 && off < kBar1 + 4) {
        const std::uint32_t mask = ~(memoryBarSize_ - 1);
        const unsigned shift = 8 * (off - kBar1);
        std::uint8_t keep = std::uint8_t(mask >> shift);
        if (off == kBar1)
            keep &= 0xF0;
        bytes_[off] = std::uint8_t(value & keep);
        return;
    }
    if (off == kPmControl) {
        // A write of an unsupported state (D1, D2) changes nothing.
        const std::uint8_t state = value & 0x03;
        if (state == 0 || state == 3)
            bytes_[off] = std::uint8_t(kPmNoSoftReset | state);
        return;
    }
    bytes_[off] = value;
}

}  // namespace sim
