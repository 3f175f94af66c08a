// A tiny PCI function for the platform's own tests: a byte-wide register
// file in an I/O BAR, a memory BAR, a configuration space with a vendor and
// device ID, and an interrupt status/mask pair that drives its line.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "emu/device.h"

namespace emu::test {

// Keeps all device state in one little-endian byte array, and works out the interrupt level from
// it instead of storing it. Port writes and raise() both end in updateLine(), which drives the
// line high while any status bit is also set in the mask. The host pointer set by attach() is the
// way out for DMA, the clock and the line, so those helpers need an attached device, while
// register and configuration access work without one. Tests may write regs directly, but the line
// then follows only at the next port write or raise().
class FakeDevice : public Device {
public:
    static constexpr std::uint32_t kIoSize = 256;
    static constexpr std::uint32_t kMemorySize = 4096;
    static constexpr std::uint32_t kIntrMask = 0x3C;    // u16
    static constexpr std::uint32_t kIntrStatus = 0x3E;  // u16, write 1 to clear

    FakeDevice() {
        config_.fill(0);
        // Stored low byte first, so four bytes read from offset 0 come out as EC 10 69 81.
        putConfig16(0x00, 0x10EC);
        putConfig16(0x02, 0x8169);
    }

    void attach(const DeviceHost& host) override {
        // Keeps a pointer, not a copy: the host must stay alive until detach().
        host_ = &host;
        ++attaches;
    }
    void detach() override {
        host_ = nullptr;
        ++detaches;
    }

    std::uint32_t configRead(std::uint32_t offset, void* buf, std::uint32_t len) override {
        // Checked before the subtraction below, which would wrap for an offset past the end. A
        // read that straddles the end is cut short: offset 254 with length 4 returns 2.
        if (offset >= config_.size())
            return 0;
        std::uint32_t n = std::min<std::uint32_t>(len, static_cast<std::uint32_t>(config_.size()) - offset);
        std::memcpy(buf, config_.data() + offset, n);
        return n;
    }
    std::uint32_t configWrite(std::uint32_t offset, const void* buf, std::uint32_t len) override {
        if (offset >= config_.size())
            return 0;
        std::uint32_t n = std::min<std::uint32_t>(len, static_cast<std::uint32_t>(config_.size()) - offset);
        std::memcpy(config_.data() + offset, buf, n);
        return n;
    }

    std::vector<Bar> bars() const override { return {{Bar::Kind::Io, kIoSize}, {Bar::Kind::Memory, kMemorySize}}; }

    std::uint32_t portRead(std::uint32_t offset, unsigned width) override {
        std::uint32_t v = 0;
        // The lowest offset gives the lowest byte: 0x34 then 0x12 reads as 0x1234. Bytes past the
        // range read as zero.
        for (unsigned i = 0; i < width && offset + i < kIoSize; ++i)
            v |= std::uint32_t(regs[offset + i]) << (8 * i);
        ++reads;
        return v;
    }
    void portWrite(std::uint32_t offset, unsigned width, std::uint32_t value) override {
        ++writes;
        // Only a 16-bit write exactly here clears causes: status 0x0005 written with 0x0001 leaves
        // 0x0004. Other writes store their bytes as given.
        if (offset == kIntrStatus && width == 2) {
            setStatus(status() & ~static_cast<std::uint16_t>(value));
        } else {
            for (unsigned i = 0; i < width && offset + i < kIoSize; ++i)
                regs[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
            updateLine();
        }
        // Runs last, so the hook sees the registers and the line as the write left them.
        if (onWrite)
            onWrite(offset, width, value);
    }

    // The mask as a register the driver's ISR writes too (0 masks everything).
    std::optional<std::uint32_t> isrShared(std::uint32_t offset, unsigned width) const override {
        // True when the access overlaps the mask's two bytes: four bytes at 0x3A do, two bytes at
        // 0x3E do not.
        if (maskSharedWithIsr && offset < kIntrMask + 2 && offset + width > kIntrMask)
            return 0u;
        return std::nullopt;
    }
    bool maskSharedWithIsr = false;

    // Raises interrupt causes (they show on the line when unmasked).
    void raise(std::uint16_t bits) { setStatus(status() | bits); }
    std::uint16_t status() const { return reg16(kIntrStatus); }
    std::uint16_t mask() const { return reg16(kIntrMask); }

    bool dmaRead(PhysAddr pa, void* dst, std::size_t len) { return host_->dma.dmaRead(pa, dst, len); }
    bool dmaWrite(PhysAddr pa, const void* src, std::size_t len) { return host_->dma.dmaWrite(pa, src, len); }
    Clock& clock() { return host_->clock; }
    // Bypasses status and mask; the next updateLine() overrides this level.
    void setLine(bool level) { host_->irq.setLevel(level); }
    bool attached() const { return host_ != nullptr; }

    void putConfig16(std::uint32_t offset, std::uint16_t v) {
        config_[offset] = static_cast<std::uint8_t>(v);
        config_[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    }

    std::array<std::uint8_t, kIoSize> regs{};
    std::function<void(std::uint32_t offset, unsigned width, std::uint32_t value)> onWrite;
    int attaches = 0;
    int detaches = 0;
    int reads = 0;
    int writes = 0;

private:
    std::uint16_t reg16(std::uint32_t o) const { return static_cast<std::uint16_t>(regs[o] | (regs[o + 1] << 8)); }
    void setStatus(std::uint16_t v) {
        regs[kIntrStatus] = static_cast<std::uint8_t>(v);
        regs[kIntrStatus + 1] = static_cast<std::uint8_t>(v >> 8);
        updateLine();
    }
    void updateLine() {
        // Without a host only the registers change, so causes can be raised before attach().
        if (host_)
            host_->irq.setLevel((status() & mask()) != 0);
    }

    const DeviceHost* host_ = nullptr;
    std::array<std::uint8_t, 256> config_{};
};

}  // namespace emu::test
