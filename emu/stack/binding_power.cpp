// emu::Binding: power changes and removal as NDIS runs them — pause before
// a low state, the set-power request, the bus driver moving the device, and
// the pause and halt that follow a miniport's removal request.
#include <stdexcept>

#include "emu/stack/binding_detail.h"

namespace emu {

namespace {
constexpr std::uint32_t kStatusRegister = 0x06;
constexpr std::uint16_t kStatusCapabilities = 0x0010;
constexpr std::uint32_t kCapabilitiesPointer = 0x34;
constexpr std::uint8_t kPowerManagementId = 0x01;
constexpr std::uint32_t kPmcsrOffset = 4;  // from the capability
constexpr int kMaxCapabilities = 48;       // a longer list is a loop

bool lowState(NDIS_DEVICE_POWER_STATE s) {
    return s == NdisDeviceStateD1 || s == NdisDeviceStateD2 || s == NdisDeviceStateD3;
}
}  // namespace

NDIS_DEVICE_POWER_STATE Binding::devicePower() const {
    std::lock_guard lk(mutex_);
    return power_;
}

void Binding::moveDevice(NDIS_DEVICE_POWER_STATE state) {
    {
        std::lock_guard lk(mutex_);
        power_ = state;
    }
    // The bus driver writes the power state into the PCI power-management
    // capability's control register; a device without one only has the
    // state recorded here.
    std::uint16_t status = 0;
    if (device_.configRead(kStatusRegister, &status, 2) != 2 || !(status & kStatusCapabilities))
        return;
    std::uint8_t at = 0;
    device_.configRead(kCapabilitiesPointer, &at, 1);
    for (int i = 0; i < kMaxCapabilities && at >= 0x40; ++i) {
        std::uint8_t cap[2] = {};
        if (device_.configRead(at, cap, 2) != 2)
            return;
        if (cap[0] == kPowerManagementId) {
            std::uint16_t pmcsr = 0;
            device_.configRead(at + kPmcsrOffset, &pmcsr, 2);
            pmcsr = static_cast<std::uint16_t>((pmcsr & ~0x3u) | ((state - NdisDeviceStateD0) & 0x3u));
            device_.configWrite(at + kPmcsrOffset, &pmcsr, 2);
            return;
        }
        at = static_cast<std::uint8_t>(cap[1] & ~0x3u);
    }
}

OidResult Binding::setPower(NDIS_DEVICE_POWER_STATE state) {
    if (!lowState(state) && state != NdisDeviceStateD0)
        throw std::invalid_argument("setPower: D0 to D3 only");
    const bool low = lowState(state);
    if (low && devicePower() != NdisDeviceStateD0)
        throw std::logic_error("setPower: the device is already in a low state");
    if (!low && devicePower() == NdisDeviceStateD0)
        throw std::logic_error("setPower: the device is already in D0");
    HostCall host(machine_);
    if (low && phase() == AdapterPhase::Running) {
        pause();
        returnHeld();
        machine_.waitFor([this] { return phase() != AdapterPhase::Pausing; });
    }
    if (!low)
        moveDevice(NdisDeviceStateD0);
    const ULONG value = state;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    OidResult r = set(OID_PNP_SET_POWER, std::vector<std::uint8_t>(p, p + sizeof value));
    machine_.waitFor([&r] { return !r.pending(); });
    r = r.completed();
    if (r.status != NDIS_STATUS_SUCCESS)
        return r;
    if (low)
        moveDevice(state);
    else if (phase() == AdapterPhase::Paused)
        restart();
    return r;
}

void Binding::setRemoval(Removal removal) {
    std::lock_guard lk(mutex_);
    removal_ = removal;
}

void Binding::removeRequested() {
    std::lock_guard lk(mutex_);
    ++removeRequests_;
    removed_ = true;
    // Never from inside the driver's call: the halt follows at the end of
    // the host call.
    haltDue_ = removal_ == Removal::PauseAndHalt;
}

bool Binding::haltIfRemoved() {
    {
        std::lock_guard lk(mutex_);
        if (!haltDue_ || halting_)
            return false;
        haltDue_ = false;
    }
    AdapterPhase p = phase();
    if (p != AdapterPhase::Running && p != AdapterPhase::Paused)
        return false;
    halt();
    return true;
}

void Binding::noteUse(const char* what) {
    bool removed;
    {
        std::lock_guard lk(mutex_);
        removed = removed_;
    }
    if (removed)
        machine_.violation(Rule::UsedAfterRemoval,
                           std::string(what) + " after the miniport asked to be removed (NdisMRemoveMiniport); NDIS "
                                               "would have halted the adapter instead",
                           &adapter_);
}

}  // namespace emu
