// Driver registration and adapter attributes.
#include <algorithm>

#include "emu/image/driver_call.h"
#include "emu/platform.h"

using namespace emu;

extern "C" {

// Emulates the NDIS entry points through which a miniport driver registers itself, withdraws, and
// describes each adapter. Registration checks the driver's table of handlers, copies it into the
// platform's one driver record and hands back that record's address as the handle, which
// deregistration later compares against. Attributes arrive per adapter in two steps, registration
// attributes before general ones, and are kept in the adapter's state under its own mutex. Misuse
// is reported through the call object's violation(), while injected faults return their configured
// status without a report.
NDIS_STATUS NTAPI NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                              NDIS_HANDLE MiniportDriverContext,
                                              PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                              PNDIS_HANDLE NdisMiniportDriverHandle) {
    (void)RegistryPath;
    PlatformCall c("NdisMRegisterMiniportDriver", PASSIVE_LEVEL);
    auto* chars = MiniportDriverCharacteristics;
    // Everything below dereferences chars without testing it again, so a null table has to be
    // turned away here.
    if (!c.checkHeader(chars ? &chars->Header : nullptr, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                       NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1, sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS),
                       "miniport driver characteristics", nullptr))
        return NDIS_STATUS_FAILURE;
    if (!NdisMiniportDriverHandle) {
        c.violation(Rule::InvalidParameter, "NdisMRegisterMiniportDriver without a place for the driver handle");
        return NDIS_STATUS_FAILURE;
    }
    // Only the major number decides: 6.0 and 6.30 both pass, while 5.1 is refused and reported as
    // "NDIS 5.1".
    if (chars->MajorNdisVersion != 6) {
        c.violation(Rule::InvalidParameter, "NdisMRegisterMiniportDriver for NDIS " +
                                                std::to_string(chars->MajorNdisVersion) + "." +
                                                std::to_string(chars->MinorNdisVersion) + "; this platform is NDIS 6");
        return NDIS_STATUS_FAILURE;
    }
    // The handlers have different function types, so each is cast to a plain pointer to share one
    // table. SetOptionsHandler is left out because registration works without it. The order here
    // decides which missing handler is named, as the loop stops at the first.
    const std::pair<const void*, const char*> required[] = {
        {reinterpret_cast<const void*>(chars->InitializeHandlerEx), "InitializeHandlerEx"},
        {reinterpret_cast<const void*>(chars->HaltHandlerEx), "HaltHandlerEx"},
        {reinterpret_cast<const void*>(chars->UnloadHandler), "UnloadHandler"},
        {reinterpret_cast<const void*>(chars->PauseHandler), "PauseHandler"},
        {reinterpret_cast<const void*>(chars->RestartHandler), "RestartHandler"},
        {reinterpret_cast<const void*>(chars->OidRequestHandler), "OidRequestHandler"},
        {reinterpret_cast<const void*>(chars->SendNetBufferListsHandler), "SendNetBufferListsHandler"},
        {reinterpret_cast<const void*>(chars->ReturnNetBufferListsHandler), "ReturnNetBufferListsHandler"},
        {reinterpret_cast<const void*>(chars->CancelSendHandler), "CancelSendHandler"},
        {reinterpret_cast<const void*>(chars->DevicePnPEventNotifyHandler), "DevicePnPEventNotifyHandler"},
        {reinterpret_cast<const void*>(chars->ShutdownHandlerEx), "ShutdownHandlerEx"},
        {reinterpret_cast<const void*>(chars->CancelOidRequestHandler), "CancelOidRequestHandler"},
    };
    for (const auto& [fn, name] : required) {
        if (!fn) {
            c.violation(Rule::InvalidParameter, std::string("NdisMRegisterMiniportDriver without ") + name);
            return NDIS_STATUS_FAILURE;
        }
    }
    {
        std::lock_guard lk(c.ps.driverMutex);
        // There is a single driver record, so a second registration is refused until the first is
        // withdrawn or rolled back.
        if (c.ps.driver.registered) {
            c.violation(Rule::CallOutOfState, "NdisMRegisterMiniportDriver while the driver is registered");
            return NDIS_STATUS_FAILURE;
        }
    }
    // An injected failure comes after the argument checks but before the record is touched, so the
    // driver stays unregistered and may try again.
    if (c.m.faults().shouldFail("register-driver"))
        return c.m.faults().failureStatus("register-driver");
    MINIPORT_SET_OPTIONS* setOptions = chars->SetOptionsHandler;
    {
        std::lock_guard lk(c.ps.driverMutex);
        // The record is filled before MiniportSetOptions runs, so calls the driver makes from that
        // handler already find it registered. The characteristics are copied by value; the
        // driver's own structure may go away after the call.
        c.ps.driver.registered = true;
        c.ps.driver.driverObject = DriverObject;
        c.ps.driver.driverContext = MiniportDriverContext;
        c.ps.driver.chars = *chars;
    }
    NDIS_HANDLE handle = &c.ps.driver;
    // NDIS asks for optional services from inside the registration.
    if (setOptions) {
        // driverMutex is not held here: the handler is driver code and may call back into
        // functions that take it.
        NDIS_STATUS status = callHandler(c.m, nullptr, "MiniportSetOptions", PASSIVE_LEVEL, [&] {
            return callDriver(c.m, "MiniportSetOptions", setOptions, handle, MiniportDriverContext);
        });
        // A status other than NDIS_STATUS_SUCCESS undoes the registration and goes back to the
        // driver unchanged. Clearing the flag is enough, since the next registration overwrites
        // the other fields, and the caller's handle is never written.
        if (status != NDIS_STATUS_SUCCESS) {
            std::lock_guard lk(c.ps.driverMutex);
            c.ps.driver.registered = false;
            return status;
        }
    }
    *NdisMiniportDriverHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle) {
    PlatformCall c("NdisMDeregisterMiniportDriver", PASSIVE_LEVEL);
    {
        std::lock_guard lk(c.ps.driverMutex);
        // The only valid handle is the address of the driver record. It stays the same across
        // registrations, so the handle alone can't show a repeated deregistration; the flag tested
        // next does.
        if (NdisMiniportDriverHandle != &c.ps.driver) {
            c.violation(Rule::FreeUnknown, "NdisMDeregisterMiniportDriver with a handle that is no driver handle");
            return;
        }
        if (!c.ps.driver.registered) {
            c.violation(Rule::DoubleFree, "NdisMDeregisterMiniportDriver while the driver is not registered");
            return;
        }
    }
    // Each adapter in another phase gets its own report, but the loop does not stop the call: the
    // driver is marked unregistered afterwards all the same.
    for (AdapterState* a : c.m.adapters()) {
        AdapterPhase p = a->phase.load();
        if (p != AdapterPhase::Bound && p != AdapterPhase::Halted)
            c.violation(Rule::CallOutOfState, "NdisMDeregisterMiniportDriver while an adapter is not halted", a);
    }
    std::lock_guard lk(c.ps.driverMutex);
    c.ps.driver.registered = false;
}

// Header.Type selects which member of the attributes is read, and each kind is checked and stored
// on its own. Nothing is stored unless all checks for that kind pass.
NDIS_STATUS NTAPI NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportAdapterHandle,
                                             PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes) {
    PlatformCall c("NdisMSetMiniportAttributes", PASSIVE_LEVEL);
    AdapterState* a = c.adapter(NdisMiniportAdapterHandle);
    if (!a)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!MiniportAttributes) {
        c.violation(Rule::InvalidParameter, "NdisMSetMiniportAttributes without attributes", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The phase is atomic and is read once, so both comparisons judge the same value.
    AdapterPhase phase = a->phase.load();
    if (phase != AdapterPhase::Bound && phase != AdapterPhase::Initializing) {
        c.violation(Rule::CallOutOfState, "NdisMSetMiniportAttributes outside MiniportInitializeEx", a);
        return NDIS_STATUS_FAILURE;
    }
    // Asked before the type is examined, so this fault can hit either kind of attributes.
    if (c.m.faults().shouldFail("attributes"))
        return c.m.faults().failureStatus("attributes");
    const NDIS_OBJECT_HEADER& h = MiniportAttributes->Header;
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) {
        // The type already matched, so what this check adds is the revision and the size, before
        // any field past the header is read.
        if (!c.checkHeader(&h, h.Type, NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES), "registration attributes", a))
            return NDIS_STATUS_INVALID_PARAMETER;
        const auto& reg = MiniportAttributes->RegistrationAttributes;
        if (!reg.MiniportAdapterContext) {
            c.violation(Rule::InvalidParameter, "registration attributes without an adapter context", a);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        std::lock_guard lk(a->mutex);
        a->registration = reg;
        return NDIS_STATUS_SUCCESS;
    }
    if (h.Type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
        if (!c.checkHeader(&h, h.Type, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                           sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES), "general attributes", a))
            return NDIS_STATUS_INVALID_PARAMETER;
        const auto& gen = MiniportAttributes->GeneralAttributes;
        // The list is copied now: the driver's array need not outlive the call.
        constexpr ULONG kMaxOidListBytes = 64 * 1024;
        // The length counts bytes, not entries. With 4-byte OIDs, 10 is refused as no whole number
        // of entries, 65536 is accepted as 16384 entries and 65540 is over the limit. A length of
        // 0 is fine even with a null list.
        if (gen.SupportedOidListLength % sizeof(NDIS_OID) != 0 || gen.SupportedOidListLength > kMaxOidListBytes ||
            (gen.SupportedOidListLength > 0 && !gen.SupportedOidList)) {
            c.violation(Rule::InvalidParameter,
                        "general attributes with a supported-OID list of " +
                            std::to_string(gen.SupportedOidListLength) + " bytes",
                        a);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        std::lock_guard lk(a->mutex);
        // Tested under the same lock that stores the result, so the order of the two kinds can't
        // change in between.
        if (!a->registration) {
            c.violation(Rule::CallOutOfState, "general attributes set before the registration attributes", a);
            return NDIS_STATUS_FAILURE;
        }
        a->supportedOids.assign(gen.SupportedOidList,
                                gen.SupportedOidList + gen.SupportedOidListLength / sizeof(NDIS_OID));
        a->general = gen;
        // The struct copy above still points at the driver's array, so it is redirected to the
        // adapter's own vector. This has to follow assign(), which may reallocate; whoever changes
        // supportedOids later must refresh this pointer too.
        a->general->SupportedOidList = a->supportedOids.data();
        return NDIS_STATUS_SUCCESS;
    }
    c.violation(Rule::InvalidParameter, "NdisMSetMiniportAttributes with attributes of type " + hex(h.Type), a);
    return NDIS_STATUS_INVALID_PARAMETER;
}

}  // extern "C"
