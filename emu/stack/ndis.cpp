/*
 * Runs a miniport driver through its lifetime on the emulated machine: DriverEntry, adapter
 * bindings, then the unload handler. Whether a driver counts as loaded is read from the platform's
 * driver record under its mutex, not from a flag kept here. Bindings are owned here, and each must
 * be Bound or Halted before it can be removed or the driver unloaded.
 */
#include "emu/ndis.h"

#include <algorithm>
#include <stdexcept>

#include "emu/image/driver_call.h"
#include "emu/platform.h"

namespace emu {

namespace {
constexpr std::u16string_view kRegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\gbe8";
}

Ndis::Ndis(Machine& machine) : machine_(machine), registryPath_(kRegistryPath.begin(), kRegistryPath.end()) {
    registryPath_.push_back(0);
    // Both lengths count bytes, and only MaximumLength includes the terminator pushed above: the
    // 56-character path gives 112 and 114.
    registryPathString_.Length = static_cast<USHORT>(kRegistryPath.size() * sizeof(WCHAR));
    registryPathString_.MaximumLength = static_cast<USHORT>(registryPath_.size() * sizeof(WCHAR));
    registryPathString_.Buffer = registryPath_.data();
}

Ndis::~Ndis() {
    // Destroys the newest binding first, an order the vector's own destructor does not promise.
    while (!bindings_.empty())
        bindings_.pop_back();
}

NDIS_STATUS Ndis::loadDriver(DriverEntryFn entry) {
    if (!entry)
        throw std::invalid_argument("loadDriver needs a DriverEntry");
    if (registered())
        throw std::logic_error("a driver is already loaded");
    HostCall call(machine_);
    return callHandler(machine_, nullptr, "DriverEntry", PASSIVE_LEVEL, [&] {
        return callDriver(machine_, "DriverEntry", entry, &driverObject_, &registryPathString_);
    });
}

void Ndis::unloadDriver() {
    if (!registered())
        throw std::logic_error("no driver is loaded");
    for (const auto& b : bindings_) {
        AdapterPhase p = b->phase();
        if (p != AdapterPhase::Bound && p != AdapterPhase::Halted)
            throw std::logic_error("NDIS halts every adapter before it unloads the driver");
    }
    // Fetched before the call, since the handler is expected to deregister the driver whose record
    // holds this pointer.
    MINIPORT_UNLOAD* unload = characteristics().UnloadHandler;
    {
        HostCall call(machine_);
        callHandler(machine_, nullptr, "MiniportDriverUnload", PASSIVE_LEVEL,
                    [&] { callDriver(machine_, "MiniportDriverUnload", unload, &driverObject_); });
    }
    // Still registered here means the handler skipped deregistration. Clearing the flag after
    // recording the violation lets a later loadDriver pass its check.
    if (registered()) {
        machine_.violation(Rule::DriverNotDeregistered,
                           "MiniportDriverUnload returned without NdisMDeregisterMiniportDriver");
        std::lock_guard lk(machine_.platform().driverMutex);
        machine_.platform().driver.registered = false;
    }
}

bool Ndis::registered() const {
    std::lock_guard lk(machine_.platform().driverMutex);
    return machine_.platform().driver.registered;
}

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Ndis::characteristics() const {
    return machine_.platform().driver.chars;
}

NDIS_HANDLE Ndis::driverContext() const {
    std::lock_guard lk(machine_.platform().driverMutex);
    return machine_.platform().driver.driverContext;
}

NDIS_HANDLE Ndis::driverHandle() const {
    std::lock_guard lk(machine_.platform().driverMutex);
    return machine_.platform().driver.registered ? &machine_.platform().driver : nullptr;
}

Binding& Ndis::bind(Device& device, BindOptions options) {
    // Held by unique_ptr, so the returned reference survives growth of the vector and ends with
    // unbind or this object.
    bindings_.push_back(std::make_unique<Binding>(*this, machine_, device, std::move(options)));
    return *bindings_.back();
}

void Ndis::unbind(Binding& binding) {
    AdapterPhase p = binding.phase();
    if (p != AdapterPhase::Bound && p != AdapterPhase::Halted)
        throw std::logic_error("unbind: halt the adapter first");
    // Matches by address, so a binding of another Ndis is refused before anything is detached.
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto& b) { return b.get() == &binding; });
    if (it == bindings_.end())
        throw std::invalid_argument("unbind: not a binding of this Ndis");
    // Must precede the erase, which destroys the binding and leaves the caller's reference
    // dangling.
    binding.detachDevice();
    bindings_.erase(it);
}

// The pointers are a non-owning snapshot: later binds do not appear in it, and an unbind leaves
// its entry dangling.
std::vector<Binding*> Ndis::bindings() const {
    std::vector<Binding*> out;
    for (const auto& b : bindings_)
        out.push_back(b.get());
    return out;
}

}  // namespace emu
