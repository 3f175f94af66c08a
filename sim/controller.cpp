#include "sim/controller.h"

#include <utility>

#include "sim/registers.h"

namespace sim {

namespace {

PciIdentity identityOf(const ControllerConfig& c) {
    PciIdentity id;
    id.vendorId = c.vendorId;
    id.deviceId = c.deviceId;
    id.revision = c.revision;
    id.command = c.pciCommand;
    id.interruptLine = c.interruptLine;
    id.ioBarSize = reg::kWindowSize;
    id.memoryBarSize = c.memoryBarSize;
    return id;
}

}  // namespace

Controller::Controller(ControllerConfig config)
    : cfg_(std::move(config)),
      pci_(identityOf(cfg_)),
      tracing_(cfg_.traceFromPowerOn),
      phy_(mu_, cfg_.phyAbilities, {cfg_.phyPowerOnAdvertise, cfg_.phyPowerOnGigControl}),
      port_(*this) {
    // Power-on values of the registers a driver reads before it writes them.
    const MacAddress& mac = cfg_.mac;
    store(reg::kMacAddr, mac[0] | mac[1] << 8 | mac[2] << 16 | std::uint32_t(mac[3]) << 24);
    store(reg::kMacAddr + 4, mac[4] | mac[5] << 8);
    store(reg::kTxConfig, cfg_.txConfigVersion);
    store(reg::kRxConfig, cfg_.rxConfig);
    store(reg::kConfig1, cfg_.config1);
    store(reg::kConfig2, cfg_.config2);
    store(reg::kConfig3, cfg_.config3);
    store(reg::kConfig5, cfg_.config5);
    store(reg::kMultiIntr, cfg_.multiIntr);
    store(reg::kRxMaxSize, cfg_.rxMaxSize);
    store(reg::kCPlusCommand, cfg_.cplusCommand);
}

Controller::~Controller() {
    port_.leaveCable();
    std::lock_guard lk(mu_);
    disarmAll();
}

// --- emu::Device -----------------------------------------------------------

void Controller::attach(const emu::DeviceHost& host) {
    Outbox out;
    {
        std::lock_guard lk(mu_);
        dma_ = &host.dma;
        clock_ = &host.clock;
        irq_ = &host.irq;
        busChanged();
        // Power comes up with the machine: the PHY starts negotiating on its
        // own, as it would with no driver loaded yet.
        apply(phy_.resetDoneLocked(), out);
        armInjections(out);  // scheduled before the clock was there
        updateIrq();
    }
    flush(out);
}

void Controller::detach() {
    Outbox out;
    {
        std::lock_guard lk(mu_);
        stopTx();
        stopRx();
        disarmAll();
        apply(phy_.powerOffLocked(), out);
        dma_ = nullptr;
        clock_ = nullptr;
        irq_ = nullptr;
        busChanged();
    }
    flush(out);
}

namespace {

bool covers(std::uint32_t offset, unsigned width, std::uint32_t byte) {
    return offset <= byte && byte < offset + width;
}

}  // namespace

std::vector<emu::Bar> Controller::bars() const {
    return {{emu::Bar::Kind::Io, reg::kWindowSize}, {emu::Bar::Kind::Memory, cfg_.memoryBarSize}};
}

std::uint32_t Controller::portRead(std::uint32_t offset, unsigned width) {
    if (width != 1 && width != 2 && width != 4)
        return 0;
    std::lock_guard lk(mu_);
    if (!decodesPorts()) {
        // Nobody claims the cycle: the bus reads all ones.
        ++stats_.portsNotDecoded;
        return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    std::uint32_t value = readLocked(offset, width);
    if (covers(offset, width, reg::kChipCommand))
        noteChipCommandSeen(std::uint8_t(value >> (8 * (reg::kChipCommand - offset))));
    if (phyReadStale_ && (covers(offset, width, reg::kPhyAccess) || covers(offset, width, reg::kPhyAccess + 1))) {
        // The data latch lags the flag by one read.
        for (std::uint32_t b = reg::kPhyAccess; b < reg::kPhyAccess + 2; ++b)
            if (covers(offset, width, b))
                value ^= 0xFFu << (8 * (b - offset));
    }
    if (covers(offset, width, reg::kPhyAccess + 3))
        phyReadStale_ = false;
    note(TraceKind::PortRead, offset, value, width);
    if (controls_.causesAfterStatusRead_ != 0 &&
        (covers(offset, width, reg::kIntrStatus) || covers(offset, width, reg::kIntrStatus + 1)))
        raise(std::exchange(controls_.causesAfterStatusRead_, 0));
    accessed(offset, width);
    return value;
}

ControllerConfig Controller::config() const {
    std::lock_guard lk(mu_);
    return cfg_;
}

// --- Device trace ----------------------------------------------------------

void Controller::setTracing(bool on) {
    std::lock_guard lk(mu_);
    tracing_ = on;
    busChanged();
}

std::vector<TraceEvent> Controller::trace() const {
    std::lock_guard lk(mu_);
    return trace_;
}

void Controller::clearTrace() {
    std::lock_guard lk(mu_);
    trace_.clear();
}

// --- Inspection ------------------------------------------------------------

std::uint8_t Controller::peek8(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return std::uint8_t(readLocked(offset, 1));
}

std::uint16_t Controller::peek16(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return std::uint16_t(readLocked(offset, 2));
}

std::uint32_t Controller::peek32(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return readLocked(offset, 4);
}

std::uint8_t Controller::configByte(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return pci_.byte(offset);
}

std::uint16_t Controller::configWord(std::uint32_t offset) const {
    std::lock_guard lk(mu_);
    return pci_.word(offset);
}

TallyCounters Controller::tallyCounters() const {
    std::lock_guard lk(mu_);
    return tally_;
}

ControllerStats Controller::stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

std::uint32_t Controller::txCursor() const {
    std::lock_guard lk(mu_);
    return txCursor_;
}

std::uint32_t Controller::rxCursor() const {
    std::lock_guard lk(mu_);
    return rxCursor_;
}

bool Controller::resetInProgress() const {
    std::lock_guard lk(mu_);
    return inReset_;
}

bool Controller::phyAccessPending() const {
    std::lock_guard lk(mu_);
    return phyAccessBusy_;
}

bool Controller::tallyDumpPending() const {
    std::lock_guard lk(mu_);
    return tallyDumpPending_;
}

bool Controller::interruptAsserted() const {
    std::lock_guard lk(mu_);
    return lastIrqLevel_;
}

std::optional<LinkMode> Controller::link() const {
    std::lock_guard lk(mu_);
    return phy_.linkLocked();
}

// --- Timers, the wire and the interrupt line --------------------------------

void Controller::arm(TimerSlot& slot, std::uint64_t delayNs, Step step, Outbox& out) {
    disarm(slot);
    if (delayNs == 0) {
        (this->*step)(out);
        return;
    }
    if (clock_ == nullptr)
        return;  // unpowered: the operation stays pending
    const std::uint32_t generation = slot.generation;
    slot.armed = true;
    slot.step = step;
    slot.id = clock_->schedule(delayNs, [&slot, generation] { slot.owner.fired(slot, generation); });
}

void Controller::fired(TimerSlot& slot, std::uint32_t generation) {
    Outbox later;
    {
        std::lock_guard lk(mu_);
        // A cancel that lost the race with the clock leaves a stale
        // callback behind; the generation tells it apart.
        if (!slot.armed || slot.generation != generation)
            return;
        slot.armed = false;
        ++slot.generation;
        (this->*slot.step)(later);
    }
    flush(later);
}

void Controller::disarm(TimerSlot& slot) {
    if (slot.armed && clock_ != nullptr)
        clock_->cancel(slot.id);
    slot.armed = false;
    ++slot.generation;
}

void Controller::disarmAll() {
    for (TimerSlot* s : {&resetTimer_, &phyAccessTimer_, &phyResetTimer_, &negotiationTimer_, &tallyTimer_, &txTimer_,
                         &rxTimer_, &injectTimer_})
        disarm(*s);
}

void Controller::flush(Outbox& out) {
    if (out.count > 0) {
        // On the threaded machine two threads can each take a batch from the
        // engine (the timer thread's step and a poll write, or a thread
        // firing the next step early) and let go of the lock before sending:
        // the later batch waits here for the earlier, as on one real wire.
        // The wait is short (the earlier batch is on its way and its thread
        // holds no lock of ours), and a thread never holds two turns: the
        // far end's arrivals, which a send runs, never send on this engine.
        while (turnOnWire_.load(std::memory_order_acquire) != out.turn)
            std::this_thread::yield();
        port_.send(std::span<const std::vector<std::uint8_t>>(out.frames.data(), out.count),
                   std::span<const std::uint64_t>(out.sentAtNs.data(), out.count));
        turnOnWire_.store(out.turn + 1, std::memory_order_release);
        out.count = 0;
        std::lock_guard lk(mu_);
        keepRoom(out);
    }
    if (std::exchange(out.renegotiate, false))
        port_.renegotiate();
}

namespace {
// Outboxes on their way to the wire at once: one per thread that sends
// (the register writes and the engine's timer on the threaded machine).
constexpr std::size_t kSpareRooms = 4;
}  // namespace

void Controller::lendRoom(Outbox& out) {
    if (spareRooms_.empty())
        return;
    out.frames.swap(spareRooms_.back().frames);
    out.sentAtNs.swap(spareRooms_.back().sentAtNs);
    spareRooms_.pop_back();
}

void Controller::keepRoom(Outbox& out) {
    if (spareRooms_.capacity() == 0)
        spareRooms_.reserve(kSpareRooms);
    if (spareRooms_.size() == kSpareRooms)
        return;
    Outbox& room = spareRooms_.emplace_back();
    room.frames.swap(out.frames);
    room.sentAtNs.swap(out.sentAtNs);
}

void Controller::latch(std::uint16_t causes) {
    if (inReset_)
        return;  // nothing latches while the MAC is held in reset
    note(TraceKind::Causes, 0, causes);
    if ((intrStatus_ | causes) == intrStatus_)
        return;
    intrStatus_ |= causes;
    updateIrq();
}

void Controller::updateIrq() {
    const bool pending = (intrStatus_ & intrMask_) != 0;
    pci_.setInterruptPending(pending);
    const bool level = pending && powered() && !(pci_.command() & PciConfigSpace::kInterruptDisable);
    if (level != lastIrqLevel_)
        note(TraceKind::Line, 0, level ? 1u : 0u);
    lastIrqLevel_ = level;
    if (irq_ != nullptr)
        irq_->setLevel(lastIrqLevel_);
}

bool Controller::unlocked() const {
    return (stored(reg::kConfigLock) & reg::kConfigUnlock) == reg::kConfigUnlock;
}

// --- Software reset ----------------------------------------------------------

void Controller::startChipReset(Outbox& out) {
    // The reset takes hold at once: engines stop, cursors go back to
    // descriptor 0 and interrupts are cleared; until it ends, writes to what
    // it resets are lost. Addresses, filters and configuration survive (a
    // property of this model: see sim/README.md). A reset written during a
    // reset starts it again from the beginning.
    note(TraceKind::ChipResetStart);
    inReset_ = true;
    chipCommand_ = 0;
    intrMask_ = 0;
    intrStatus_ = 0;
    txCursor_ = 0;
    rxCursor_ = 0;
    stopTx();
    stopRx();
    updateIrq();
    if (controls_.resetNeverCompletes_) {
        disarm(resetTimer_);
        return;
    }
    arm(resetTimer_, cfg_.timings.chipResetNs, &Controller::finishChipReset, out);
}

void Controller::finishChipReset(Outbox&) {
    // The reset values apply as the reset ends, whatever was written during it.
    inReset_ = false;
    chipCommand_ = 0;
    intrMask_ = 0;
    intrStatus_ = 0;
    if (controls_.holdTxUntilReset_) {
        controls_.holdTxUntilReset_ = false;
        controls_.holdTx_ = false;
    }
    note(TraceKind::ChipResetEnd);
    updateIrq();
}

// --- Trace and DMA helpers ---------------------------------------------------

void Controller::record(TraceEvent event) {
    event.timeNs = clock_ != nullptr ? clock_->nowNs() : 0;
    trace_.push_back(event);
}

void Controller::dmaFault(std::uint16_t engineError, std::uint8_t engineEnable) {
    // A bus error stops the engine that met it; the driver sees the
    // engine's error cause (and the system-error cause, which it does not
    // enable) and must turn the engine on again.
    ++stats_.dmaFaults;
    chipCommand_ &= std::uint8_t(~engineEnable);
    raise(std::uint16_t(engineError | reg::kIntSystemError));
}

}  // namespace sim
