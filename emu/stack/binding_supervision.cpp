// emu::Binding: what NDIS does to supervise a miniport — the check-for-hang
// timer, resets and what follows an addressing reset, and its time-outs for
// sends and requests the miniport holds too long.
#include <algorithm>
#include <stdexcept>

#include "emu/image/driver_call.h"
#include "emu/stack/binding_detail.h"

namespace emu {

namespace {
// The sets NDIS gives again after a reset that lost the addressing state.
constexpr NDIS_OID kAddressingOids[] = {OID_GEN_CURRENT_PACKET_FILTER, OID_802_3_MULTICAST_LIST,
                                        OID_GEN_CURRENT_LOOKAHEAD};
constexpr std::uint64_t kDefaultHangCheckNs = 2ull * 1000000000ull;
}  // namespace

// ---- The check-for-hang timer -----------------------------------------------------------

void Binding::setHangCheck(bool on, KIRQL irql) {
    {
        std::lock_guard lk(mutex_);
        hangCheckWanted_ = on;
        hangCheckIrql_ = irql;
    }
    AdapterPhase p = phase();
    bool up = p == AdapterPhase::Paused || p == AdapterPhase::Running || p == AdapterPhase::Pausing;
    if (on && up)
        startHangTimer();
    else if (!on)
        stopHangTimer();
}

std::size_t Binding::hangChecks() const {
    std::lock_guard lk(mutex_);
    return hangChecks_;
}

void Binding::setHangCheckInterval(std::uint64_t ns) {
    std::lock_guard lk(mutex_);
    hangCheckIntervalNs_ = ns;
}

void Binding::startHangTimer() {
    std::uint64_t interval = kDefaultHangCheckNs;
    if (auto reg = registrationAttributes(); reg && reg->CheckForHangTimeInSeconds)
        interval = std::uint64_t(reg->CheckForHangTimeInSeconds) * 1000000000ull;
    std::lock_guard lk(mutex_);
    if (hangCheckIntervalNs_)
        interval = hangCheckIntervalNs_;
    if (hangTimer_ || hangCheckWanted_ == false)
        return;
    // A device-style timer: it ticks for ever, so it is no reason for a
    // wait to hope.
    hangTimer_ = machine_.clock().schedule(interval, [this] {
        RundownUse use(callbacks_, machine_.thread());
        if (!use)
            return;
        {
            std::lock_guard lk(mutex_);
            ++hangChecksDue_;
            hangTimer_.reset();
        }
        startHangTimer();
        hangTimerFired();
    });
}

void Binding::stopHangTimer() {
    std::lock_guard lk(mutex_);
    if (hangTimer_)
        machine_.clock().cancel(*hangTimer_);
    hangTimer_.reset();
    hangChecksDue_ = 0;
}

void Binding::hangTimerFired() {
    // Fired by a test moving the clock (or a stack-side wait): the check runs
    // now. Fired inside a driver handler's stall: it runs at the end of the
    // host call, as NDIS's timer would after the handler. On the threaded
    // machine the timer thread holds no processor: one runs it when woken.
    const ThreadState& ts = machine_.thread();
    if (!machine_.threaded() && ts.call == nullptr && ts.irql == PASSIVE_LEVEL)
        runDueHangChecks();
}

bool Binding::runDueHangChecks() {
    KIRQL at;
    {
        std::lock_guard lk(mutex_);
        if (hangChecksDue_ == 0 || inHangCheck_)
            return false;
        AdapterPhase p = adapter_.phase.load();
        if ((p != AdapterPhase::Running && p != AdapterPhase::Paused) || resetting_ || power_ != NdisDeviceStateD0) {
            hangChecksDue_ = 0;
            return false;
        }
        --hangChecksDue_;
        ++hangChecks_;
        inHangCheck_ = true;
        at = hangCheckIrql_;
    }
    bool hung = checkForHang(at);
    if (hung)
        reset(nullptr, at);
    std::lock_guard lk(mutex_);
    inHangCheck_ = false;
    return true;
}

// ---- Resets -----------------------------------------------------------------------------------

NDIS_STATUS Binding::reset(BOOLEAN* addressingReset, KIRQL at) {
    requireHandler(reinterpret_cast<const void*>(chars().ResetHandlerEx), "MiniportResetEx");
    NDIS_HANDLE ctx = requireContext("reset");
    {
        std::lock_guard lk(mutex_);
        if (resetting_)
            throw std::logic_error("reset: NDIS issues one reset at a time");
        resetting_ = true;
    }
    BOOLEAN addressing = FALSE;
    HostCall host(machine_);
    auto* fn = chars().ResetHandlerEx;
    NDIS_STATUS status =
        call("MiniportResetEx", at, [&] { return callDriver(machine_, "MiniportResetEx", fn, ctx, &addressing); });
    if (status != NDIS_STATUS_PENDING) {
        finishReset(status, addressing != FALSE, false);
        if (addressingReset)
            *addressingReset = addressing;
    }
    return status;
}

bool Binding::resetPending() const {
    std::lock_guard lk(mutex_);
    return resetting_;
}

std::vector<Binding::ResetRecord> Binding::resets() const {
    std::lock_guard lk(mutex_);
    return resets_;
}

std::vector<NDIS_OID> Binding::reissuedSets() const {
    std::lock_guard lk(mutex_);
    return reissued_;
}

void Binding::resetComplete(NDIS_STATUS status, BOOLEAN addressingReset) {
    {
        std::lock_guard lk(mutex_);
        if (!resetting_) {
            machine_.violation(Rule::ResetCompleteNotPending, "NdisMResetComplete while no reset is pending",
                               &adapter_);
            return;
        }
    }
    finishReset(status, addressingReset != FALSE, true);
}

void Binding::finishReset(NDIS_STATUS status, bool addressingReset, bool pended) {
    std::lock_guard lk(mutex_);
    resetting_ = false;
    resets_.push_back({status, addressingReset, pended, machine_.hostCallIndex()});
    // NDIS's clocks for what the miniport holds start again after a reset.
    const std::uint64_t now = machine_.nowNs();
    for (StackList* s = sentFirst_; s; s = s->tracking.next)
        s->tracking.sentAtNs = now;
    for (auto& [_, st] : oids_) {
        std::lock_guard slk(st->mutex);
        st->issuedNs = now;
    }
    // The sets go out at the end of the host call: the completion may come
    // from inside a driver handler.
    if (status == NDIS_STATUS_SUCCESS && addressingReset && !lastSets_.empty())
        reissueDue_ = true;
}

void Binding::rememberSet(const OidRequestState& st, NDIS_STATUS status) {
    if (status != NDIS_STATUS_SUCCESS || st.request.RequestType != NdisRequestSetInformation)
        return;
    NDIS_OID oid = st.request.DATA.SET_INFORMATION.Oid;
    if (std::find(std::begin(kAddressingOids), std::end(kAddressingOids), oid) == std::end(kAddressingOids))
        return;
    lastSets_[oid].assign(st.buffer.begin(), st.buffer.begin() + static_cast<std::ptrdiff_t>(st.length));
}

bool Binding::reissueSets() {
    std::vector<std::pair<NDIS_OID, std::vector<std::uint8_t>>> sets;
    {
        std::lock_guard lk(mutex_);
        if (!reissueDue_ || resetting_)
            return false;
        reissueDue_ = false;
        for (NDIS_OID oid : kAddressingOids)
            if (auto it = lastSets_.find(oid); it != lastSets_.end())
                sets.emplace_back(oid, it->second);
    }
    AdapterPhase p = phase();
    if (p != AdapterPhase::Running && p != AdapterPhase::Paused)
        return false;
    for (auto& [oid, data] : sets) {
        set(oid, std::move(data));
        std::lock_guard lk(mutex_);
        reissued_.push_back(oid);
    }
    return true;
}

// ---- Time-outs ------------------------------------------------------------------------------

void Binding::checkTimeouts() {
    if (resetting_)
        return;
    const std::uint64_t now = machine_.nowNs();
    // Sent lists are linked in the order they were sent and a reset restarts
    // all their clocks at once, so the first one still in time ends the walk:
    // a busy bridge holds hundreds with the miniport at every host call's end.
    for (StackList* s = sentFirst_; s; s = s->tracking.next) {
        const std::uint64_t at = s->tracking.sentAtNs;
        if (now - at <= kSendTimeoutNs)
            break;
        if (s->tracking.timeoutReported)
            continue;
        s->tracking.timeoutReported = true;
        machine_.violation(Rule::SendTimeout,
                           "sent NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(s->list())) +
                               " still owned by the miniport after " + std::to_string((now - at) / 1000000) +
                               " ms of virtual time (NDIS gives a send 30 s)",
                           &adapter_);
    }
    for (const auto& [_, st] : oids_) {
        std::lock_guard slk(st->mutex);
        if (st->step != OidRequestState::Step::Pending || st->timeoutReported || now - st->issuedNs <= kRequestTimeoutNs)
            continue;
        st->timeoutReported = true;
        machine_.violation(Rule::RequestTimeout,
                           "OID request " + hex(st->request.DATA.QUERY_INFORMATION.Oid) + " still pending after " +
                               std::to_string((now - st->issuedNs) / 1000000) +
                               " ms of virtual time (NDIS gives a request 12 s)",
                           &adapter_);
    }
}

}  // namespace emu
