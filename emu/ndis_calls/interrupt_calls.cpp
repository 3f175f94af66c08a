// Interrupt registration and synchronisation.
#include "emu/interrupts.h"
#include "emu/pci.h"
#include "emu/platform.h"

using namespace emu;

extern "C" {

// The order is validation, injected failure, then connection. A failing return therefore leaves
// nothing connected and the caller's handle unwritten.
NDIS_STATUS NTAPI NdisMRegisterInterruptEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportInterruptContext,
                                           PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS MiniportInterruptCharacteristics,
                                           PNDIS_HANDLE NdisInterruptHandle) {
    PlatformCall c("NdisMRegisterInterruptEx", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    if (!a)
        return NDIS_STATUS_INVALID_PARAMETER;
    auto* chars = MiniportInterruptCharacteristics;
    if (!c.checkHeader(chars ? &chars->Header : nullptr, NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT,
                       NDIS_MINIPORT_INTERRUPT_REVISION_1, sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS),
                       "interrupt characteristics", a))
        return NDIS_STATUS_INVALID_PARAMETER;
    // chars is not null here: checkHeader has refused a missing structure.
    if (!NdisInterruptHandle || !chars->InterruptHandler || !chars->InterruptDpcHandler) {
        c.violation(Rule::InvalidParameter,
                    "NdisMRegisterInterruptEx without an interrupt routine, a DPC or a place for the handle", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Reports a claim made at the wrong time but does not stop it; the registration goes on.
    c.checkResourceClaim(*a);
    // The resource table is what remembers an earlier registration. Deregistering releases the
    // entry, after which the adapter may register again.
    for (const auto& r : c.m.resources().ownedBy(a)) {
        if (r.kind == ResourceKind::Interrupt) {
            c.violation(Rule::CallOutOfState, "interrupt registered twice for one adapter", a);
            return NDIS_STATUS_FAILURE;
        }
    }
    // Comes after the checks, so misuse is reported in runs with injected failures too.
    if (c.m.faults().shouldFail("interrupt"))
        return c.m.faults().failureStatus("interrupt");
    // Only line-based interrupts exist on this machine.
    chars->InterruptType = NDIS_CONNECT_LINE_BASED;
    // This and the interrupt type are written into the caller's own structure, where the driver
    // can read back what it was given.
    chars->MessageInfoTable = nullptr;
    InterruptObject* obj = c.m.interrupts().connect(a, MiniportInterruptContext, *chars, &a->slot);
    // Recorded, and the handle stored for the caller, before sample runs: a pending interrupt can
    // then reach the driver while this call is still under way.
    c.m.resources().add(ResourceKind::Interrupt, obj, a, 0);
    *NdisInterruptHandle = obj;
    // An interrupt already pending is delivered as soon as it is connected.
    c.m.interrupts().sample();
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMDeregisterInterruptEx(NDIS_HANDLE NdisInterruptHandle) {
    PlatformCall c("NdisMDeregisterInterruptEx", PASSIVE_LEVEL);
    // release decides whether the handle is live and reports it if not, so disconnect sees a
    // registered handle, and sees it once.
    if (!c.release(ResourceKind::Interrupt, NdisInterruptHandle, ", already deregistered",
                   ", which is no interrupt handle"))
        return;
    c.m.interrupts().disconnect(NdisInterruptHandle);
}

// The message number is ignored because registration connects line-based interrupts alone. The
// result is the routine's own, or FALSE if it could not be run.
BOOLEAN NTAPI NdisMSynchronizeWithInterruptEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId,
                                              MINIPORT_SYNCHRONIZE_INTERRUPT* SynchronizeFunction,
                                              PVOID SynchronizeContext) {
    (void)MessageId;
    PlatformCall c("NdisMSynchronizeWithInterruptEx", DEVICE_LEVEL);
    // Settled before the interrupt is touched. The lookup serves to charge the violation to an
    // adapter, or to report the handle as well if it is unknown.
    if (!SynchronizeFunction) {
        // Only the adapter is read from the object: its record outlives it.
        if (const InterruptObject* obj = c.m.interrupts().find(NdisInterruptHandle))
            c.violation(Rule::InvalidParameter, "NdisMSynchronizeWithInterruptEx without a routine", obj->adapter);
        else
            c.violation(Rule::InvalidHandle, "NdisMSynchronizeWithInterruptEx given an unknown interrupt handle");
        return FALSE;
    }
    BOOLEAN result = FALSE;
    // The return value says whether the handle was known; what the routine returned comes back
    // through result.
    if (!c.m.interrupts().synchronize(NdisInterruptHandle, SynchronizeFunction, SynchronizeContext, result))
        c.violation(Rule::InvalidHandle, "NdisMSynchronizeWithInterruptEx given an unknown interrupt handle");
    return result;
}

}  // extern "C"
