// emu::Ndis — the NDIS side of the emulated machine: it loads a miniport
// driver (DriverEntry), binds it to devices plugged into the machine, and
// unloads it. Each bound adapter is an emu::Binding.
#pragma once

#include <memory>
#include <vector>

#include "ddk/ndis.h"
#include "emu/binding.h"
#include "emu/machine.h"

// The driver object NDIS hands DriverEntry: opaque to the driver.
struct _DRIVER_OBJECT {
    unsigned magic;
};

namespace emu {

using DriverEntryFn = NTSTATUS(NTAPI*)(PDRIVER_OBJECT, PUNICODE_STRING);

class Ndis {
public:
    explicit Ndis(Machine& machine);
    ~Ndis();
    Ndis(const Ndis&) = delete;
    Ndis& operator=(const Ndis&) = delete;

    // Calls DriverEntry at PASSIVE_LEVEL with a driver object and a registry
    // path; returns its status.
    NDIS_STATUS loadDriver(DriverEntryFn entry);
    // Calls the registered UnloadHandler; the driver must have deregistered
    // by the time it returns.
    void unloadDriver();
    bool registered() const;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& characteristics() const;
    NDIS_HANDLE driverContext() const;
    NDIS_HANDLE driverHandle() const;
    PDRIVER_OBJECT driverObject() { return &driverObject_; }

    // Plugs the device into the machine's PCI bus and creates its adapter;
    // nothing of the driver is called yet.
    Binding& bind(Device& device, BindOptions options = {});
    // Drops a binding and detaches its device from the machine.
    void unbind(Binding& binding);
    std::vector<Binding*> bindings() const;

    Machine& machine() { return machine_; }

private:
    Machine& machine_;
    DRIVER_OBJECT driverObject_{0x4e444953};
    std::vector<WCHAR> registryPath_;
    UNICODE_STRING registryPathString_{};
    std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace emu
