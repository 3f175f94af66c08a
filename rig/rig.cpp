/*
 * Plug builds the controllers, the cable and the bindings that the other methods work on. Bindings
 * are added in controller order, so one index names the same adapter in both lists. Teardown goes
 * from halt through driver unload to unbind, and the destructor runs it too, so the machine and
 * the Ndis object must outlive the rig.
 */
#include "rig/rig.h"

#include <cstring>

namespace gbe8::rig {

Rig::~Rig() {
    TearDown();
}

void Rig::Plug(const sim::ControllerConfig& first, const sim::ControllerConfig& second) {
    controllers_.push_back(std::make_unique<sim::Controller>(first));
    controllers_.push_back(std::make_unique<sim::Controller>(second));
    cable_ = std::make_unique<sim::Cable>(controllers_[0]->port(), controllers_[1]->port());
    for (auto& c : controllers_) bindings_.push_back(&ndis_.bind(*c));
}

void Rig::Plug(const sim::ControllerConfig& only) {
    controllers_.push_back(std::make_unique<sim::Controller>(only));
    partner_ = std::make_unique<sim::LinkPartner>();
    cable_ = std::make_unique<sim::Cable>(controllers_[0]->port(), partner_->port());
    bindings_.push_back(&ndis_.bind(*controllers_[0]));
}

emu::OidResult Rig::SetPacketFilter(int i, ULONG filter) {
    std::vector<std::uint8_t> bytes(sizeof(filter));
    std::memcpy(bytes.data(), &filter, sizeof(filter));
    return binding(i).set(OID_GEN_CURRENT_PACKET_FILTER, bytes);
}

bool Rig::WaitForCableLink(std::uint64_t limitMs) {
    // The limit is rounded up to whole steps: 25 ms allows three, so 30 ms pass before giving up.
    for (std::uint64_t ms = 0; ms < limitMs && !cable_->link(); ms += 10) machine_.advanceMs(10);
    if (!cable_->link()) return false;
    machine_.advanceMs(10);
    return true;
}

void Rig::HaltAdapters() {
    for (emu::Binding* b : bindings_) {
        emu::AdapterPhase phase = b->phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused ||
            phase == emu::AdapterPhase::Pausing) {
            b->halt();
        }
    }
}

void Rig::UnloadDriver() {
    if (ndis_.registered()) ndis_.unloadDriver();
}

void Rig::Unbind() {
    for (emu::Binding* b : bindings_) ndis_.unbind(*b);
    // With no bindings left plugged() is false, so a second TearDown halts and unbinds nothing.
    bindings_.clear();
    cable_.reset();
}

void Rig::TearDown() {
    if (!plugged()) {
        UnloadDriver();
        return;
    }
    HaltAdapters();
    UnloadDriver();
    Unbind();
}

}  // namespace gbe8::rig
