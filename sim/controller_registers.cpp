// The register file: byte-addressed, little-endian, any access width.
//
// An access is split into the registers it touches; each register sees the
// bytes written to it as a value in its own bit positions plus a byte mask,
// so a narrow access to a wide register behaves like the wide access with
// the other bytes left alone. Offsets that name no register read as 0 and
// ignore writes.
#include <array>

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

namespace {

struct RegisterSpan {
    std::uint8_t base;
    std::uint8_t width;
};

constexpr RegisterSpan kRegisters[] = {
    {0x00, 4},
    {0x04, 2},  // MacAddr
    {reg::kMar0, 4},
    {reg::kMar4, 4},
    {reg::kTallyAddrLow, 4},
    {reg::kTallyAddrHigh, 4},
    {reg::kTxRingAddrLow, 4},
    {reg::kTxRingAddrHigh, 4},
    {reg::kChipCommand, 1},
    {reg::kTxPoll, 1},
    {reg::kIntrMask, 2},
    {reg::kIntrStatus, 2},
    {reg::kTxConfig, 4},
    {reg::kRxConfig, 4},
    {reg::kRxMissed, 4},
    {reg::kConfigLock, 1},
    {reg::kConfig1, 1},
    {reg::kConfig2, 1},
    {reg::kConfig3, 1},
    {reg::kConfig5, 1},
    {reg::kMultiIntr, 2},
    {reg::kPhyAccess, 4},
    {reg::kStartup64, 4},
    {reg::kStartup68, 4},
    {reg::kPhyStatus, 1},
    {reg::kStartup7C, 4},
    {reg::kStartup82, 1},
    {reg::kStartupD1, 1},
    {reg::kRxMaxSize, 2},
    {reg::kCPlusCommand, 2},
    {reg::kIntrMitigate, 2},
    {reg::kRxRingAddrLow, 4},
    {reg::kRxRingAddrHigh, 4},
    {reg::kEarlyTxThreshold, 1},
};

constexpr int kNone = -1;

// For every offset of the window, the register that holds it.
constexpr std::array<int, reg::kWindowSize> buildOwners() {
    std::array<int, reg::kWindowSize> owners{};
    for (int& o : owners)
        o = kNone;
    for (int i = 0; i < int(std::size(kRegisters)); ++i)
        for (unsigned b = 0; b < kRegisters[i].width; ++b)
            owners[kRegisters[i].base + b] = i;
    return owners;
}

constexpr auto kOwners = buildOwners();

bool validWidth(unsigned width) {
    return width == 1 || width == 2 || width == 4;
}

std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

}  // namespace

std::uint32_t Controller::readLocked(std::uint32_t offset, unsigned width) const {
    if (!validWidth(width))
        return 0;
    std::uint32_t result = 0;
    for (unsigned i = 0; i < width; ++i) {
        const std::uint32_t off = offset + i;
        if (off < offset || off >= reg::kWindowSize)
            break;
        const int owner = kOwners[off];
        if (owner == kNone)
            continue;
        const RegisterSpan& r = kRegisters[owner];
        const std::uint32_t byte = (readRegister(r.base) >> (8 * (off - r.base))) & 0xFF;
        result |= byte << (8 * i);
    }
    return result;
}

// The interrupt routine masks the controller (0 masks every cause); every
// other writer of the mask that unmasks must be synchronized with it.
std::optional<std::uint32_t> Controller::isrShared(std::uint32_t offset, unsigned width) const {
    if (offset < reg::kIntrMask + 2 && offset + width > reg::kIntrMask)
        return 0u;
    return std::nullopt;
}

void Controller::portWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (!validWidth(width))
        return;
    Outbox out;
    {
        std::lock_guard lk(mu_);
        if (!decodesPorts()) {
            ++stats_.portsNotDecoded;
            return;
        }
        note({TraceKind::PortWrite, offset, width == 4 ? value : value & ((1u << (8 * width)) - 1), width});
        unsigned i = 0;
        while (i < width) {
            const std::uint32_t off = offset + i;
            if (off < offset || off >= reg::kWindowSize)
                break;
            const int owner = kOwners[off];
            if (owner == kNone) {
                ++i;
                continue;
            }
            const RegisterSpan& r = kRegisters[owner];
            std::uint32_t regValue = 0;
            std::uint32_t mask = 0;
            for (; i < width && offset + i < std::uint32_t(r.base + r.width); ++i) {
                const unsigned shift = 8 * (offset + i - r.base);
                regValue |= ((value >> (8 * i)) & 0xFF) << shift;
                mask |= 0xFFu << shift;
            }
            writeRegister(r.base, regValue, mask, out);
        }
        accessed(offset, width);
    }
    flush(out);
}

std::uint32_t Controller::readRegister(std::uint32_t base) const {
    switch (base) {
    case 0x00:
        return mac_[0] | mac_[1] << 8 | mac_[2] << 16 | std::uint32_t(mac_[3]) << 24;
    case 0x04:
        return mac_[4] | mac_[5] << 8;
    case reg::kMar0:
        return mar0_;
    case reg::kMar4:
        return mar4_;
    case reg::kTallyAddrLow:
        return tallyLow_;
    case reg::kTallyAddrHigh:
        return tallyHigh_;
    case reg::kTxRingAddrLow:
        return txRingLow_;
    case reg::kTxRingAddrHigh:
        return txRingHigh_;
    case reg::kChipCommand:
        return chipCommand_ | (inReset_ ? reg::kCmdReset : 0);
    case reg::kTxPoll:
        return 0;  // the poll bit clears as soon as the engine has looked
    case reg::kIntrMask:
        return intrMask_;
    case reg::kIntrStatus:
        return intrStatus_;
    case reg::kTxConfig:
        return txConfig_;
    case reg::kRxConfig:
        return rxConfig_;
    case reg::kRxMissed:
        return rxMissed_;
    case reg::kConfigLock:
        return configLock_;
    case reg::kConfig1:
        return config1_;
    case reg::kConfig2:
        return config2_;
    case reg::kConfig3:
        return config3_;
    case reg::kConfig5:
        return config5_;
    case reg::kMultiIntr:
        return multiIntr_;
    case reg::kPhyAccess:
        return phyAccess_;
    case reg::kStartup64:
        return reg64_;
    case reg::kStartup68:
        return reg68_;
    case reg::kStartup7C:
        return reg7C_;
    case reg::kPhyStatus:
        return phyStatus();
    case reg::kStartup82:
        return reg82_;
    case reg::kStartupD1:
        return regD1_;
    case reg::kRxMaxSize:
        return rxMaxSize_;
    case reg::kCPlusCommand:
        return cplusCommand_;
    case reg::kIntrMitigate:
        return intrMitigate_;
    case reg::kRxRingAddrLow:
        return rxRingLow_;
    case reg::kRxRingAddrHigh:
        return rxRingHigh_;
    case reg::kEarlyTxThreshold:
        return earlyTxThreshold_;
    default:
        return 0;
    }
}

void Controller::writeRegister(std::uint32_t base, std::uint32_t v, std::uint32_t mask, Outbox& out) {
    auto merged = [&](std::uint32_t old) { return merge(old, v, mask); };
    switch (base) {
    case 0x00:
    case 0x04: {
        // The station address is a configuration register: it changes only
        // while the configuration registers are unlocked.
        if (!unlocked())
            return;
        const std::uint32_t now = merged(readRegister(base));
        const unsigned first = base == 0x00 ? 0 : 4;
        const unsigned count = base == 0x00 ? 4 : 2;
        for (unsigned b = 0; b < count; ++b)
            mac_[first + b] = std::uint8_t(now >> (8 * b));
        return;
    }
    case reg::kMar0:
        mar0_ = merged(mar0_);
        return;
    case reg::kMar4:
        mar4_ = merged(mar4_);
        return;
    case reg::kTallyAddrLow: {
        const std::uint32_t now = merged(tallyLow_ & ~reg::kTallyDumpCommand);
        const bool command = (mask & 0xFF) && (v & reg::kTallyDumpCommand);
        tallyLow_ = (now & ~reg::kTallyDumpCommand) | (tallyDumpPending_ ? reg::kTallyDumpCommand : 0);
        if (command)
            startTallyDump(out);
        return;
    }
    case reg::kTallyAddrHigh:
        tallyHigh_ = merged(tallyHigh_);
        return;
    case reg::kTxRingAddrLow:
        txRingLow_ = merged(txRingLow_);
        return;
    case reg::kTxRingAddrHigh:
        txRingHigh_ = merged(txRingHigh_);
        return;
    case reg::kRxRingAddrLow:
        rxRingLow_ = merged(rxRingLow_);
        return;
    case reg::kRxRingAddrHigh:
        rxRingHigh_ = merged(rxRingHigh_);
        return;
    case reg::kChipCommand:
        writeChipCommand(std::uint8_t(v), out);
        return;
    case reg::kTxPoll:
        if (v & reg::kTxPollNormal)
            poll(out);
        return;
    case reg::kIntrMask:
        if (inReset_)
            return;  // lost: the mask is 0 when the reset ends
        intrMask_ = std::uint16_t(merged(intrMask_));
        updateIrq();
        return;
    case reg::kIntrStatus:
        if (inReset_)
            return;
        intrStatus_ = std::uint16_t(intrStatus_ & ~(v & mask));
        updateIrq();
        return;
    case reg::kTxConfig:
        txConfig_ = (merged(txConfig_) & ~reg::kTxConfigVersionMask) | (txConfig_ & reg::kTxConfigVersionMask);
        return;
    case reg::kRxConfig:
        rxConfig_ = merged(rxConfig_);
        return;
    case reg::kRxMissed:
        rxMissed_ = 0;
        return;  // any write clears the counter
    case reg::kConfigLock:
        configLock_ = std::uint8_t(v);
        return;
    case reg::kConfig1:
        if (unlocked())
            config1_ = std::uint8_t(v);
        return;
    case reg::kConfig2:
        if (unlocked())
            config2_ = std::uint8_t(v);
        return;
    case reg::kConfig3:
        if (unlocked())
            config3_ = std::uint8_t(v);
        return;
    case reg::kConfig5:
        if (unlocked())
            config5_ = std::uint8_t(v);
        return;
    case reg::kMultiIntr:
        multiIntr_ = std::uint16_t(merged(multiIntr_));
        return;
    case reg::kPhyAccess:
        startPhyAccess(merged(phyAccess_), out);
        return;
    case reg::kStartup64:
        reg64_ = merged(reg64_);
        return;
    case reg::kStartup68:
        reg68_ = merged(reg68_);
        return;
    case reg::kStartup7C:
        reg7C_ = merged(reg7C_);
        return;
    case reg::kPhyStatus:
        return;  // read-only
    case reg::kStartup82:
        reg82_ = std::uint8_t(v);
        return;
    case reg::kStartupD1:
        regD1_ = std::uint8_t(v);
        return;
    case reg::kRxMaxSize:
        rxMaxSize_ = std::uint16_t(merged(rxMaxSize_));
        return;
    case reg::kCPlusCommand:
        cplusCommand_ = std::uint16_t(merged(cplusCommand_));
        return;
    case reg::kIntrMitigate:
        intrMitigate_ = std::uint16_t(merged(intrMitigate_));
        return;
    case reg::kEarlyTxThreshold:
        earlyTxThreshold_ = std::uint8_t(v);
        return;
    default:
        return;
    }
}

void Controller::writeChipCommand(std::uint8_t value, Outbox& out) {
    if (value & reg::kCmdReset) {
        startChipReset(out);
        return;
    }
    // While the reset runs the MAC is held: enable bits written now are lost.
    if (inReset_)
        return;
    const std::uint8_t enables = value & (reg::kCmdRxEnable | reg::kCmdTxEnable);
    const auto seen = chipCommandSeen_.find(std::this_thread::get_id());
    const std::uint8_t known = seen == chipCommandSeen_.end() ? 0 : seen->second;
    if (chipCommand_ & ~enables & ~known)
        ++stats_.chipCommandLostUpdates;
    chipCommand_ = enables;
    noteChipCommandSeen(enables);
}

void Controller::noteChipCommandSeen(std::uint8_t value) {
    chipCommandSeen_[std::this_thread::get_id()] = value & (reg::kCmdRxEnable | reg::kCmdTxEnable);
}

}  // namespace sim
