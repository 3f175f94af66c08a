// emu::Binding: OID requests and their completion.
#include <stdexcept>

#include "emu/binding_detail.h"

namespace emu {

namespace {
// The object type NDIS gives its requests; miniports do not check it.
constexpr UCHAR kObjectTypeOidRequest = 0x96;

// Takes no lock itself, since completed() calls it with the state's mutex held and std::mutex is
// not recursive. The byte counts are those of this moment; for a request still pending,
// completed() takes a new snapshot later.
OidResult snapshot(const std::shared_ptr<OidRequestState>& st, NDIS_STATUS status) {
    OidResult r;
    r.state = st;
    r.status = status;
    r.buffer = st->buffer;
    r.requestId = st->request.RequestId;
    r.request = &st->request;
    const auto& d = st->request.DATA;
    switch (st->request.RequestType) {
    case NdisRequestSetInformation:
        r.bytesRead = d.SET_INFORMATION.BytesRead;
        r.bytesNeeded = d.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        r.bytesWritten = d.METHOD_INFORMATION.BytesWritten;
        r.bytesRead = d.METHOD_INFORMATION.BytesRead;
        r.bytesNeeded = d.METHOD_INFORMATION.BytesNeeded;
        break;
    // Every type other than set and method is read as a query, matching the default branch with
    // which request() fills in the union.
    default:
        r.bytesWritten = d.QUERY_INFORMATION.BytesWritten;
        r.bytesNeeded = d.QUERY_INFORMATION.BytesNeeded;
        break;
    }
    return r;
}
}  // namespace

bool OidResult::pending() const {
    if (!state)
        return false;
    std::lock_guard lk(state->mutex);
    return state->step == OidRequestState::Step::Pending;
}

// The handler's own status counts if it finished the request at once, the completion's status if
// it pended. A result without state falls back to its stored status.
NDIS_STATUS OidResult::finalStatus() const {
    if (!state)
        return status;
    std::lock_guard lk(state->mutex);
    switch (state->step) {
    case OidRequestState::Step::Completed:
        return state->completionStatus;
    case OidRequestState::Step::Done:
        return state->handlerStatus;
    default:
        return NDIS_STATUS_PENDING;
    }
}

OidResult OidResult::completed() const {
    if (!state)
        return *this;
    // Must run before the lock below is taken, because finalStatus() locks the same mutex.
    NDIS_STATUS s = finalStatus();
    std::lock_guard lk(state->mutex);
    return snapshot(state, s);
}

// The buffer starts zero-filled; a length of 0 reaches the driver as a null pointer.
OidResult Binding::query(NDIS_OID oid, std::size_t bufferLength) {
    return request(NdisRequestQueryInformation, oid, std::vector<std::uint8_t>(bufferLength), 0, 0);
}

OidResult Binding::set(NDIS_OID oid, std::vector<std::uint8_t> data) {
    return request(NdisRequestSetInformation, oid, std::move(data), 0, 0);
}

OidResult Binding::method(NDIS_OID oid, ULONG methodId, std::vector<std::uint8_t> in, std::size_t outLength) {
    return request(NdisRequestMethod, oid, std::move(in), outLength, methodId);
}

// Builds the request in shared state, registers it, calls the handler, then settles the state from
// the returned status and any completion that arrived meanwhile.
OidResult Binding::request(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<std::uint8_t> data, std::size_t outLength,
                           ULONG methodId) {
    requireHandler(reinterpret_cast<const void*>(chars().OidRequestHandler), "MiniportOidRequest");
    NDIS_HANDLE ctx = requireContext("OID request");
    auto st = std::make_shared<OidRequestState>();
    // Read before the move below empties data.
    std::size_t inLength = data.size();
    st->buffer = std::move(data);
    // A method call shares one buffer for input and output, so it takes the larger size: 4 bytes
    // in with outLength 16 gives 16 bytes, with InputBufferLength 4 and OutputBufferLength 16.
    // This precedes taking the data pointer, as resizing may reallocate.
    if (st->buffer.size() < outLength)
        st->buffer.resize(outLength);
    NDIS_OID_REQUEST& req = st->request;
    req.Header = {kObjectTypeOidRequest, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
    req.RequestType = type;
    req.RequestHandle = handle();
    void* info = st->buffer.empty() ? nullptr : st->buffer.data();
    auto length = static_cast<UINT>(st->buffer.size());
    switch (type) {
    case NdisRequestSetInformation:
        req.DATA.SET_INFORMATION.Oid = oid;
        req.DATA.SET_INFORMATION.InformationBuffer = info;
        req.DATA.SET_INFORMATION.InformationBufferLength = length;
        break;
    case NdisRequestMethod:
        req.DATA.METHOD_INFORMATION.Oid = oid;
        req.DATA.METHOD_INFORMATION.InformationBuffer = info;
        req.DATA.METHOD_INFORMATION.InputBufferLength = static_cast<ULONG>(inLength);
        req.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(outLength);
        req.DATA.METHOD_INFORMATION.MethodId = methodId;
        break;
    default:
        req.DATA.QUERY_INFORMATION.Oid = oid;
        req.DATA.QUERY_INFORMATION.InformationBuffer = info;
        req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        break;
    }
    {
        // Registered before the handler runs, because the driver may complete the request from
        // inside it and oidComplete() finds requests by this address.
        std::lock_guard lk(mutex_);
        req.RequestId = reinterpret_cast<PVOID>(++nextRequestId_);
        oids_[&req] = st;
    }

    HostCall host(machine_);
    auto* fn = chars().OidRequestHandler;
    NDIS_STATUS status = call("MiniportOidRequest", PASSIVE_LEVEL, [&] { return fn(ctx, &req); });
    bool earlyViolation = false;
    {
        std::lock_guard lk(mutex_);
        // Lock order is mutex_ first, then the state's mutex, as in oidComplete().
        std::lock_guard slk(st->mutex);
        st->handlerStatus = status;
        if (status == NDIS_STATUS_PENDING) {
            // The completion came before this block ran, inside the handler or on another thread
            // just after it returned. oidComplete() left the entry in place, so it is removed
            // here.
            if (st->completedInHandler) {
                st->step = OidRequestState::Step::Completed;
                oids_.erase(&req);
            } else {
                st->step = OidRequestState::Step::Pending;
            }
        } else {
            // Any status but pending finishes the request by itself, so a completion as well
            // breaks the rule; finalStatus() then reports the handler's status.
            earlyViolation = st->completedInHandler;
            st->step = OidRequestState::Step::Done;
            oids_.erase(&req);
        }
    }
    if (earlyViolation)
        machine_.violation(Rule::OidCompleteNotPending,
                           "NdisMOidRequestComplete for a request MiniportOidRequest did not pend", &adapter_);
    return snapshot(st, status);
}

// Only passes the id to the driver. The request stays registered until the driver completes it
// through oidComplete().
void Binding::cancelOid(PVOID requestId) {
    requireHandler(reinterpret_cast<const void*>(chars().CancelOidRequestHandler), "MiniportCancelOidRequest");
    NDIS_HANDLE ctx = requireContext("cancelOid");
    HostCall host(machine_);
    auto* fn = chars().CancelOidRequestHandler;
    call("MiniportCancelOidRequest", PASSIVE_LEVEL, [&] { fn(ctx, requestId); });
}

std::vector<OidCompletion> Binding::oidCompletions() const {
    std::lock_guard lk(mutex_);
    return oidCompletions_;
}

// Finished requests are no longer in oids_, so completing a pended request a second time is
// reported here as unknown.
void Binding::oidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status) {
    std::lock_guard lk(mutex_);
    auto it = oids_.find(request);
    if (it == oids_.end()) {
        machine_.violation(Rule::OidCompleteNotPending,
                           "NdisMOidRequestComplete for " + hex(reinterpret_cast<std::uintptr_t>(request)) +
                               ", which is no pending request",
                           &adapter_);
        return;
    }
    // This copy keeps the state, and the mutex locked next, alive after the map entry is erased
    // below.
    std::shared_ptr<OidRequestState> st = it->second;
    std::lock_guard slk(st->mutex);
    st->completionStatus = status;
    if (st->step == OidRequestState::Step::InHandler) {
        if (st->completedInHandler) {
            machine_.violation(Rule::OidCompleteNotPending, "NdisMOidRequestComplete twice for one request", &adapter_);
            return;
        }
        // The step stays InHandler, since only the handler's return status tells whether this
        // completion was allowed; request() decides that.
        st->completedInHandler = true;
    } else {
        st->step = OidRequestState::Step::Completed;
        oids_.erase(it);
    }
    // Oid is the first member of each DATA variant used here, so reading it through
    // QUERY_INFORMATION also works for set and method requests.
    oidCompletions_.push_back(
        {request, st->request.RequestId, st->request.DATA.QUERY_INFORMATION.Oid, status, machine_.hostCallIndex()});
}

}  // namespace emu
