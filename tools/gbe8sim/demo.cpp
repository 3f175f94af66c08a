#include "tools/gbe8sim/demo.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "emu/machine.h"
#include "emu/ndis.h"
#include "rx/rx.h"
#include "sim/sim.h"
#include "tx/tx.h"

namespace gbe8sim {
namespace {

const char* StatusName(NDIS_STATUS status) {
    switch (status) {
    case NDIS_STATUS_SUCCESS: return "success";
    case NDIS_STATUS_RESOURCES: return "out of resources";
    case NDIS_STATUS_ADAPTER_NOT_FOUND: return "adapter not found";
    case NDIS_STATUS_RESOURCE_CONFLICT: return "resource conflict";
    case NDIS_STATUS_INVALID_ADDRESS: return "invalid station address";
    default: return "failure";
    }
}

std::string Mac(const UCHAR* a) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

void ShowRegistration(const emu::Ndis& ndis) {
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = ndis.characteristics();
    std::printf("driver registered: NDIS %u.%u miniport, driver version %u.%u\n", c.MajorNdisVersion,
                c.MinorNdisVersion, c.MajorDriverVersion, c.MinorDriverVersion);
    struct Slot {
        const char* name;
        const void* handler;
    };
    const Slot slots[] = {
        {"SetOptions", (const void*)c.SetOptionsHandler},
        {"InitializeEx", (const void*)c.InitializeHandlerEx},
        {"HaltEx", (const void*)c.HaltHandlerEx},
        {"Unload", (const void*)c.UnloadHandler},
        {"Pause", (const void*)c.PauseHandler},
        {"Restart", (const void*)c.RestartHandler},
        {"OidRequest", (const void*)c.OidRequestHandler},
        {"SendNetBufferLists", (const void*)c.SendNetBufferListsHandler},
        {"ReturnNetBufferLists", (const void*)c.ReturnNetBufferListsHandler},
        {"CancelSend", (const void*)c.CancelSendHandler},
        {"CheckForHangEx", (const void*)c.CheckForHangHandlerEx},
        {"ResetEx", (const void*)c.ResetHandlerEx},
        {"DevicePnPEventNotify", (const void*)c.DevicePnPEventNotifyHandler},
        {"ShutdownEx", (const void*)c.ShutdownHandlerEx},
        {"CancelOidRequest", (const void*)c.CancelOidRequestHandler},
    };
    int registered = 0;
    for (const Slot& s : slots) registered += s.handler != nullptr;
    std::printf("  %d of 15 handlers registered:", registered);
    for (const Slot& s : slots) {
        if (s.handler) std::printf(" %s", s.name);
    }
    std::printf("\n");
}

// The discovery and resource steps of an adapter's start-up, as far as the
// driver builds them today, then the teardown that releases everything.
bool Discover(emu::Machine& machine, emu::Binding& binding, const char* name) {
    emu::HostCall call(machine);
    Adapter* adapter = nullptr;
    NDIS_STATUS status = AllocateAdapter(&adapter, binding.handle());
    if (status != NDIS_STATUS_SUCCESS) {
        std::printf("%s: no adapter record (%s)\n", name, StatusName(status));
        return false;
    }
    adapter->MiniportAdapterHandle = binding.handle();
    status = ReadConfiguration(adapter);
    if (status == NDIS_STATUS_SUCCESS) status = FindAdapter(adapter, binding.resources());
    if (status == NDIS_STATUS_SUCCESS) {
        status = NdisMRegisterIoPortRange(&adapter->IoBase, adapter->MiniportAdapterHandle,
                                          adapter->IoPortStart.LowPart, adapter->IoPortLength);
    }
    if (status == NDIS_STATUS_SUCCESS) status = ReadStationAddress(adapter);
    if (status == NDIS_STATUS_SUCCESS) {
        std::printf("%s: controller found: ports 0x%x (%u), interrupt level %u vector %u, memory 0x%" PRIx64
                    " (%u)\n",
                    name, adapter->IoPortStart.LowPart, adapter->IoPortLength, adapter->InterruptLevel,
                    adapter->InterruptVector, (uint64_t)adapter->MemoryStart.QuadPart, adapter->MemoryLength);
        std::printf("%s: station address %s, hardware version bits 0x%08x\n", name,
                    Mac(adapter->CurrentAddress).c_str(), RegRead32(adapter->IoBase, RegTxConfig) & 0x7C800000u);
        status = AllocateTxResources(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        InitTxRing(adapter);
        status = AllocateRxResources(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        std::printf("%s: transmit ring %d descriptors for %d control blocks; receive ring %d buffers armed\n", name,
                    adapter->TxDescriptorCount, adapter->TxCount, adapter->RxOnRingCount);
    } else {
        std::printf("%s: start-up stopped: %s\n", name, StatusName(status));
    }
    InterlockedDecrement(&adapter->RefCount);
    FreeAdapter(adapter);
    std::printf("%s: every resource released\n", name);
    return status == NDIS_STATUS_SUCCESS;
}

}  // namespace

int RunDemo() {
    emu::Machine machine;
    emu::Ndis ndis(machine);

    sim::ControllerConfig first;
    first.deviceId = 0x8168;
    first.txConfigVersion = 0x3C000000;
    first.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
    sim::ControllerConfig second;
    second.deviceId = 0x8169;
    second.txConfigVersion = 0x00800000;
    second.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
    auto a = std::make_unique<sim::Controller>(first);
    auto b = std::make_unique<sim::Controller>(second);
    sim::Cable cable(a->port(), b->port());

    if (ndis.loadDriver(&DriverEntry) != NDIS_STATUS_SUCCESS) {
        std::printf("the driver did not load\n");
        return 1;
    }
    ShowRegistration(ndis);

    bool ok = Discover(machine, ndis.bind(*a), "adapter 0");
    ok = Discover(machine, ndis.bind(*b), "adapter 1") && ok;

    machine.advanceMs(5);
    if (auto link = cable.link()) {
        std::printf("cable: link up at %u Mb/s %s duplex\n", link->speedMbps, link->fullDuplex ? "full" : "half");
    } else {
        std::printf("cable: no link\n");
    }

    ndis.unloadDriver();
    std::printf("driver unloaded: %s\n", ndis.registered() ? "still registered" : "deregistered");

    // The teardown check adds every resource still held as a violation.
    machine.verifier().checkTeardown();
    bool clean = machine.verifier().clean();
    std::printf("verifier: %s\n", clean ? "no violations, nothing left allocated" : machine.verifier().report().c_str());
    return ok && clean ? 0 : 1;
}

}  // namespace gbe8sim
