// The PHY access register, the PHY's timers and the link as the MAC sees it.
#include "sim/controller.h"
#include "sim/registers.h"

namespace sim {

void Controller::startPhyAccess(std::uint32_t value, Outbox& out) {
    // A new access replaces one still in progress; the trace shows the one
    // that was lost.
    if (phyAccessBusy_)
        note(TraceKind::PhyAccessWhileBusy, reg::kPhyAccess, value, 4);
    phyAccess_ = value;
    phyReadStale_ = false;
    phyAccessBusy_ = true;
    if (controls_.phyNeverAnswers_) {
        disarm(phyAccessTimer_);
        return;
    }
    arm(phyAccessTimer_, cfg_.timings.phyAccessNs, &Controller::finishPhyAccess, out);
}

void Controller::finishPhyAccess(Outbox& out) {
    phyAccessBusy_ = false;
    const unsigned phyReg = (phyAccess_ >> reg::kPhyRegShift) & reg::kPhyRegMask;
    const std::uint16_t page = phy_.pageLocked();
    if (phyAccess_ & reg::kPhyFlag) {
        // Write cycle: the value reaches the PHY, then the flag drops.
        const std::uint16_t data = std::uint16_t(phyAccess_ & reg::kPhyDataMask);
        phyAccess_ &= ~reg::kPhyFlag;
        note(TraceKind::PhyWrite, phyReg, data, 0, page);
        apply(phy_.writeLocked(phyReg, data), out);
        return;
    }
    // Read cycle: the flag rises with the register's value in the data bits.
    const std::uint16_t data = phy_.readLocked(phyReg);
    note(TraceKind::PhyRead, phyReg, data, 0, page);
    phyAccess_ = reg::kPhyFlag | std::uint32_t(phyReg) << reg::kPhyRegShift | data;
    phyReadStale_ = cfg_.phyReadDataLags;
}

void Controller::finishPhyReset(Outbox& out) {
    note(TraceKind::PhyResetEnd);
    apply(phy_.resetDoneLocked(), out);
}

void Controller::finishNegotiation(Outbox& out) {
    apply(phy_.negotiationDoneLocked(), out);
}

void Controller::apply(const PhyEffects& e, Outbox& out) {
    if (e.linkChanged)
        noteLinkChange();
    if (e.cancelNegotiationTimer)
        disarm(negotiationTimer_);
    if (e.renegotiateWire)
        out.renegotiate = true;
    if (e.resetStarted) {
        note(TraceKind::PhyResetStart);
        // A reset that never clears also stops one started earlier from clearing.
        if (phy_.resetNeverClearsLocked())
            disarm(phyResetTimer_);
        else
            arm(phyResetTimer_, cfg_.timings.phyResetNs, &Controller::finishPhyReset, out);
    }
    if (e.startNegotiationTimer)
        arm(negotiationTimer_, cfg_.timings.autonegNs, &Controller::finishNegotiation, out);
}

void Controller::noteLinkChange() {
    ++stats_.linkChanges;
    raise(reg::kIntLinkChange);
}

std::uint32_t Controller::phyStatus() const {
    if (controls_.phyStatusOverride_)
        return *controls_.phyStatusOverride_;
    const std::optional<LinkMode> mode = phy_.linkLocked();
    if (!mode)
        return 0;
    std::uint8_t v = reg::kPhyLinkUp;
    if (mode->fullDuplex)
        v |= reg::kPhyFullDuplex;
    switch (mode->speedMbps) {
    case 10:
        v |= reg::kPhy10;
        break;
    case 100:
        v |= reg::kPhy100;
        break;
    default:
        v |= reg::kPhy1000;
        break;
    }
    return v;
}

void Controller::linkChanged(const LinkState& state) {
    std::lock_guard lk(mu_);
    // Detached means powered off: the PHY already dropped its link and must
    // not start negotiating again because the cable says so.
    if (dma_ == nullptr)
        return;
    // Called by the cable, which decides the link again right after any
    // "down": nothing here may call back into it.
    Outbox ignored;
    PhyEffects e = phy_.setLinkLocked(state);
    e.renegotiateWire = false;
    apply(e, ignored);
}

bool Controller::negotiates() {
    std::lock_guard lk(mu_);
    return phy_.negotiatesLocked();
}

std::optional<Abilities> Controller::offer() {
    std::lock_guard lk(mu_);
    if (dma_ == nullptr)
        return std::nullopt;  // not powered
    return phy_.offerLocked();
}

}  // namespace sim
