// emu::Binding: the lifecycle handlers, called as NDIS calls them.
#include <stdexcept>

#include "emu/image/driver_call.h"
#include "emu/ndis.h"
#include "emu/stack/binding_detail.h"

namespace emu {

namespace {
// NDIS's object type for pause, restart and PnP parameters; miniports do
// not look at it.
constexpr UCHAR kObjectTypeDefault = NDIS_OBJECT_TYPE_DEFAULT;
}  // namespace

// ---- Lifecycle --------------------------------------------------------------------------

NDIS_STATUS Binding::initialize() {
    // The handler and phase checks come before any state changes, so a refused call leaves the
    // adapter as it was. Only a Bound or Halted adapter gets through, which allows a fresh start
    // after halt().
    requireHandler(reinterpret_cast<const void*>(chars().InitializeHandlerEx), "MiniportInitializeEx");
    AdapterPhase p = phase();
    if (p != AdapterPhase::Bound && p != AdapterPhase::Halted)
        throw std::logic_error(std::string("initialize: the adapter is ") + phaseName(p));
    {
        // Clear what an earlier run set, so that the attribute check after the handler sees only
        // what this run supplied.
        std::lock_guard lk(adapter_.mutex);
        adapter_.registration.reset();
        adapter_.general.reset();
        adapter_.supportedOids.clear();
    }
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    params.Header = {NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 1, sizeof(NDIS_MINIPORT_INIT_PARAMETERS)};
    params.AllocatedResources = resources();
    params.AllocatedResourcesTranslated = resources();
    // Interface index 0 means "unspecified" in Windows, so adapter 0 gets index 1.
    params.IfIndex = adapter_.index + 1;
    // The interface type goes in the top 16 bits. Ethernet is type 6, so adapter 0 gets
    // 0x0006000000000001.
    params.NetLuid = (std::uint64_t(IF_TYPE_ETHERNET_CSMACD) << 48) | (adapter_.index + 1);

    HostCall host(machine_);
    adapter_.phase = AdapterPhase::Initializing;
    auto* init = chars().InitializeHandlerEx;
    NDIS_HANDLE driverContext = ndis_.driverContext();
    NDIS_STATUS status = call("MiniportInitializeEx", PASSIVE_LEVEL, [&] {
        return callDriver(machine_, "MiniportInitializeEx", init, handle(), driverContext, &params);
    });
    // Initialization cannot be pended. Turning the status into a failure sends it down the failure
    // branch below, and the caller sees NDIS_STATUS_FAILURE as well.
    if (status == NDIS_STATUS_PENDING) {
        machine_.violation(Rule::HandlerStatus, "MiniportInitializeEx returned NDIS_STATUS_PENDING", &adapter_);
        status = NDIS_STATUS_FAILURE;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        bool registration, general;
        {
            std::lock_guard lk(adapter_.mutex);
            registration = adapter_.registration.has_value();
            general = adapter_.general.has_value();
        }
        // Missing attributes are recorded, but initialization still counts as successful. At most
        // one violation is raised here; with both sets missing it names the registration
        // attributes.
        if (!registration || !general)
            machine_.violation(Rule::HandlerStatus,
                               std::string("MiniportInitializeEx succeeded without setting the ") +
                                   (!registration ? "registration" : "general") + " attributes",
                               &adapter_);
        {
            // A new adapter starts Paused, not Running: restart() must succeed before it runs. The
            // context that the later handlers receive is stored in the same step as the phase.
            std::lock_guard lk(mutex_);
            context_ = adapter_.adapterContext();
            adapter_.phase = AdapterPhase::Paused;
        }
        startHangTimer();
    } else {
        // Go back to the phase found on entry, Bound or Halted, so that initialize() can be tried
        // again. No context was stored and no hang timer started.
        adapter_.phase = p;
        machine_.checkAdapterReleased(adapter_, "after MiniportInitializeEx failed");
    }
    return status;
}

NDIS_STATUS Binding::pause() {
    requireHandler(reinterpret_cast<const void*>(chars().PauseHandler), "MiniportPause");
    if (phase() != AdapterPhase::Running)
        throw std::logic_error("pause: NDIS pauses only a running adapter");
    NDIS_HANDLE ctx = requireContext("pause");
    NDIS_MINIPORT_PAUSE_PARAMETERS params{};
    params.Header = {kObjectTypeDefault, 1, sizeof(NDIS_MINIPORT_PAUSE_PARAMETERS)};

    HostCall host(machine_);
    {
        // This must be set before the handler runs, because the miniport may complete the pause
        // from inside it. pauseCompletedEarly_ is cleared here so that a true value afterwards
        // belongs to this pause.
        std::lock_guard lk(mutex_);
        adapter_.phase = AdapterPhase::Pausing;
        pause_ = PauseStep::InHandler;
        pauseCompletedEarly_ = false;
    }
    auto* fn = chars().PauseHandler;
    NDIS_STATUS status =
        call("MiniportPause", PASSIVE_LEVEL, [&] { return callDriver(machine_, "MiniportPause", fn, ctx, &params); });
    // The handler has returned, so the lock can be taken again. The phase and the pause step
    // change together under it.
    std::lock_guard lk(mutex_);
    if (status == NDIS_STATUS_SUCCESS) {
        // Success already ends the pause, so a completion call on top of it is one too many. The
        // adapter becomes Paused either way.
        if (pauseCompletedEarly_)
            machine_.violation(Rule::PauseCompleteNotPending,
                               "NdisMPauseComplete for a pause that MiniportPause completed with NDIS_STATUS_SUCCESS",
                               &adapter_);
        else
            checkPauseContract("MiniportPause returned NDIS_STATUS_SUCCESS");
        adapter_.phase = AdapterPhase::Paused;
        pause_ = PauseStep::None;
    } else if (status == NDIS_STATUS_PENDING) {
        // The miniport completed the pause before its handler returned NDIS_STATUS_PENDING. No
        // further completion is due, so the pause has to be finished here.
        if (pauseCompletedEarly_) {
            adapter_.phase = AdapterPhase::Paused;
            pause_ = PauseStep::None;
        } else {
            // The phase stays Pausing after pause() returns. halt() accepts that phase and waits
            // for it to end.
            pause_ = PauseStep::Pending;
        }
    } else {
        machine_.violation(
            Rule::HandlerStatus,
            "MiniportPause returned " + hex(static_cast<ULONG>(status)) + "; only success or pending are allowed",
            &adapter_);
        // Count a disallowed status as a finished pause. Left in Pausing, the adapter would make
        // halt() wait for a completion that the miniport never promised.
        adapter_.phase = AdapterPhase::Paused;
        pause_ = PauseStep::None;
    }
    return status;
}

NDIS_STATUS Binding::restart() {
    requireHandler(reinterpret_cast<const void*>(chars().RestartHandler), "MiniportRestart");
    if (phase() != AdapterPhase::Paused)
        throw std::logic_error("restart: NDIS restarts only a paused adapter");
    NDIS_HANDLE ctx = requireContext("restart");
    NDIS_MINIPORT_RESTART_PARAMETERS params{};
    params.Header = {kObjectTypeDefault, 1, sizeof(NDIS_MINIPORT_RESTART_PARAMETERS)};
    HostCall host(machine_);
    auto* fn = chars().RestartHandler;
    // The phase is still Paused while the handler runs; this flag marks the time in between. On
    // success the phase turns Running before the flag is cleared, so there is no gap in which
    // neither shows.
    adapter_.restarting = true;
    NDIS_STATUS status = call("MiniportRestart", PASSIVE_LEVEL,
                              [&] { return callDriver(machine_, "MiniportRestart", fn, ctx, &params); });
    if (status == NDIS_STATUS_SUCCESS)
        adapter_.phase = AdapterPhase::Running;
    adapter_.restarting = false;
    // With any status but success the adapter stays Paused, so restart() may be called again.
    if (status == NDIS_STATUS_PENDING)
        machine_.violation(Rule::HandlerStatus,
                           "MiniportRestart returned NDIS_STATUS_PENDING; this platform completes restarts "
                           "synchronously only",
                           &adapter_);
    return status;
}

void Binding::halt(NDIS_HALT_ACTION action) {
    requireHandler(reinterpret_cast<const void*>(chars().HaltHandlerEx), "MiniportHaltEx");
    // An adapter that is already Halted is refused, so a second halt() without an initialize()
    // between them throws.
    AdapterPhase p = phase();
    if (p != AdapterPhase::Paused && p != AdapterPhase::Running && p != AdapterPhase::Pausing)
        throw std::logic_error(std::string("halt: the adapter is ") + phaseName(p));
    HostCall host(machine_);
    {
        std::lock_guard lk(mutex_);
        halting_ = true;
    }
    // A scope guard clears halting_ on every way out, including an exception from one of the calls
    // below.
    struct EndHalting {
        Binding& b;
        ~EndHalting() {
            std::lock_guard lk(b.mutex_);
            b.halting_ = false;
        }
    } endHalting{*this};
    // pause() takes mutex_ itself, so the lock above must be released by now. It may return with
    // the pause still pending, which the wait below covers.
    if (phase() == AdapterPhase::Running)
        pause();
    // NDIS halts only a paused adapter. The stack gives back what it holds
    // while the pause is pending; a pause that completed with lists still
    // out was recorded, and they are returned now so halt can go on.
    returnHeld();
    // NDIS halts only once the pause and every OID request it sent have
    // completed; a driver may complete them from a timer or a DPC.
    auto settled = [this] {
        // mutex_ is taken afresh for each test and not held across the wait, since oidComplete()
        // needs it to remove a request.
        std::lock_guard lk(mutex_);
        return adapter_.phase.load() != AdapterPhase::Pausing && oids_.empty();
    };
    machine_.waitFor(settled);
    // The phase is tested instead of the result of waitFor, because the wait can also end with
    // only OID requests open. Those are reported by checkAfterHalt(), after the handler has had
    // its chance to complete them.
    if (phase() == AdapterPhase::Pausing) {
        machine_.violation(Rule::HandlerStatus,
                           "the pause never completed although the stack returned every received list and "
                           "waited 60 s of virtual time",
                           &adapter_);
        std::lock_guard lk(mutex_);
        adapter_.phase = AdapterPhase::Paused;
        pause_ = PauseStep::None;
    }
    NDIS_HANDLE ctx = requireContext("halt");
    // Stop the timer that initialize() started before the handler tears down the miniport's
    // context.
    stopHangTimer();
    adapter_.phase = AdapterPhase::Halting;
    auto* fn = chars().HaltHandlerEx;
    call("MiniportHaltEx", PASSIVE_LEVEL, [&] { callDriver(machine_, "MiniportHaltEx", fn, ctx, action); });
    // Halted is set before the leftovers are checked, and it is one of the two phases from which
    // initialize() may start.
    adapter_.phase = AdapterPhase::Halted;
    checkAfterHalt();
}

void Binding::checkAfterHalt() {
    reclaimSends("after MiniportHaltEx");
    // Copies of the shared pointers keep the request states alive after oids_ is cleared, so the
    // violations can be raised once mutex_ is released.
    std::vector<std::shared_ptr<OidRequestState>> open;
    {
        std::lock_guard lk(mutex_);
        for (auto& [_, st] : oids_)
            open.push_back(st);
        oids_.clear();
        context_ = nullptr;
        checkQuarantine(true);
    }
    for (const auto& st : open)
        machine_.violation(
            Rule::OwnedAtHalt,
            "OID request " + hex(st->request.DATA.QUERY_INFORMATION.Oid) + " still pending after MiniportHaltEx",
            &adapter_);
    machine_.checkAdapterReleased(adapter_, "after MiniportHaltEx");
    std::lock_guard lk(adapter_.mutex);
    // The general attributes and the list of supported OIDs are left in place here; initialize()
    // clears them.
    adapter_.registration.reset();
}

void Binding::shutdown(NDIS_SHUTDOWN_ACTION action) {
    requireHandler(reinterpret_cast<const void*>(chars().ShutdownHandlerEx), "MiniportShutdownEx");
    NDIS_HANDLE ctx = requireContext("shutdown");
    HostCall host(machine_);
    auto* fn = chars().ShutdownHandlerEx;
    // After a crash NDIS runs the handler at HIGH_LEVEL, where it may touch
    // nothing but its device.
    const bool crash = action == NdisShutdownBugCheck;
    // The shutdown kind belongs to the calling thread and must be set before the handler runs. The
    // guard below resets it even if the call throws. Neither the adapter's phase nor its context
    // changes.
    ThreadState& ts = machine_.thread();
    ts.shutdown = crash ? ShutdownKind::BugCheck : ShutdownKind::PowerOff;
    struct Restore {
        ThreadState& ts;
        ~Restore() { ts.shutdown = ShutdownKind::None; }
    } restore{ts};
    call("MiniportShutdownEx", crash ? HIGH_LEVEL : PASSIVE_LEVEL,
         [&] { callDriver(machine_, "MiniportShutdownEx", fn, ctx, action); });
}

void Binding::pnpEvent(NDIS_DEVICE_PNP_EVENT event) {
    requireHandler(reinterpret_cast<const void*>(chars().DevicePnPEventNotifyHandler), "MiniportDevicePnPEventNotify");
    NDIS_HANDLE ctx = requireContext("pnpEvent");
    // Zero initialization leaves the event without an information buffer. The structure is on the
    // stack and is valid only during the call.
    NET_DEVICE_PNP_EVENT e{};
    e.Header = {kObjectTypeDefault, 1, sizeof(NET_DEVICE_PNP_EVENT)};
    e.DevicePnPEvent = event;
    HostCall host(machine_);
    auto* fn = chars().DevicePnPEventNotifyHandler;
    call("MiniportDevicePnPEventNotify", PASSIVE_LEVEL,
         [&] { callDriver(machine_, "MiniportDevicePnPEventNotify", fn, ctx, &e); });
}

bool Binding::checkForHang(KIRQL at) {
    requireHandler(reinterpret_cast<const void*>(chars().CheckForHangHandlerEx), "MiniportCheckForHangEx");
    NDIS_HANDLE ctx = requireContext("checkForHang");
    HostCall host(machine_);
    auto* fn = chars().CheckForHangHandlerEx;
    // Any nonzero answer counts as a hang. This only reports it; acting on the answer is up to the
    // caller.
    return call("MiniportCheckForHangEx", at,
                [&] { return callDriver(machine_, "MiniportCheckForHangEx", fn, ctx); }) != FALSE;
}

}  // namespace emu
