// One end of a wire. A Port belongs to whatever sits behind it (a
// controller's PHY, a scripted far end); a Cable joins two ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/link.h"

namespace sim {

class Cable;

struct LinkState {
    std::optional<LinkMode> mode;  // none: link down
    Abilities partner;             // what the far end offered (none when down)
    bool partnerNegotiates = true; // false: the far end is forced to one mode
};

// Implemented by what sits behind a port. The cable calls these with its own
// lock held: an implementation takes only its own lock and never calls back
// into the cable from linkChanged() or offer() (it may send from
// frameArrived(): the cable's lock is recursive).
class PortClient {
public:
    virtual void frameArrived(std::span<const std::uint8_t> frame) = 0;
    // Frames that arrived back to back, oldest first, each with the host
    // time it started on the wire: one call for a batch the far end sent
    // together (a late engine catching up sends what fell due meanwhile), so
    // an end may take its lock once for all and take each as of its time.
    virtual void framesArrived(std::span<const std::vector<std::uint8_t>> frames,
                               std::span<const std::uint64_t> sentAtNs) = 0;
    // The link came up or went down. A "down" also arrives, link or not,
    // when the wire changed under this end (plugged in, the far end came
    // back or changed what it offers): a PHY negotiates again on it.
    virtual void linkChanged(const LinkState& state) = 0;
    // What this end offers for negotiation right now; none while it is not
    // ready (negotiation still running, powered down, in reset, disabled).
    virtual std::optional<Abilities> offer() = 0;
    // False when this end is forced to the one mode it offers instead of
    // negotiating: a negotiating far end then finds the speed by parallel
    // detection and settles for half duplex.
    virtual bool negotiates() { return true; }

protected:
    ~PortClient() = default;
};

class Port {
public:
    explicit Port(PortClient& client) : client_(client) {}
    ~Port();  // leaves its cable, which then carries nothing
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Hands a frame to the far end; false when it went nowhere (no cable,
    // unplugged, link down).
    bool send(std::span<const std::uint8_t> frame);
    // Hands frames to the far end in order, as one batch, with the time
    // each started on the wire (one per frame; none: they arrive now).
    bool send(std::span<const std::vector<std::uint8_t>> frames, std::span<const std::uint64_t> sentAtNs);
    // This end's offer changed (negotiation finished, or it stopped
    // offering): the link drops if it was up and is decided again.
    void renegotiate();
    // This end came back or offers something new, so the far end must
    // negotiate again too (a scripted end does this; a PHY need not).
    void announce();
    bool onCable() const { return cable_.load() != nullptr; }
    // Leaves the cable now. An owner calls this first in its destructor, so
    // the cable never calls into a half-destroyed owner.
    void leaveCable();

private:
    friend class Cable;
    PortClient& client_;
    std::atomic<Cable*> cable_{nullptr};
};

}  // namespace sim
