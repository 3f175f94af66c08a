/*
 * Connects the plain function pointers NDIS calls to the replaceable hooks of the one living
 * FakeMiniport. DriverEntry registers the static handlers; each forwarding handler finds the
 * object through g_fake and, where it is given a context, turns that into the FakeAdapter
 * registered at initialisation. The default initialisation acquires resources step by step and
 * leaves a handle null until its step succeeds, so defaultHalt can undo a partial start as well as
 * a full one. A FakeMiniport must therefore exist before DriverEntry runs and outlive the last
 * handler call.
 */
#include "fake_miniport.h"

#include <cstdio>
#include <cstdlib>

namespace emu::test {

namespace {

// Not owned: the constructor sets it and the destructor clears it.
FakeMiniport* g_fake = nullptr;

// Stops the process with a message when no object is alive, as a handler would have no hook to
// forward to.
FakeMiniport& fake() {
    if (!g_fake) {
        std::fprintf(stderr, "fake miniport handler called with no FakeMiniport alive\n");
        std::abort();
    }
    return *g_fake;
}

// The context is the pointer defaultInitialize gives as MiniportAdapterContext and again when it
// registers the interrupt. An initialize hook that replaces it must register a FakeAdapter too.
FakeAdapter& adapterOf(NDIS_HANDLE context) {
    return *static_cast<FakeAdapter*>(context);
}

NDIS_STATUS NTAPI SetOptions(NDIS_HANDLE, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS NTAPI Initialize(NDIS_HANDLE h, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS p) {
    return fake().initialize(h, p);
}
void NTAPI Halt(NDIS_HANDLE c, NDIS_HALT_ACTION action) {
    fake().halt(adapterOf(c), action);
}
void NTAPI Unload(PDRIVER_OBJECT) {
    fake().unload();
}
NDIS_STATUS NTAPI Pause(NDIS_HANDLE c, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
    return fake().pause(adapterOf(c));
}
NDIS_STATUS NTAPI Restart(NDIS_HANDLE c, PNDIS_MINIPORT_RESTART_PARAMETERS) {
    return fake().restart(adapterOf(c));
}
NDIS_STATUS NTAPI OidRequest(NDIS_HANDLE c, PNDIS_OID_REQUEST r) {
    return fake().oid(adapterOf(c), r);
}
void NTAPI Send(NDIS_HANDLE c, PNET_BUFFER_LIST l, NDIS_PORT_NUMBER, ULONG f) {
    // Recorded before the hook runs, so the hook can read it. The Return, Isr, Dpc and ProcessSg
    // handlers write the same field, which holds just the latest value.
    fake().lastIrql = KeGetCurrentIrql();
    fake().send(adapterOf(c), l, f);
}
void NTAPI Return(NDIS_HANDLE c, PNET_BUFFER_LIST l, ULONG f) {
    ++fake().returnCalls;
    fake().lastIrql = KeGetCurrentIrql();
    fake().returnLists(adapterOf(c), l, f);
}
void NTAPI CancelSend(NDIS_HANDLE c, PVOID id) {
    fake().cancelSend(adapterOf(c), id);
}
BOOLEAN NTAPI CheckForHang(NDIS_HANDLE c) {
    return fake().checkForHang(adapterOf(c));
}
NDIS_STATUS NTAPI Reset(NDIS_HANDLE c, PBOOLEAN a) {
    return fake().reset(adapterOf(c), a);
}
void NTAPI PnP(NDIS_HANDLE c, PNET_DEVICE_PNP_EVENT e) {
    fake().pnp(adapterOf(c), e);
}
void NTAPI Shutdown(NDIS_HANDLE c, NDIS_SHUTDOWN_ACTION a) {
    fake().shutdown(adapterOf(c), a);
}
void NTAPI CancelOid(NDIS_HANDLE c, PVOID id) {
    fake().cancelOid(adapterOf(c), id);
}

BOOLEAN NTAPI Isr(NDIS_HANDLE c, PBOOLEAN queueDpc, PULONG) {
    // Counts every call, including those where the hook returns FALSE because the interrupt is not
    // its own.
    ++fake().isrCalls;
    fake().lastIrql = KeGetCurrentIrql();
    return fake().isr(adapterOf(c), queueDpc);
}
void NTAPI Dpc(NDIS_HANDLE c, PVOID, PVOID, PVOID) {
    ++fake().dpcCalls;
    fake().lastIrql = KeGetCurrentIrql();
    fake().dpc(adapterOf(c));
}
void NTAPI ProcessSg(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID ctx) {
    ++fake().sgListsProcessed;
    fake().lastIrql = KeGetCurrentIrql();
    // This callback is not given the adapter context, so it uses the adapter initialised last,
    // which must still exist.
    fake().processSgList(*fake().adapter, list, ctx);
}
void NTAPI SharedMemComplete(NDIS_HANDLE c, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID ctx) {
    fake().sharedMemoryComplete(adapterOf(c), va, pa, len, ctx);
}

// Has static storage, so the pointer placed in the general attributes stays valid after
// initialisation returns. The default oid hook does not consult it.
const NDIS_OID kOids[] = {OID_GEN_SUPPORTED_LIST, OID_GEN_LINK_SPEED, OID_GEN_CURRENT_PACKET_FILTER};

}  // namespace

NTSTATUS NTAPI FakeMiniport::DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                sizeof(c)};
    c.MajorNdisVersion = 6;
    c.MajorDriverVersion = 1;
    c.SetOptionsHandler = SetOptions;
    c.InitializeHandlerEx = Initialize;
    c.HaltHandlerEx = Halt;
    c.UnloadHandler = Unload;
    c.PauseHandler = Pause;
    c.RestartHandler = Restart;
    c.OidRequestHandler = OidRequest;
    c.SendNetBufferListsHandler = Send;
    c.ReturnNetBufferListsHandler = Return;
    c.CancelSendHandler = CancelSend;
    c.CheckForHangHandlerEx = CheckForHang;
    c.ResetHandlerEx = Reset;
    c.DevicePnPEventNotifyHandler = PnP;
    c.ShutdownHandlerEx = Shutdown;
    c.CancelOidRequestHandler = CancelOid;
    // Comes after every default is filled in and before registration, so a test can drop or swap
    // any handler and NDIS sees the edited table.
    if (fake().editCharacteristics)
        fake().editCharacteristics(c);
    return NdisMRegisterMiniportDriver(driverObject, registryPath, nullptr, &c, &fake().driverHandle);
}

// Order matters: attributes first, then ports, DMA and the interrupt, each only if its option asks
// for it. On failure nothing stays held and adapter is null again, so NDIS gets just the status.
NDIS_STATUS FakeMiniport::defaultInitialize(NDIS_HANDLE handle, PNDIS_MINIPORT_INIT_PARAMETERS params) {
    // Pool memory arrives with undefined contents, so a default FakeAdapter is assigned before any
    // field is used. Its null handles are what defaultHalt later tests.
    auto* a = static_cast<FakeAdapter*>(
        NdisAllocateMemoryWithTagPriority(handle, sizeof(FakeAdapter), kTag, NormalPoolPriority));
    if (!a)
        return NDIS_STATUS_RESOURCES;
    *a = FakeAdapter{};
    a->handle = handle;
    NdisInitializeEvent(&a->event);
    adapter = a;

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attrs{};
    attrs.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
    // From here on NDIS passes this pointer to the adapter's handlers as their context.
    attrs.RegistrationAttributes.MiniportAdapterContext = a;
    attrs.RegistrationAttributes.AttributeFlags =
        NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | (options.busMaster ? NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER : 0);
    attrs.RegistrationAttributes.CheckForHangTimeInSeconds = 2;
    attrs.RegistrationAttributes.InterfaceType = NdisInterfacePci;
    NDIS_STATUS status = NdisMSetMiniportAttributes(handle, &attrs);
    if (status != NDIS_STATUS_SUCCESS) {
        // No other resource is held yet, so freeing the block is the whole cleanup.
        NdisFreeMemory(a, 0, 0);
        adapter = nullptr;
        return status;
    }
    if (options.setGeneralAttributes) {
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES gen{};
        auto& g = gen.GeneralAttributes;
        g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1,
                    sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
        g.MtuSize = 1500;
        g.MacAddressLength = 6;
        g.SupportedOidList = const_cast<PNDIS_OID>(kOids);
        g.SupportedOidListLength = sizeof(kOids);
        status = NdisMSetMiniportAttributes(handle, &gen);
        if (status != NDIS_STATUS_SUCCESS) {
            NdisFreeMemory(a, 0, 0);
            adapter = nullptr;
            return status;
        }
    }
    // Used once resources may be held: defaultHalt releases those whose handles are set and frees
    // the adapter. Neither a nor its fields may be touched afterwards.
    auto fail = [&](NDIS_STATUS s) {
        defaultHalt(*a);
        return s;
    };
    if (options.claimPorts) {
        PNDIS_RESOURCE_LIST list = params->AllocatedResources;
        // A null list skips the loop. With several port descriptors the last one wins; with none,
        // start and length stay 0 and are passed on as they are.
        for (ULONG i = 0; list && i < list->Count; ++i) {
            if (list->PartialDescriptors[i].Type == CmResourceTypePort) {
                a->ioStart = list->PartialDescriptors[i].u.Port.Start.LowPart;
                a->ioLength = list->PartialDescriptors[i].u.Port.Length;
            }
        }
        status = NdisMRegisterIoPortRange(&a->ioBase, handle, a->ioStart, a->ioLength);
        if (status != NDIS_STATUS_SUCCESS) {
            // Cleared whatever the failed call left there, or defaultHalt would deregister a range
            // that was never granted. The DMA and interrupt steps do the same.
            a->ioBase = nullptr;
            return fail(status);
        }
    }
    if (options.registerDma) {
        NDIS_SG_DMA_DESCRIPTION d{};
        d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, 1, sizeof(d)};
        d.Flags = options.dma64 ? NDIS_SG_DMA_64_BIT_ADDRESS : 0;
        d.MaximumPhysicalMapping = 1600;
        d.ProcessSGListHandler = ProcessSg;
        d.SharedMemAllocateCompleteHandler = SharedMemComplete;
        status = NdisMRegisterScatterGatherDma(handle, &d, &a->dma);
        if (status != NDIS_STATUS_SUCCESS) {
            a->dma = nullptr;
            return fail(status);
        }
        // NDIS fills this size in during registration, so it can be read only after success.
        a->sgListSize = d.ScatterGatherListSize;
    }
    // Connected last because the ISR may run as soon as registration succeeds, and by then the
    // port mapping and the DMA handle are in place.
    if (options.connectInterrupt) {
        NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic{};
        ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, 1, sizeof(ic)};
        ic.InterruptHandler = Isr;
        ic.InterruptDpcHandler = Dpc;
        status = NdisMRegisterInterruptEx(handle, a, &ic, &a->interrupt);
        if (status != NDIS_STATUS_SUCCESS) {
            a->interrupt = nullptr;
            return fail(status);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

// Releases in the reverse order of acquisition. The interrupt goes first, so that no ISR or DPC is
// left using the ports or DMA when those are released.
void FakeMiniport::defaultHalt(FakeAdapter& a) {
    if (a.interrupt)
        NdisMDeregisterInterruptEx(a.interrupt);
    if (a.dma)
        NdisMDeregisterScatterGatherDma(a.dma);
    if (a.ioBase)
        NdisMDeregisterIoPortRange(a.handle, a.ioStart, a.ioLength, a.ioBase);
    // With two adapters, halting the earlier one leaves the pointer to the later one alone.
    if (adapter == &a)
        adapter = nullptr;
    // Last, because the calls above still read the handles and the port range from this block.
    NdisFreeMemory(&a, 0, 0);
}

// Marks each list in the chain, then hands the whole chain back in one call: three linked lists
// get three statuses and one completion. The lists belong to NDIS again after that call. Pass
// dispatch as true only when running at DISPATCH_LEVEL.
void FakeMiniport::completeAll(FakeAdapter& a, PNET_BUFFER_LIST lists, bool dispatch, NDIS_STATUS status) {
    for (PNET_BUFFER_LIST l = lists; l; l = l->Next)
        l->Status = status;
    NdisMSendNetBufferListsComplete(a.handle, lists, dispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

FakeMiniport::FakeMiniport() {
    // The handlers can reach only one object, so a second would silently take over the calls meant
    // for the first.
    if (g_fake) {
        std::fprintf(stderr, "two FakeMiniports alive\n");
        std::abort();
    }
    g_fake = this;
    // Captures this, so the hook stays tied to this object even if it is copied elsewhere.
    initialize = [this](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) { return defaultInitialize(h, p); };
    halt = [this](FakeAdapter& a, NDIS_HALT_ACTION) { defaultHalt(a); };
    // Reads driverHandle when called, not now: DriverEntry fills it in after construction.
    unload = [this] { NdisMDeregisterMiniportDriver(driverHandle); };
    pause = [](FakeAdapter&) { return NDIS_STATUS_SUCCESS; };
    restart = [](FakeAdapter&) { return NDIS_STATUS_SUCCESS; };
    oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
        if (r->RequestType == NdisRequestQueryInformation) {
            auto& q = r->DATA.QUERY_INFORMATION;
            // A 2-byte buffer is left untouched and the caller is told that 4 bytes are needed.
            // Any larger buffer gets one ULONG, whichever OID was asked for.
            if (q.InformationBufferLength < sizeof(ULONG)) {
                q.BytesNeeded = sizeof(ULONG);
                return NDIS_STATUS_BUFFER_TOO_SHORT;
            }
            *static_cast<ULONG*>(q.InformationBuffer) = 0x12345678;
            q.BytesWritten = sizeof(ULONG);
            return NDIS_STATUS_SUCCESS;
        }
        if (r->RequestType == NdisRequestSetInformation) {
            // Reports the whole buffer as consumed without looking at its contents.
            r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
            return NDIS_STATUS_SUCCESS;
        }
        return NDIS_STATUS_NOT_SUPPORTED;
    };
    cancelOid = [](FakeAdapter&, PVOID) {};
    send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG flags) {
        // Completes inside the send call itself, on the same thread, and carries the caller's
        // dispatch-level flag over to the completion.
        completeAll(a, l, flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL, NDIS_STATUS_SUCCESS);
    };
    cancelSend = [](FakeAdapter&, PVOID) {};
    returnLists = [](FakeAdapter&, PNET_BUFFER_LIST, ULONG) {};
    checkForHang = [](FakeAdapter&) -> BOOLEAN { return FALSE; };
    reset = [](FakeAdapter&, PBOOLEAN) { return NDIS_STATUS_SUCCESS; };
    pnp = [](FakeAdapter&, PNET_DEVICE_PNP_EVENT) {};
    shutdown = [](FakeAdapter&, NDIS_SHUTDOWN_ACTION) {};
    // Claims no interrupt and leaves queueDpc as it was. A test that connects a device's interrupt
    // replaces this hook to acknowledge the cause.
    isr = [](FakeAdapter&, PBOOLEAN) -> BOOLEAN { return FALSE; };
    dpc = [](FakeAdapter&) {};
    processSgList = [](FakeAdapter&, PSCATTER_GATHER_LIST, PVOID) {};
    sharedMemoryComplete = [](FakeAdapter&, PVOID, PNDIS_PHYSICAL_ADDRESS, ULONG, PVOID) {};
}

FakeMiniport::~FakeMiniport() {
    // A handler called after this point ends in the abort in fake(), not in a dead object. It also
    // lets the next test construct its own.
    g_fake = nullptr;
}

}  // namespace emu::test
