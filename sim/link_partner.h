// A scripted far end: the test injects frames toward the controller, reads
// back what the controller sent, and changes its side of the link.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/link.h"
#include "sim/port.h"

namespace sim {

class LinkPartner final : private PortClient {
public:
    explicit LinkPartner(Abilities abilities = Abilities::all());
    ~LinkPartner();

    Port& port() { return port_; }

    // Sends a frame toward the controller; false when the link is down.
    bool inject(std::vector<std::uint8_t> frame);
    bool inject(std::span<const std::uint8_t> frame);
    // Sends frames back to back, in order, as one batch (a benchmark's
    // burst: the cable and the controller take their locks once for all).
    bool inject(std::span<const std::vector<std::uint8_t>> frames);
    // Frames the controller sent, oldest first; the collection starts empty again.
    std::vector<std::vector<std::uint8_t>> takeCollected();
    std::size_t collectedCount() const;
    // Counting only: frames that arrive are counted, not kept (a benchmark's
    // far end, which must cost nothing per frame); takeCount() says how many
    // arrived since it was last asked, kept or not.
    void setCountOnly(bool countOnly);
    std::size_t takeCount();

    // What this end advertises; a change renegotiates the link.
    void setAbilities(Abilities abilities);
    Abilities abilities() const;
    // Forced: this end stops negotiating and runs exactly this mode (none:
    // back to negotiating its abilities). The link is decided again.
    void setForcedMode(std::optional<LinkMode> mode);
    // Down: this end stops offering anything (its PHY is off), so the link drops.
    void setLinkEnabled(bool enabled);
    bool linkEnabled() const;

    std::optional<LinkMode> link() const;
    // What the controller's end offered when the link came up.
    Abilities partnerAbilities() const;
    std::size_t linkChanges() const;

private:
    void frameArrived(std::span<const std::uint8_t> frame) override;
    void framesArrived(std::span<const std::vector<std::uint8_t>> frames,
                       std::span<const std::uint64_t> sentAtNs) override;
    void collectLocked(std::span<const std::uint8_t> frame);
    void linkChanged(const LinkState& state) override;
    std::optional<Abilities> offer() override;
    bool negotiates() override;

    mutable std::mutex mu_;
    Abilities abilities_;
    bool enabled_ = true;
    std::optional<LinkMode> forced_;
    LinkState link_;
    std::size_t linkChanges_ = 0;
    std::vector<std::vector<std::uint8_t>> collected_;
    bool countOnly_ = false;
    std::size_t arrived_ = 0;  // since takeCount()
    Port port_;  // last: it leaves its cable before the state above goes away
};

}  // namespace sim
