// The integrated PHY: clause 22 registers 0-31 with a page register (31),
// self-clearing reset, auto-negotiation and the link it results in.
//
// The model is passive: the controller owns it, calls it under its own lock
// and runs the timers the PHY asks for (reset and negotiation delays). The
// public part is for tests and takes the controller's lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "emu/spin_mutex.h"
#include "sim/link.h"
#include "sim/port.h"

namespace sim {

namespace phyreg {
inline constexpr unsigned kControl = 0;
inline constexpr unsigned kStatus = 1;
inline constexpr unsigned kId1 = 2;
inline constexpr unsigned kId2 = 3;
inline constexpr unsigned kAdvertise = 4;
inline constexpr unsigned kPartnerAbility = 5;
inline constexpr unsigned kAnExpansion = 6;
inline constexpr unsigned kGigControl = 9;
inline constexpr unsigned kGigStatus = 10;
inline constexpr unsigned kExtendedStatus = 15;
inline constexpr unsigned kPageSelect = 31;

inline constexpr std::uint16_t kControlReset = 0x8000;
inline constexpr std::uint16_t kControlLoopback = 0x4000;
inline constexpr std::uint16_t kControlSpeedLsb = 0x2000;
inline constexpr std::uint16_t kControlAnEnable = 0x1000;
inline constexpr std::uint16_t kControlPowerDown = 0x0800;
inline constexpr std::uint16_t kControlAnRestart = 0x0200;
inline constexpr std::uint16_t kControlFullDuplex = 0x0100;
inline constexpr std::uint16_t kControlSpeedMsb = 0x0040;

inline constexpr std::uint16_t kStatusLink = 0x0004;
inline constexpr std::uint16_t kStatusAnComplete = 0x0020;

inline constexpr std::uint16_t kId1Value = 0x6BE8;
inline constexpr std::uint16_t kId2Value = 0x0801;
}  // namespace phyreg

// What a register write asks the controller to do about time and the wire.
struct PhyEffects {
    bool resetStarted = false;  // time the reset (unless it is to never clear)
    bool startNegotiationTimer = false;
    bool cancelNegotiationTimer = false;
    bool renegotiateWire = false;  // our offer changed: the wire decides the link again
    bool linkChanged = false;      // the local link state changed (raise link change)
};

class Phy {
public:
    // Power-on values of the advertisement registers 4 and 9; none: every
    // mode the PHY has.
    struct PowerOn {
        std::optional<std::uint16_t> advertise;
        std::optional<std::uint16_t> gigControl;
    };
    Phy(emu::SpinMutex& controllerLock, Abilities capabilities, PowerOn powerOn = {});

    // Inspection and knobs for tests; they take the controller's lock.
    std::uint16_t peek(std::uint16_t page, unsigned reg) const;
    std::uint16_t currentPage() const;
    std::optional<LinkMode> link() const;
    bool resetInProgress() const;
    bool negotiating() const;
    void setResetNeverClears(bool never);
    // Every value a write cycle brought to (page, reg), oldest first. The
    // page is the one selected when the write arrived (for register 31, the
    // page it switched away from).
    std::vector<std::uint16_t> history(std::uint16_t page, unsigned reg) const;

    // Called by the controller with its lock held.
    std::uint16_t readLocked(unsigned reg) const;
    PhyEffects writeLocked(unsigned reg, std::uint16_t value);
    PhyEffects resetDoneLocked();
    PhyEffects negotiationDoneLocked();
    // The controller leaves the machine: the PHY stops offering a link.
    PhyEffects powerOffLocked() { return withdraw(); }
    // The wire's verdict. A link that goes down, or a wire that changed,
    // starts a new negotiation.
    PhyEffects setLinkLocked(const LinkState& state);
    std::optional<Abilities> offerLocked() const;
    std::optional<LinkMode> linkLocked() const { return link_.mode; }
    std::uint16_t pageLocked() const { return page_; }
    // Negotiation on (register 0 bit 12): else the PHY is forced to one mode.
    bool negotiatesLocked() const { return (page0_[phyreg::kControl] & phyreg::kControlAnEnable) != 0; }
    bool resetInProgressLocked() const { return resetting_; }
    bool resetNeverClearsLocked() const { return resetNeverClears_; }

private:
    std::uint16_t readPage0(unsigned reg) const;
    PhyEffects writeControl(std::uint16_t value);
    PhyEffects withdraw();
    PhyEffects startNegotiation();
    void loadDefaults();
    std::uint16_t statusValue() const;

    emu::SpinMutex& mu_;
    Abilities capabilities_;
    PowerOn powerOn_;
    std::array<std::uint16_t, 32> page0_{};
    std::map<std::uint16_t, std::array<std::uint16_t, 32>> otherPages_;
    std::map<std::pair<std::uint16_t, unsigned>, std::vector<std::uint16_t>> history_;
    std::uint16_t page_ = 0;
    bool resetting_ = false;
    bool resetNeverClears_ = false;
    bool negotiating_ = false;
    bool ready_ = false;  // negotiation finished: this end offers its modes
    LinkState link_;
};

}  // namespace sim
