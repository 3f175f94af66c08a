// A cable between two ports. It carries frames while the link is up, and it
// decides the link: up at the best mode that both ends offer and the cable
// itself allows, as soon as both ends have finished negotiating. Plugging it
// in makes both ends negotiate afresh, so the link comes up only after their
// negotiation delays.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "sim/link.h"
#include "sim/port.h"

namespace sim {

class Cable {
public:
    // Joins two distinct ports that are on no other cable; starts plugged.
    Cable(Port& a, Port& b);
    ~Cable();
    Cable(const Cable&) = delete;
    Cable& operator=(const Cable&) = delete;

    void plug();
    void unplug();
    bool plugged() const;

    // Modes the wire can carry (a two-pair cable: upTo(100)). Changing it
    // renegotiates.
    void setCapabilities(Abilities caps);
    Abilities capabilities() const;

    std::optional<LinkMode> link() const;
    std::uint64_t framesCarried() const;

    // Sees every frame the cable carries, before the far end gets it (a pcap
    // recorder, for instance). Called with the cable's lock held; it must not
    // call back into the cable.
    using Tap = std::function<void(const Port& from, std::span<const std::uint8_t> frame)>;
    void setTap(Tap tap);

private:
    friend class Port;
    bool carry(const Port& from, std::span<const std::uint8_t> frame);
    bool carry(const Port& from, std::span<const std::vector<std::uint8_t>> frames,
               std::span<const std::uint64_t> sentAtNs);
    Port* farEndLocked(const Port& from) const;
    void restart();
    void wireChanged();
    void leave(Port& port);
    void wireChangedLocked();
    void evaluateLocked();
    struct Offer {
        Abilities modes;
        bool negotiates = true;
    };
    void setLinkLocked(std::optional<LinkMode> mode, Offer a, Offer b, bool notifyAnyway = false);

    mutable std::recursive_mutex mu_;
    Port* ends_[2];
    bool plugged_ = true;
    Abilities caps_ = Abilities::all();
    std::optional<LinkMode> link_;
    std::uint64_t carried_ = 0;
    Tap tap_;
};

}  // namespace sim
