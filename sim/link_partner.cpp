/*
 * Plays the far end of a link: injected frames go out through the port, while arriving frames and
 * link changes come back through the PortClient overrides and are stored for the test to read. One
 * mutex guards that stored state, and the setters release it before they call the port. What this
 * end offers is worked out afresh from the stored settings each time offer() is called.
 */
#include "sim/link_partner.h"

#include <utility>

namespace sim {

LinkPartner::LinkPartner(Abilities abilities) : abilities_(abilities), port_(*this) {}

LinkPartner::~LinkPartner() {
    port_.leaveCable();
}

bool LinkPartner::inject(std::vector<std::uint8_t> frame) {
    return port_.send(frame);
}

bool LinkPartner::inject(std::span<const std::uint8_t> frame) {
    return port_.send(frame);
}

bool LinkPartner::inject(std::span<const std::vector<std::uint8_t>> frames) {
    return port_.send(frames, {});  // no clock here: they arrive now
}

void LinkPartner::setCountOnly(bool countOnly) {
    std::lock_guard lk(mu_);
    countOnly_ = countOnly;
}

std::size_t LinkPartner::takeCount() {
    std::lock_guard lk(mu_);
    return std::exchange(arrived_, 0);
}

std::vector<std::vector<std::uint8_t>> LinkPartner::takeCollected() {
    std::lock_guard lk(mu_);
    return std::exchange(collected_, {});
}

std::size_t LinkPartner::collectedCount() const {
    std::lock_guard lk(mu_);
    return collected_.size();
}

void LinkPartner::setAbilities(Abilities abilities) {
    {
        // The lock ends with this block: offer() takes the same non-recursive mutex, so a call
        // back into it from announce() would deadlock if the lock were still held.
        std::lock_guard lk(mu_);
        abilities_ = abilities;
    }
    port_.announce();
}

Abilities LinkPartner::abilities() const {
    std::lock_guard lk(mu_);
    return abilities_;
}

void LinkPartner::setLinkEnabled(bool enabled) {
    {
        std::lock_guard lk(mu_);
        enabled_ = enabled;
    }
    if (enabled)
        port_.announce();
    else
        port_.renegotiate();
}

bool LinkPartner::linkEnabled() const {
    std::lock_guard lk(mu_);
    return enabled_;
}

std::optional<LinkMode> LinkPartner::link() const {
    std::lock_guard lk(mu_);
    return link_.mode;
}

Abilities LinkPartner::partnerAbilities() const {
    std::lock_guard lk(mu_);
    return link_.partner;
}

std::size_t LinkPartner::linkChanges() const {
    std::lock_guard lk(mu_);
    return linkChanges_;
}

void LinkPartner::frameArrived(std::span<const std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    collectLocked(frame);
}

void LinkPartner::framesArrived(std::span<const std::vector<std::uint8_t>> frames, std::span<const std::uint64_t>) {
    std::lock_guard lk(mu_);
    for (const std::vector<std::uint8_t>& frame : frames)
        collectLocked(frame);
}

void LinkPartner::collectLocked(std::span<const std::uint8_t> frame) {
    // Counted even when the frame is kept, so takeCollected() leaves this count alone and
    // takeCount() leaves the frames.
    ++arrived_;
    if (!countOnly_)
        collected_.emplace_back(frame.begin(), frame.end());
}

void LinkPartner::linkChanged(const LinkState& state) {
    std::lock_guard lk(mu_);
    // Only a different mode counts as a change; new partner abilities under the same mode are
    // stored without counting.
    if (state.mode != link_.mode)
        ++linkChanges_;
    link_ = state;
}

std::optional<Abilities> LinkPartner::offer() {
    std::lock_guard lk(mu_);
    if (!enabled_)
        return std::nullopt;
    // A forced mode hides abilities_ but leaves it intact: forced to 100 full duplex, this end
    // offers Full100 alone, and clearing the force brings the old set back.
    return forced_ ? abilityOf(*forced_) : abilities_;
}

bool LinkPartner::negotiates() {
    std::lock_guard lk(mu_);
    return !forced_;
}

void LinkPartner::setForcedMode(std::optional<LinkMode> mode) {
    {
        std::lock_guard lk(mu_);
        forced_ = mode;
    }
    port_.announce();
}

}  // namespace sim
