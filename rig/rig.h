// Adapters of the driver on the emulated machine, brought up as NDIS brings
// them up: the driver loaded, simulated controllers bound to it and cabled
// (two to each other, or one to a scripted link partner), each adapter
// initialised, restarted and given a packet filter, the link waited for;
// and taken down in the order NDIS takes them down. Each step returns what
// the driver answered, so a test asserts on it, a tool prints it and a fuzz
// target aborts on it.
//
// The machine and its stack side belong to the caller (a test fixture's, a
// tool's); the controllers, the link partner and the cable belong to the rig.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emu/machine.h"
#include "emu/ndis.h"
#include "sim/sim.h"

namespace gbe8::rig {

// What a protocol bound above asks for: its own frames and broadcasts.
inline constexpr ULONG kDirectedAndBroadcast = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;

class Rig {
public:
    Rig(emu::Machine& machine, emu::Ndis& ndis) : machine_(machine), ndis_(ndis) {}
    // TearDown, when the owner did not.
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Two adapters on one cable.
    void Plug(const sim::ControllerConfig& first, const sim::ControllerConfig& second);
    // One adapter, cabled to a link partner.
    void Plug(const sim::ControllerConfig& only);
    bool plugged() const { return !bindings_.empty(); }

    int adapters() const { return int(bindings_.size()); }
    emu::Binding& binding(int i) { return *bindings_.at(std::size_t(i)); }
    sim::Controller& controller(int i) { return *controllers_.at(std::size_t(i)); }
    sim::Cable& cable() { return *cable_; }
    // Null when a second adapter is the far end.
    sim::LinkPartner* partner() { return partner_.get(); }

    NDIS_STATUS Initialize(int i) { return binding(i).initialize(); }
    NDIS_STATUS Restart(int i) { return binding(i).restart(); }
    emu::OidResult SetPacketFilter(int i, ULONG filter = kDirectedAndBroadcast);
    // The clock runs in 10 ms steps until the cable carries a link, up to
    // the limit; then one step more, so that every adapter has handled its
    // link-change interrupt. False when the link never came.
    bool WaitForCableLink(std::uint64_t limitMs = 1000);

    // Every adapter that is up (running, pausing or paused) halted.
    void HaltAdapters();
    // The driver unloaded if it is registered.
    void UnloadDriver();
    // The devices unbound, then the cable gone; the controllers and the
    // partner stay until the rig goes, for what a test still reads of them.
    void Unbind();
    // The three above, in that order; once.
    void TearDown();

private:
    emu::Machine& machine_;
    emu::Ndis& ndis_;
    std::vector<std::unique_ptr<sim::Controller>> controllers_;
    std::unique_ptr<sim::LinkPartner> partner_;
    std::unique_ptr<sim::Cable> cable_;
    std::vector<emu::Binding*> bindings_;
};

}  // namespace gbe8::rig
