// Two simulated controllers on one cable, bound to the driver on one
// emulated machine, and what NDIS does to bring them up and take them down.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "emu/machine.h"
#include "emu/ndis.h"
#include "rig/driver_load.h"
#include "rig/rig.h"
#include "sim/sim.h"
#include "tools/gbe8sim/options.h"
#include "tools/gbe8sim/variants.h"

namespace gbe8sim {

class Rig {
public:
    Rig(const Variant& first, const Variant& second, std::FILE* out, Wire wire = Wire::Clocked);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    emu::Machine& machine() { return machine_; }
    emu::Binding& binding(int i) { return rig_.binding(i); }
    sim::Controller& controller(int i) { return rig_.controller(i); }
    sim::Cable& cable() { return rig_.cable(); }
    const sim::MacAddress& mac(int i) const { return macs_[i]; }
    const Variant& variant(int i) const { return variants_[i]; }

    // The threaded machine with this many processors, until shutDown halts
    // the adapters.
    void goThreaded(unsigned processors);

    // Each step prints what it did and returns false (after saying why)
    // when it did not work.
    // An image file (gbe8.sys) instead of the linked-in driver when named.
    bool loadDriver(const std::string& imageFile = {});
    // MiniportInitializeEx, restart and the packet filter, for both.
    bool bringUp();
    // Waits (in machine time) until both adapters reported the link up, or down.
    bool waitForLink(bool up, std::uint64_t limitMs = 5000);
    bool pauseAndRestart(int i);
    bool flapLink();
    // Halts the adapters that are up, unloads the driver and unbinds the
    // devices; once only.
    bool shutDown();
    // The teardown check; prints the verdict.
    bool verdict();

private:
    // The last link state adapter i indicated (remembered across the
    // traffic's clearing of the stack side's records).
    bool linkReported(int i, bool up);
    bool setPacketFilter(int i);

    std::FILE* out_;
    std::unique_ptr<gbe8::rig::DriverLoad> driver_;  // outlives the driver's unload
    emu::Machine machine_;
    emu::Ndis ndis_{machine_};
    gbe8::rig::Rig rig_{machine_, ndis_};
    std::array<Variant, 2> variants_;
    std::array<sim::MacAddress, 2> macs_;
    std::array<bool, 2> linkUp_{};
};

std::string MacText(const sim::MacAddress& mac);
// A status as a run reports it: "no cable", "out of resources", ...
const char* StatusText(NDIS_STATUS status);

}  // namespace gbe8sim
