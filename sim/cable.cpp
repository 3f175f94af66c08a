/*
 * Joins two ports, settles the link between them and passes frames across. A port reaches its
 * cable through an atomic pointer, and the cable does its work under one recursive mutex, calling
 * the ports' clients with that mutex held. Changes to the wire or to an end lead to
 * evaluateLocked, which asks both clients for their offers, lets settle choose a mode and hands it
 * to setLinkLocked, which stores it and tells both ends. Frames are delivered synchronously, on
 * the sender's thread.
 */
#include "sim/cable.h"

#include <stdexcept>
#include <utility>

namespace sim {

Port::~Port() {
    // The cable holds a plain pointer to this port, so it has to let go before the port is gone.
    // After an earlier leaveCable the pointer is null and this does nothing.
    leaveCable();
}

void Port::leaveCable() {
    if (Cable* c = cable_.load())
        c->leave(*this);
}

bool Port::send(std::span<const std::uint8_t> frame) {
    Cable* c = cable_.load();
    return c != nullptr && c->carry(*this, frame);
}

bool Port::send(std::span<const std::vector<std::uint8_t>> frames, std::span<const std::uint64_t> sentAtNs) {
    Cable* c = cable_.load();
    return c != nullptr && c->carry(*this, frames, sentAtNs);
}

void Port::renegotiate() {
    if (Cable* c = cable_.load())
        c->restart();
}

void Port::announce() {
    if (Cable* c = cable_.load())
        c->wireChanged();
}

Cable::Cable(Port& a, Port& b) : ends_{&a, &b} {
    if (&a == &b)
        throw std::invalid_argument("a cable needs two different ports");
    Cable* none = nullptr;
    // The exchange claims the port in one step, so two cables built at the same time cannot both
    // get it.
    if (!a.cable_.compare_exchange_strong(none, this))
        throw std::invalid_argument("port already on a cable");
    // A failed exchange writes the value it found into none, so the expected value is set afresh
    // for each port.
    none = nullptr;
    if (!b.cable_.compare_exchange_strong(none, this)) {
        // The destructor does not run when the constructor throws, so the claim on the first port
        // is given back here.
        a.cable_.store(nullptr);
        throw std::invalid_argument("port already on a cable");
    }
    std::lock_guard lk(mu_);
    wireChangedLocked();
}

Cable::~Cable() {
    std::lock_guard lk(mu_);
    plugged_ = false;
    // With plugged_ false this can settle on no mode, so a link that was up is reported down while
    // the ends are still attached.
    evaluateLocked();
    for (Port*& end : ends_) {
        if (end != nullptr)
            end->cable_.store(nullptr);
        end = nullptr;
    }
}

void Cable::plug() {
    std::lock_guard lk(mu_);
    plugged_ = true;
    wireChangedLocked();
}

void Cable::unplug() {
    std::lock_guard lk(mu_);
    plugged_ = false;
    // The ends hear of this if the link was up; if it was already down, nothing is sent.
    setLinkLocked(std::nullopt, {}, {});
}

bool Cable::plugged() const {
    std::lock_guard lk(mu_);
    return plugged_;
}

void Cable::setCapabilities(Abilities caps) {
    std::lock_guard lk(mu_);
    caps_ = caps;
    wireChangedLocked();
}

Abilities Cable::capabilities() const {
    std::lock_guard lk(mu_);
    return caps_;
}

std::optional<LinkMode> Cable::link() const {
    std::lock_guard lk(mu_);
    return link_;
}

std::uint64_t Cable::framesCarried() const {
    std::lock_guard lk(mu_);
    return carried_;
}

void Cable::setTap(Tap tap) {
    std::lock_guard lk(mu_);
    tap_ = std::move(tap);
}

Port* Cable::farEndLocked(const Port& from) const {
    // A link is set when both ends are present, and leave takes it down before clearing an end, so
    // past this check the far end exists.
    if (!link_)
        return nullptr;
    Port* to = ends_[0] == &from ? ends_[1] : ends_[0];
    return to == &from ? nullptr : to;
}

bool Cable::carry(const Port& from, std::span<const std::uint8_t> frame) {
    std::lock_guard lk(mu_);
    Port* to = farEndLocked(from);
    if (to == nullptr)
        return false;
    ++carried_;
    if (tap_)
        tap_(from, frame);
    // The lock is still held, so the far end's handler may call back into the cable on this
    // thread, which the recursive mutex allows, while other threads wait.
    to->client_.frameArrived(frame);
    return true;
}

bool Cable::carry(const Port& from, std::span<const std::vector<std::uint8_t>> frames,
                  std::span<const std::uint64_t> sentAtNs) {
    std::lock_guard lk(mu_);
    Port* to = farEndLocked(from);
    if (to == nullptr)
        return false;
    carried_ += frames.size();
    // The tap sees the whole batch before the far end gets its first frame.
    if (tap_)
        for (const std::vector<std::uint8_t>& frame : frames)
            tap_(from, frame);
    to->client_.framesArrived(frames, sentAtNs);
    return true;
}

void Cable::restart() {
    std::lock_guard lk(mu_);
    // Dropping the link first means both ends see it go down even if the same mode is settled on
    // again.
    setLinkLocked(std::nullopt, {}, {});
    evaluateLocked();
}

void Cable::wireChanged() {
    std::lock_guard lk(mu_);
    wireChangedLocked();
}

void Cable::wireChangedLocked() {
    // The forced notice tells both ends of a fresh start even when the link was already down, as
    // it is in the constructor.
    if (plugged_)
        setLinkLocked(std::nullopt, {}, {}, true);
    evaluateLocked();
}

void Cable::leave(Port& port) {
    std::lock_guard lk(mu_);
    // Done while the port is still an end, so that both sides are told of the loss.
    setLinkLocked(std::nullopt, {}, {});
    for (Port*& end : ends_) {
        if (end == &port)
            end = nullptr;
    }
    port.cable_.store(nullptr);
}

namespace {

// The mode two ends settle on. Two negotiating ends take the best common
// mode. A negotiating end facing a forced one detects its speed (10 or 100
// only: 1000BASE-T cannot link without negotiation) and, knowing nothing of
// its duplex, runs half duplex. Two forced ends link when their speeds
// match, full duplex only if both are.
std::optional<LinkMode> settle(Abilities a, bool aNegotiates, Abilities b, bool bNegotiates, Abilities caps) {
    // Two ends offering everything up to 1000 over a cable limited to 100 settle on the best 100
    // mode.
    if (aNegotiates && bNegotiates)
        return bestMode(a & b & caps);
    const std::optional<LinkMode> forcedA = aNegotiates ? std::nullopt : bestMode(a & caps);
    const std::optional<LinkMode> forcedB = bNegotiates ? std::nullopt : bestMode(b & caps);
    if (!aNegotiates && !bNegotiates) {
        if (!forcedA || !forcedB || forcedA->speedMbps != forcedB->speedMbps)
            return std::nullopt;
        // 100 full against 100 half gives 100 half; 100 against 10 was turned away above.
        return LinkMode{forcedA->speedMbps, forcedA->fullDuplex && forcedB->fullDuplex};
    }
    const std::optional<LinkMode> forced = aNegotiates ? forcedB : forcedA;
    const Abilities negotiating = aNegotiates ? a : b;
    if (!forced || forced->speedMbps == 1000)
        return std::nullopt;
    const LinkMode half{forced->speedMbps, false};
    const LinkMode full{forced->speedMbps, true};
    // Either duplex at the forced speed will do: an end offering just 100 full still links with a
    // forced 100 end, and the result is 100 half for both.
    if (((abilityOf(half) | abilityOf(full)) & negotiating & caps).empty())
        return std::nullopt;
    return half;
}

}  // namespace

void Cable::evaluateLocked() {
    std::optional<Abilities> a;
    std::optional<Abilities> b;
    bool aNegotiates = true;
    bool bNegotiates = true;
    if (plugged_ && ends_[0] != nullptr && ends_[1] != nullptr) {
        a = ends_[0]->client_.offer();
        b = ends_[1]->client_.offer();
        aNegotiates = ends_[0]->client_.negotiates();
        bNegotiates = ends_[1]->client_.negotiates();
    }
    std::optional<LinkMode> mode;
    // An end without an offer yet leaves the mode empty, so the link stays down until a later
    // evaluation finds both offers.
    if (a && b)
        mode = settle(*a, aNegotiates, *b, bNegotiates, caps_);
    setLinkLocked(mode, {a.value_or(Abilities::none()), aNegotiates}, {b.value_or(Abilities::none()), bNegotiates});
}

void Cable::setLinkLocked(std::optional<LinkMode> mode, Offer a, Offer b, bool notifyAnyway) {
    // Repeated evaluations with the same result stay silent, unless the caller wants the ends told
    // regardless.
    if (mode == link_ && !notifyAnyway)
        return;
    // Stored before the notices, so that a client calling back from linkChanged finds the new
    // state.
    link_ = mode;
    // Each end learns what the other one offered, as a PHY reads it from the
    // partner's link code words (a forced end sends none).
    if (ends_[0] != nullptr)
        ends_[0]->client_.linkChanged({mode, mode && b.negotiates ? b.modes : Abilities::none(), b.negotiates});
    if (ends_[1] != nullptr)
        ends_[1]->client_.linkChanged({mode, mode && a.negotiates ? a.modes : Abilities::none(), a.negotiates});
}

}  // namespace sim
