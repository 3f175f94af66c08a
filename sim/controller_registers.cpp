// The register file: byte-addressed, little-endian, any access width.
//
// One table lists every register: its offset, width, the bits a write may
// change and, for a register whose access does more than store, the
// handler that does it. An access is split into the registers it touches;
// each register sees the bytes written to it as a value in its own bit
// positions plus a byte-lane mask, so a narrow access to a wide register
// behaves like the wide access with the other bytes left alone.
#include <algorithm>
#include <array>

#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

namespace {

bool validWidth(unsigned width) {
    return width == 1 || width == 2 || width == 4;
}

std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
    return (old & ~mask) | (value & mask);
}

// The low `bytes` byte lanes (1 to 4).
std::uint32_t lanesOf(unsigned bytes) {
    return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

}  // namespace

const Controller::RegisterRow* Controller::registerAt(std::uint32_t offset) {
    using C = Controller;
    constexpr std::uint32_t kAll = 0xFFFFFFFFu;
    static constexpr RegisterRow kFile[] = {
        // offset, width, writable bits, read (none: stored), write (none: stored under the writable bits)
        {reg::kMacAddr, 4, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kMacAddr + 4, 2, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kMar0, 4, kAll, nullptr, nullptr},
        {reg::kMar4, 4, kAll, nullptr, nullptr},
        {reg::kTallyAddrLow, 4, kAll, &C::readTallyAddrLow, &C::writeTallyAddrLow},
        {reg::kTallyAddrHigh, 4, kAll, nullptr, nullptr},
        {reg::kTxRingAddrLow, 4, kAll, nullptr, &C::writeRingAddress},
        {reg::kTxRingAddrHigh, 4, kAll, nullptr, &C::writeRingAddress},
        {reg::kChipCommand, 1, kAll, &C::readChipCommand, &C::writeChipCommand},
        {reg::kTxPoll, 1, 0, nullptr, &C::writeTxPoll},  // the poll bit clears as soon as the engine has looked
        {reg::kIntrMask, 2, kAll, &C::readIntrMask, &C::writeIntrMask},
        {reg::kIntrStatus, 2, kAll, &C::readIntrStatus, &C::writeIntrStatus},
        {reg::kTxConfig, 4, ~reg::kTxConfigVersionMask, nullptr, nullptr},  // the version bits never change
        {reg::kRxConfig, 4, kAll, nullptr, nullptr},
        {reg::kRxMissed, 4, kAll, &C::readRxMissed, &C::writeRxMissed},
        {reg::kConfigLock, 1, kAll, nullptr, nullptr},
        {reg::kConfig1, 1, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kConfig2, 1, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kConfig3, 1, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kConfig5, 1, kAll, nullptr, &C::writeIfUnlocked},
        {reg::kMultiIntr, 2, kAll, nullptr, nullptr},
        {reg::kPhyAccess, 4, kAll, &C::readPhyAccess, &C::writePhyAccess},
        {reg::kStartup64, 4, kAll, nullptr, nullptr},
        {reg::kStartup68, 4, kAll, nullptr, nullptr},
        {reg::kPhyStatus, 1, 0, &C::phyStatus, nullptr},  // read-only
        {reg::kStartup7C, 4, kAll, nullptr, nullptr},
        {reg::kStartup82, 1, kAll, nullptr, nullptr},
        {reg::kStartupD1, 1, kAll, nullptr, nullptr},
        {reg::kRxMaxSize, 2, kAll, nullptr, nullptr},
        {reg::kCPlusCommand, 2, kAll, nullptr, nullptr},
        {reg::kIntrMitigate, 2, kAll, nullptr, nullptr},
        {reg::kRxRingAddrLow, 4, kAll, nullptr, &C::writeRingAddress},
        {reg::kRxRingAddrHigh, 4, kAll, nullptr, &C::writeRingAddress},
        {reg::kEarlyTxThreshold, 1, kAll, nullptr, nullptr},
    };
    // For every byte of the window, the row that holds it (-1: none).
    static constexpr auto kOwners = [] {
        std::array<std::int8_t, reg::kWindowSize> owners{};
        owners.fill(-1);
        for (std::size_t i = 0; i < std::size(kFile); ++i)
            for (unsigned b = 0; b < kFile[i].width; ++b)
                owners[kFile[i].offset + b] = std::int8_t(i);
        return owners;
    }();
    if (offset >= reg::kWindowSize || kOwners[offset] < 0)
        return nullptr;
    return &kFile[kOwners[offset]];
}

// The one place that splits an access into registers. A byte no register
// holds (or beyond the window) reads as 0 and ignores writes.
template <typename F>
void Controller::forEachRegister(std::uint32_t offset, unsigned width, F&& f) {
    // Drivers mostly access a register whole, at its width.
    const RegisterRow* whole = registerAt(offset);
    if (whole != nullptr && whole->offset == offset && whole->width == width) {
        f(*whole, 0, width);
        return;
    }
    unsigned i = 0;
    while (i < width) {
        const std::uint32_t off = offset + i;
        if (off < offset)
            return;  // wrapped past the end of the address space
        const RegisterRow* r = registerAt(off);
        if (r == nullptr) {
            ++i;
            continue;
        }
        const unsigned first = i;
        i = std::min(width, unsigned(r->offset + r->width - offset));  // the register's last byte, or the access's
        f(*r, first, i - first);
    }
}

void Controller::store(std::uint32_t offset, std::uint32_t value) {
    const RegisterRow* r = registerAt(offset);
    stored_[r->offset] = value & lanesOf(r->width);
}

MacAddress Controller::stationAddress() const {
    const std::uint64_t address = stored(reg::kMacAddr) | std::uint64_t(stored(reg::kMacAddr + 4)) << 32;
    MacAddress mac;
    for (std::size_t b = 0; b < mac.size(); ++b)
        mac[b] = std::uint8_t(address >> (8 * b));
    return mac;
}

std::uint32_t Controller::readRow(const RegisterRow& r) const {
    return r.read != nullptr ? (this->*r.read)() : stored(r.offset);
}

std::uint32_t Controller::readLocked(std::uint32_t offset, unsigned width) const {
    if (!validWidth(width))
        return 0;
    std::uint32_t result = 0;
    forEachRegister(offset, width, [&](const RegisterRow& r, unsigned first, unsigned bytes) {
        result |= ((readRow(r) >> (8 * (offset + first - r.offset))) & lanesOf(bytes)) << (8 * first);
    });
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
        note(TraceKind::PortWrite, offset, value & lanesOf(width), width);
        forEachRegister(offset, width, [&](const RegisterRow& r, unsigned first, unsigned bytes) {
            const unsigned shift = 8 * (offset + first - r.offset);
            const std::uint32_t lanes = lanesOf(bytes) << shift;
            const std::uint32_t regValue = ((value >> (8 * first)) << shift) & lanes;
            if (r.write != nullptr)
                (this->*r.write)(r, regValue, lanes, out);
            else
                storeMerged(r, regValue, lanes);
        });
        accessed(offset, width);
    }
    flush(out);
}

void Controller::storeMerged(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes) {
    store(r.offset, merge(stored(r.offset), value, lanes & r.writable));
}

// --- Registers whose access does more than store --------------------------

// The station address and Config1-5 are configuration registers: they
// change only while the configuration registers are unlocked.
void Controller::writeIfUnlocked(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox&) {
    if (unlocked())
        storeMerged(r, value, lanes);
}

// The engines find a descriptor from its ring's base as decoded here, when
// the driver writes it, rather than from the registers at every fetch.
void Controller::writeRingAddress(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox&) {
    storeMerged(r, value, lanes);
    // The low eight bits of a ring base are not decoded.
    const auto base = [this](std::uint32_t low, std::uint32_t high) {
        return (std::uint64_t(stored(high)) << 32 | stored(low)) & ~std::uint64_t(0xFF);
    };
    txRingBase_ = base(reg::kTxRingAddrLow, reg::kTxRingAddrHigh);
    rxRingBase_ = base(reg::kRxRingAddrLow, reg::kRxRingAddrHigh);
}

std::uint32_t Controller::readTallyAddrLow() const {
    return tallyLow_;
}

void Controller::writeTallyAddrLow(const RegisterRow&, std::uint32_t value, std::uint32_t lanes, Outbox& out) {
    const std::uint32_t now = merge(tallyLow_ & ~reg::kTallyDumpCommand, value, lanes);
    const bool command = (lanes & 0xFF) && (value & reg::kTallyDumpCommand);
    tallyLow_ = (now & ~reg::kTallyDumpCommand) | (tallyDumpPending_ ? reg::kTallyDumpCommand : 0);
    if (command)
        startTallyDump(out);
}

std::uint32_t Controller::readChipCommand() const {
    return chipCommand_ | (inReset_ ? reg::kCmdReset : 0);
}

void Controller::writeChipCommand(const RegisterRow&, std::uint32_t value, std::uint32_t, Outbox& out) {
    if (value & reg::kCmdReset) {
        startChipReset(out);
        return;
    }
    // While the reset runs the MAC is held: enable bits written now are lost.
    if (inReset_)
        return;
    const std::uint8_t enables = value & (reg::kCmdRxEnable | reg::kCmdTxEnable);
    std::uint8_t& known = chipCommandSeenHere();
    if (chipCommand_ & ~enables & ~known)
        ++stats_.chipCommandLostUpdates;
    chipCommand_ = enables;
    known = enables;
}

void Controller::noteChipCommandSeen(std::uint8_t value) {
    chipCommandSeenHere() = value & (reg::kCmdRxEnable | reg::kCmdTxEnable);
}

std::uint8_t& Controller::chipCommandSeenHere() {
    const std::thread::id here = std::this_thread::get_id();
    for (auto& [thread, seen] : chipCommandSeen_)
        if (thread == here)
            return seen;
    return chipCommandSeen_.emplace_back(here, 0).second;
}

void Controller::writeTxPoll(const RegisterRow&, std::uint32_t value, std::uint32_t, Outbox& out) {
    if (value & reg::kTxPollNormal)
        poll(out);
}

std::uint32_t Controller::readIntrMask() const {
    return intrMask_;
}

void Controller::writeIntrMask(const RegisterRow&, std::uint32_t value, std::uint32_t lanes, Outbox&) {
    if (inReset_)
        return;  // lost: the mask is 0 when the reset ends
    intrMask_ = std::uint16_t(merge(intrMask_, value, lanes));
    updateIrq();
}

std::uint32_t Controller::readIntrStatus() const {
    return intrStatus_;
}

void Controller::writeIntrStatus(const RegisterRow&, std::uint32_t value, std::uint32_t lanes, Outbox&) {
    if (inReset_)
        return;
    intrStatus_ = std::uint16_t(intrStatus_ & ~(value & lanes));  // a one acknowledges its cause
    updateIrq();
}

std::uint32_t Controller::readRxMissed() const {
    return rxMissed_;
}

void Controller::writeRxMissed(const RegisterRow&, std::uint32_t, std::uint32_t, Outbox&) {
    rxMissed_ = 0;  // any write clears the counter
}

std::uint32_t Controller::readPhyAccess() const {
    return phyAccess_;
}

void Controller::writePhyAccess(const RegisterRow&, std::uint32_t value, std::uint32_t lanes, Outbox& out) {
    startPhyAccess(merge(phyAccess_, value, lanes), out);
}

}  // namespace sim
