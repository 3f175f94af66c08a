// emu::Binding: OID requests and their completion.
#include <algorithm>
#include <stdexcept>

#include "emu/image/driver_call.h"
#include "emu/stack/binding_detail.h"

namespace emu {

namespace {
// The object type NDIS gives its requests; miniports do not check it.
constexpr UCHAR kObjectTypeOidRequest = 0x96;

// The request as it stands; st->mutex held. A request still pending is the
// miniport's, which may be writing its buffer and counts on another
// processor: only what the stack itself set is taken then.
OidResult snapshot(const std::shared_ptr<OidRequestState>& st, NDIS_STATUS status) {
    OidResult r;
    r.state = st;
    r.status = status;
    // This points into the shared state. r.state, set above, keeps that state alive, so the
    // pointer holds as long as the result does.
    r.request = &st->request;
    r.requestId = st->request.RequestId;
    // A pending result therefore has an empty buffer and default counts. completed() takes a new
    // snapshot later.
    if (st->step == OidRequestState::Step::Pending)
        return r;
    // Copy the information buffer without its guard: with a length of 16 the vector holds 48 bytes
    // and 16 are copied.
    r.buffer.assign(st->buffer.begin(), st->buffer.begin() + static_cast<std::ptrdiff_t>(st->length));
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
    // Plain queries and statistics queries both use the QUERY_INFORMATION part of the union.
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

NDIS_STATUS OidResult::finalStatus() const {
    if (!state)
        return status;
    std::lock_guard lk(state->mutex);
    // A pended request ends with the status given to NdisMOidRequestComplete, any other with the
    // handler's return value. Until one of these is settled the answer is NDIS_STATUS_PENDING.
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
    // finalStatus() locks the same mutex, which is not recursive, so it must run before the lock
    // below is taken.
    NDIS_STATUS s = finalStatus();
    std::lock_guard lk(state->mutex);
    return snapshot(state, s);
}

OidResult Binding::query(NDIS_OID oid, std::size_t bufferLength) {
    // The size of this zeroed vector is the buffer length the miniport is told; the output length
    // of 0 matters only to method requests.
    return request(NdisRequestQueryInformation, oid, std::vector<std::uint8_t>(bufferLength), 0, 0);
}

OidResult Binding::set(NDIS_OID oid, std::vector<std::uint8_t> data) {
    return request(NdisRequestSetInformation, oid, std::move(data), 0, 0);
}

OidResult Binding::method(NDIS_OID oid, ULONG methodId, std::vector<std::uint8_t> in, std::size_t outLength) {
    return request(NdisRequestMethod, oid, std::move(in), outLength, methodId);
}

OidResult Binding::queryStatistics(NDIS_OID oid, std::size_t bufferLength) {
    return request(NdisRequestQueryStatistics, oid, std::vector<std::uint8_t>(bufferLength), 0, 0);
}

void Binding::setSerializeRequests(bool on) {
    std::lock_guard lk(mutex_);
    serializeRequests_ = on;
}

OidResult Binding::request(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<std::uint8_t> data, std::size_t outLength,
                           ULONG methodId) {
    requireHandler(reinterpret_cast<const void*>(chars().OidRequestHandler), "MiniportOidRequest");
    NDIS_HANDLE ctx = requireContext("OID request");
    noteUse("an OID request");
    bool serialize;
    {
        // Copy the flag and let go of the lock: the wait below takes mutex_ in its predicate and
        // would deadlock if it were still held.
        std::lock_guard lk(mutex_);
        serialize = serializeRequests_;
    }
    if (serialize && !machine_.waitFor([this] {
            std::lock_guard lk(mutex_);
            return oids_.empty();
        }))
        throw std::logic_error("OID request: the previous request never completed; NDIS would hold this one");

    auto st = std::make_shared<OidRequestState>();
    std::size_t inLength = data.size();
    // A method request uses one buffer for both directions, so it must hold the longer part. With
    // 8 bytes in and 16 out the length is 16.
    st->length = std::max(inLength, outLength);
    st->inputLength = inLength;
    st->outputLength = outLength;
    st->buffer = std::move(data);
    // The first resize pads the input with zeros up to the length, the second appends the guard.
    // For 8 in and 16 out that is 8 data bytes, 8 zeros and 32 guard bytes.
    st->buffer.resize(st->length);
    st->buffer.resize(st->length + kRequestGuardBytes, kRequestGuardFill);
    st->issuedNs = machine_.nowNs();
    NDIS_OID_REQUEST& req = st->request;
    req.Header = {kObjectTypeOidRequest, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
    req.RequestType = type;
    req.RequestHandle = handle();
    // The vector is never empty because of the guard, so without this test a zero-length request
    // would hand out a pointer to the guard bytes.
    void* info = st->length == 0 ? nullptr : st->buffer.data();
    auto length = static_cast<UINT>(st->length);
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
        // Register the request before calling the handler, because the miniport may complete it
        // from inside and oidComplete() finds it by address. The map's reference also keeps a
        // pended request alive if the caller drops its result.
        std::lock_guard lk(mutex_);
        req.RequestId = reinterpret_cast<PVOID>(++nextRequestId_);
        oids_[&req] = st;
    }

    HostCall host(machine_);
    auto* fn = chars().OidRequestHandler;
    // No lock is held during the call: oidComplete() takes mutex_ and the request's mutex, and may
    // run on this thread.
    NDIS_STATUS status = call("MiniportOidRequest", PASSIVE_LEVEL,
                              [&] { return callDriver(machine_, "MiniportOidRequest", fn, ctx, &req); });
    bool earlyViolation = false;
    {
        // The order is mutex_ first, then the request's mutex, as in oidComplete(). Reversing it
        // in one place could deadlock the two.
        std::lock_guard lk(mutex_);
        std::lock_guard slk(st->mutex);
        st->handlerStatus = status;
        if (status == NDIS_STATUS_PENDING) {
            // The completion came before the handler returned. oidComplete() left the entry in
            // oids_ for this code to remove, since only now is it known that the request was
            // really pended.
            if (st->completedInHandler) {
                st->step = OidRequestState::Step::Completed;
                oids_.erase(&req);
            } else {
                st->step = OidRequestState::Step::Pending;
            }
        } else {
            // The handler's own return finished the request, so a completion call made inside it
            // was not allowed. It is noted here and reported after the locks are released.
            earlyViolation = st->completedInHandler;
            st->step = OidRequestState::Step::Done;
            oids_.erase(&req);
            checkRequestBuffers(*st, status, "MiniportOidRequest returned");
            rememberSet(*st, status);
        }
    }
    if (earlyViolation)
        machine_.violation(Rule::OidCompleteNotPending,
                           "NdisMOidRequestComplete for a request MiniportOidRequest did not pend", &adapter_);
    // A pended request may have completed since the lock was released. The snapshot then has its
    // buffer and counts, while its status is still the NDIS_STATUS_PENDING that the handler
    // returned.
    std::lock_guard slk(st->mutex);
    return snapshot(st, status);
}

void Binding::checkRequestBuffers(OidRequestState& st, NDIS_STATUS status, const char* when) {
    const auto& d = st.request.DATA;
    // Oid is the first field in each of the three request layouts, so reading it through
    // QUERY_INFORMATION works for every type handled here.
    const std::string what = std::string(when) + " for OID " + hex(d.QUERY_INFORMATION.Oid) + " with ";
    auto beyond = [&](const char* field, std::uint64_t value, std::uint64_t room) {
        if (value > room)
            machine_.violation(Rule::RequestBytesBeyondBuffer,
                               what + field + " " + std::to_string(value) + " beyond a buffer of " +
                                   std::to_string(room) + " bytes",
                               &adapter_);
    };
    // BytesNeeded is limited only on success. A miniport that fails a 4-byte query because it
    // needs 8 reports just that, and rightly exceeds the buffer.
    const bool success = status == NDIS_STATUS_SUCCESS;
    switch (st.request.RequestType) {
    case NdisRequestSetInformation:
        beyond("BytesRead", d.SET_INFORMATION.BytesRead, st.length);
        if (success)
            beyond("BytesNeeded (on success)", d.SET_INFORMATION.BytesNeeded, st.length);
        break;
    case NdisRequestMethod:
        // Each count is held to its own part, not to the shared length. With 16 bytes in and 4
        // out, a BytesWritten of 10 fits the memory but is reported.
        beyond("BytesWritten", d.METHOD_INFORMATION.BytesWritten, st.outputLength);
        beyond("BytesRead", d.METHOD_INFORMATION.BytesRead, st.inputLength);
        if (success)
            beyond("BytesNeeded (on success)", d.METHOD_INFORMATION.BytesNeeded, st.outputLength);
        break;
    default:
        // With a 4-byte buffer, BytesWritten 4 and BytesNeeded 8 pass under the counter rule
        // below. BytesWritten 0 with the same BytesNeeded is reported on success, as 8 is more
        // than 4.
        beyond("BytesWritten", d.QUERY_INFORMATION.BytesWritten, st.length);
        // A 64-bit counter asked for with 4 to 7 bytes answers that many
        // low-order bytes and says how much the whole would take: NDIS's own
        // rule for counters (4 bytes: the low half).
        if (success && !(d.QUERY_INFORMATION.BytesWritten >= 4 && d.QUERY_INFORMATION.BytesWritten < 8 &&
                         d.QUERY_INFORMATION.BytesNeeded == 8))
            beyond("BytesNeeded (on success)", d.QUERY_INFORMATION.BytesNeeded, st.length);
        break;
    }
    // An overrun is reported once per request, though the counts above are checked on each call.
    if (st.overrunReported)
        return;
    // The scan stops at the first changed guard byte. Its offset is counted from the end of the
    // information buffer, so the first guard byte is byte 0.
    for (std::size_t i = st.length; i < st.buffer.size(); ++i) {
        if (st.buffer[i] != kRequestGuardFill) {
            st.overrunReported = true;
            machine_.violation(Rule::RequestBufferOverrun,
                               what + "byte " + std::to_string(i - st.length) +
                                   " after the information buffer written",
                               &adapter_);
            return;
        }
    }
}

void Binding::cancelOid(PVOID requestId, KIRQL at) {
    requireHandler(reinterpret_cast<const void*>(chars().CancelOidRequestHandler), "MiniportCancelOidRequest");
    NDIS_HANDLE ctx = requireContext("cancelOid");
    HostCall host(machine_);
    auto* fn = chars().CancelOidRequestHandler;
    // Cancelling removes nothing from oids_. The request stays open until the miniport completes
    // it through oidComplete().
    call("MiniportCancelOidRequest", at, [&] { callDriver(machine_, "MiniportCancelOidRequest", fn, ctx, requestId); });
}

std::vector<OidCompletion> Binding::oidCompletions() const {
    std::lock_guard lk(mutex_);
    return oidCompletions_;
}

void Binding::oidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status) {
    std::lock_guard lk(mutex_);
    auto it = oids_.find(request);
    // A pended request leaves the map on its first completion, so completing it again also ends
    // here, without touching its state.
    if (it == oids_.end()) {
        machine_.violation(Rule::OidCompleteNotPending,
                           "NdisMOidRequestComplete for " + hex(reinterpret_cast<std::uintptr_t>(request)) +
                               ", which is no pending request",
                           &adapter_);
        return;
    }
    // This copy must outlive the erase below, which drops the map's reference while the request's
    // mutex is still locked. It is declared before the lock so that the mutex is released first.
    std::shared_ptr<OidRequestState> st = it->second;
    std::lock_guard slk(st->mutex);
    if (status == NDIS_STATUS_PENDING)
        machine_.violation(Rule::RequestCompletedPending,
                           "NdisMOidRequestComplete with NDIS_STATUS_PENDING for OID " +
                               hex(st->request.DATA.QUERY_INFORMATION.Oid),
                           &adapter_);
    else
        checkRequestBuffers(*st, status, "NdisMOidRequestComplete");
    rememberSet(*st, status);
    st->completionStatus = status;
    if (st->step == OidRequestState::Step::InHandler) {
        if (st->completedInHandler) {
            machine_.violation(Rule::OidCompleteNotPending, "NdisMOidRequestComplete twice for one request", &adapter_);
            return;
        }
        // Only mark the completion and keep the map entry: request() decides what it means once it
        // sees the handler's return value.
        st->completedInHandler = true;
    } else {
        st->step = OidRequestState::Step::Completed;
        oids_.erase(it);
    }
    // Completions made inside the handler are logged too. The host call index tells during which
    // call into the driver each one arrived.
    oidCompletions_.push_back(
        {request, st->request.RequestId, st->request.DATA.QUERY_INFORMATION.Oid, status, machine_.hostCallIndex()});
}

}  // namespace emu
