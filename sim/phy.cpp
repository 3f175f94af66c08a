/*
 * Models the PHY's registers and the state machine behind them. Register writes, timer completions
 * and wire verdicts change state under the controller's lock and return a PhyEffects that tells
 * the caller which timers to run and when the wire must decide again. A negotiation runs from
 * startNegotiation through negotiationDoneLocked, after which offerLocked can answer, to
 * setLinkLocked, which stores the outcome. Link and partner registers are computed from that
 * stored link on each read.
 */
#include "sim/phy.h"

namespace sim {

using namespace phyreg;

namespace {

// Advertisement bits of register 4 (10/100) and register 9 (1000).
constexpr std::uint16_t kAdv10Half = 0x0020;
constexpr std::uint16_t kAdv10Full = 0x0040;
constexpr std::uint16_t kAdv100Half = 0x0080;
constexpr std::uint16_t kAdv100Full = 0x0100;
constexpr std::uint16_t kAdvSelector = 0x0001;  // IEEE 802.3
constexpr std::uint16_t kAdv1000Half = 0x0100;
constexpr std::uint16_t kAdv1000Full = 0x0200;
// Register 10: what the partner advertised for 1000 Mb/s.
constexpr std::uint16_t kGigPartnerHalf = 0x0400;
constexpr std::uint16_t kGigPartnerFull = 0x0800;
constexpr std::uint16_t kPartnerAck = 0x4000;

// Covers 10 and 100 Mb/s only, since gigabit modes live in another register. Half10 with Full100
// gives 0x0020 | 0x0100 = 0x0120.
std::uint16_t advertiseBits(Abilities a) {
    std::uint16_t v = 0;
    if (a.has(Abilities::Half10))
        v |= kAdv10Half;
    if (a.has(Abilities::Full10))
        v |= kAdv10Full;
    if (a.has(Abilities::Half100))
        v |= kAdv100Half;
    if (a.has(Abilities::Full100))
        v |= kAdv100Full;
    return v;
}

std::uint16_t gigBits(Abilities a) {
    std::uint16_t v = 0;
    if (a.has(Abilities::Half1000))
        v |= kAdv1000Half;
    if (a.has(Abilities::Full1000))
        v |= kAdv1000Full;
    return v;
}

// Undoes advertiseBits and gigBits together. Bits that name no mode are dropped: adv 0x0141 with
// gig 0x0200 gives Full10, Full100 and Full1000, and the selector bit vanishes.
Abilities fromRegisters(std::uint16_t adv, std::uint16_t gig) {
    std::uint8_t b = 0;
    if (adv & kAdv10Half)
        b |= Abilities::Half10;
    if (adv & kAdv10Full)
        b |= Abilities::Full10;
    if (adv & kAdv100Half)
        b |= Abilities::Half100;
    if (adv & kAdv100Full)
        b |= Abilities::Full100;
    if (gig & kAdv1000Half)
        b |= Abilities::Half1000;
    if (gig & kAdv1000Full)
        b |= Abilities::Full1000;
    return Abilities(b);
}

bool gigabitCapable(Abilities a) {
    return a.has(Abilities::Half1000) || a.has(Abilities::Full1000);
}

}  // namespace

// Construction starts no negotiation and returns no effects, so the PHY offers nothing until
// negotiationDoneLocked has run.
Phy::Phy(emu::SpinMutex& controllerLock, Abilities capabilities, PowerOn powerOn)
    : mu_(controllerLock), capabilities_(capabilities), powerOn_(powerOn) {
    loadDefaults();
}

// Restores page 0 and the page selection only. The other pages, the write history and the link
// state survive, so a reset must also call withdraw.
void Phy::loadDefaults() {
    std::uint16_t control = kControlAnEnable | kControlFullDuplex;
    // The control word becomes 0x1140 with gigabit and 0x3100 without.
    control |= gigabitCapable(capabilities_) ? kControlSpeedMsb : kControlSpeedLsb;
    page0_ = {};
    page0_[kControl] = control;
    // A configured power-on value replaces the whole register, selector bit included.
    page0_[kAdvertise] = powerOn_.advertise.value_or(kAdvSelector | advertiseBits(capabilities_));
    page0_[kGigControl] = powerOn_.gigControl.value_or(gigBits(capabilities_));
    page_ = 0;
}

std::uint16_t Phy::peek(std::uint16_t page, unsigned reg) const {
    std::lock_guard lk(mu_);
    reg &= 0x1F;
    if (reg == kPageSelect)
        return page_;
    if (page == 0)
        return readPage0(reg);
    auto it = otherPages_.find(page);
    return it == otherPages_.end() ? 0 : it->second[reg];
}

std::uint16_t Phy::currentPage() const {
    std::lock_guard lk(mu_);
    return page_;
}

std::optional<LinkMode> Phy::link() const {
    std::lock_guard lk(mu_);
    return link_.mode;
}

bool Phy::resetInProgress() const {
    std::lock_guard lk(mu_);
    return resetting_;
}

bool Phy::negotiating() const {
    std::lock_guard lk(mu_);
    return negotiating_;
}

void Phy::setResetNeverClears(bool never) {
    std::lock_guard lk(mu_);
    resetNeverClears_ = never;
}

std::uint16_t Phy::readLocked(unsigned reg) const {
    reg &= 0x1F;
    if (reg == kPageSelect)
        return page_;
    if (page_ == 0)
        return readPage0(reg);
    // A page that was never written has no entry and reads 0; find keeps the read from creating
    // one.
    auto it = otherPages_.find(page_);
    return it == otherPages_.end() ? 0 : it->second[reg];
}

std::uint16_t Phy::statusValue() const {
    std::uint16_t v = 0x0001 | 0x0008 | 0x0040;  // extended regs, can negotiate, preamble suppression
    if (capabilities_.has(Abilities::Half10))
        v |= 0x0800;
    if (capabilities_.has(Abilities::Full10))
        v |= 0x1000;
    if (capabilities_.has(Abilities::Half100))
        v |= 0x2000;
    if (capabilities_.has(Abilities::Full100))
        v |= 0x4000;
    if (gigabitCapable(capabilities_))
        v |= 0x0100;
    if (link_.mode)
        v |= kStatusLink;
    // Completion follows from the link, not from negotiating_. A forced link therefore shows link
    // up without it.
    if (link_.mode && (page0_[kControl] & kControlAnEnable))
        v |= kStatusAnComplete;
    return v;
}

std::uint16_t Phy::readPage0(unsigned reg) const {
    const bool up = link_.mode.has_value();
    switch (reg) {
    case kControl:
        // The stored word never holds the reset bit, so resetting_ alone decides how it reads.
        return page0_[kControl] | (resetting_ ? kControlReset : 0);
    case kStatus:
        return statusValue();
    case kId1:
        return kId1Value;
    case kId2:
        return kId2Value;
    case kPartnerAbility:
        // A forced partner sends no link code words: nothing to show.
        return up && link_.partnerNegotiates
                   ? std::uint16_t(kAdvSelector | kPartnerAck | advertiseBits(link_.partner))
                   : 0;
    case kAnExpansion:
        return up && link_.partnerNegotiates ? 0x0001 : 0;
    case kGigStatus: {
        if (!up || !link_.partnerNegotiates)
            return 0;
        std::uint16_t v = 0;
        if (link_.partner.has(Abilities::Half1000))
            v |= kGigPartnerHalf;
        if (link_.partner.has(Abilities::Full1000))
            v |= kGigPartnerFull;
        return v;
    }
    case kExtendedStatus:
        // Both 1000BASE-T duplex bits are reported as soon as the PHY has either gigabit mode.
        return gigabitCapable(capabilities_) ? 0x3000 : 0;
    default:
        return page0_[reg];
    }
}

std::vector<std::uint16_t> Phy::history(std::uint16_t page, unsigned reg) const {
    std::lock_guard lk(mu_);
    auto it = history_.find({page, reg & 0x1F});
    return it == history_.end() ? std::vector<std::uint16_t>{} : it->second;
}

PhyEffects Phy::writeLocked(unsigned reg, std::uint16_t value) {
    reg &= 0x1F;
    // Logged before decoding, so writes to read-only registers and writes that trigger a reset are
    // kept too.
    history_[{page_, reg}].push_back(value);
    if (reg == kPageSelect) {
        page_ = value;
        return {};
    }
    if (page_ != 0) {
        otherPages_[page_][reg] = value;
        return {};
    }
    switch (reg) {
    case kControl:
        return writeControl(value);
    case kStatus:
    case kId1:
    case kId2:
    case kPartnerAbility:
    case kAnExpansion:
    case kGigStatus:
    case kExtendedStatus:
        return {};  // read-only
    // A new advertisement in register 4 or 9 is only stored. The effects are empty, so the wire is
    // not asked again until something else, such as a restart through register 0, does so.
    default:
        page0_[reg] = value;
        return {};
    }
}

PhyEffects Phy::writeControl(std::uint16_t value) {
    if (value & kControlReset) {
        // The reset takes effect at once; the bit reads back set until the
        // reset delay has passed, and the other bits of this write are lost
        // to it, as on a PHY that reloads its defaults.
        loadDefaults();
        PhyEffects e = withdraw();
        resetting_ = true;
        e.resetStarted = true;
        return e;
    }
    const std::uint16_t old = page0_[kControl];
    // Reset and restart are requests, not state: writing 0x1340 stores 0x1140. The restart test
    // below must therefore look at value.
    const std::uint16_t now = value & ~(kControlReset | kControlAnRestart);
    page0_[kControl] = now;
    if (resetting_)
        return {};  // negotiation starts when the reset ends
    // Entering power-down withdraws the link once; repeating the write has no effects.
    if (now & kControlPowerDown)
        return (old & kControlPowerDown) ? PhyEffects{} : withdraw();

    // Speed and duplex count only in forced mode. With negotiation off, going from 0x2100 to
    // 0x0100 changes 100 to 10 Mb/s and starts over; with it on, the same change leaves the link
    // up. Clearing power-down restarts in either mode.
    std::uint16_t relevant = kControlAnEnable | kControlPowerDown;
    if (!(now & kControlAnEnable))
        relevant |= kControlSpeedLsb | kControlSpeedMsb | kControlFullDuplex;
    const bool restartAsked = (value & kControlAnRestart) && (now & kControlAnEnable);
    if (restartAsked || ((old ^ now) & relevant))
        return startNegotiation();
    return {};
}

// Clearing ready_ makes offerLocked return nothing. A link change is reported only if a link was
// up, so repeated calls do not report it again.
PhyEffects Phy::withdraw() {
    PhyEffects e;
    ready_ = false;
    negotiating_ = false;
    e.cancelNegotiationTimer = true;
    e.renegotiateWire = true;
    if (link_.mode) {
        link_ = {};
        e.linkChanged = true;
    }
    return e;
}

// Forced mode passes through here too and waits for the same timer. The effects carry both cancel
// and start, so the caller must cancel first or it would lose the new timer.
PhyEffects Phy::startNegotiation() {
    PhyEffects e = withdraw();
    negotiating_ = true;
    e.startNegotiationTimer = true;
    return e;
}

// Uses whatever control word was written during the reset. If that powers the PHY down,
// negotiation waits for writeControl to see the bit cleared.
PhyEffects Phy::resetDoneLocked() {
    resetting_ = false;
    if (page0_[kControl] & kControlPowerDown)
        return {};
    return startNegotiation();
}

PhyEffects Phy::negotiationDoneLocked() {
    PhyEffects e;
    negotiating_ = false;
    ready_ = true;
    e.renegotiateWire = true;  // our offer is new: let the wire decide again
    return e;
}

PhyEffects Phy::setLinkLocked(const LinkState& state) {
    PhyEffects e;
    if (state.mode) {
        if (!ready_)
            return e;  // a verdict that raced with a restart
        // A repeated verdict with the same mode refreshes the partner's data without reporting a
        // change.
        e.linkChanged = link_.mode != state.mode;
        link_ = state;
        return e;
    }
    if (link_.mode) {
        link_ = {};
        e.linkChanged = true;
    }
    if (resetting_ || (page0_[kControl] & kControlPowerDown))
        return e;
    // link_ is already cleared here, so startNegotiation reports no link change; the flag found
    // above has to be carried over.
    PhyEffects restart = startNegotiation();
    restart.linkChanged = e.linkChanged;
    // The wire already knows the link is down.
    restart.renegotiateWire = false;
    return restart;
}

// No value means this end is not ready. An empty set means it is ready but has no usable mode, as
// when a 10/100 PHY is forced to 1000.
std::optional<Abilities> Phy::offerLocked() const {
    if (!ready_ || resetting_)
        return std::nullopt;
    const std::uint16_t control = page0_[kControl];
    if (control & kControlPowerDown)
        return std::nullopt;
    if (control & kControlAnEnable)
        return fromRegisters(page0_[kAdvertise], page0_[kGigControl]) & capabilities_;
    // Forced mode: exactly the one mode the control bits select.
    unsigned speed = 10;
    // Tested first, so 1000 wins when both speed bits are set.
    if (control & kControlSpeedMsb)
        speed = 1000;
    else if (control & kControlSpeedLsb)
        speed = 100;
    return abilityOf({speed, (control & kControlFullDuplex) != 0}) & capabilities_;
}

}  // namespace sim
