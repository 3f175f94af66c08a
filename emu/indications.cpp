// Calls through which the miniport reports to NDIS: completions,
// indications, removal requests and the event log. The platform checks what
// does not depend on the stack side's view; the stack side checks ownership
// and state, and records.
#include <cstdarg>

#include "emu/platform.h"

using namespace emu;

namespace {

// Indications after halt reach nobody; the checks name them and stop. The
// stack side that gets the indication, or null.
StackSide* usable(PlatformCall& c, AdapterState* a, const char* what) {
    if (!a)
        return nullptr;
    // Only the halted phase is turned away here; callers that care about other phases, as the
    // receive path does, must test them on their own.
    AdapterPhase p = a->phase.load();
    if (p == AdapterPhase::Halted) {
        c.violation(Rule::IndicationAfterHalt, std::string(what) + " after the adapter was halted", a);
        return nullptr;
    }
    // This can be null for a live adapter, so callers test the result and not the adapter.
    return a->stack.load();
}

}  // namespace

extern "C" {

void NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                           ULONG SendCompleteFlags) {
    PlatformCall c("NdisMSendNetBufferListsComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    // The lock and dispatch-flag checks come before usable, so they are also made for a completion
    // that arrives after halt and is then dropped.
    c.requireNoLocks(a);
    c.checkDispatchFlag(SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL,
                        "NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL", a);
    StackSide* stack = usable(c, a, "send completion");
    if (!stack)
        return;
    stack->sendComplete(NetBufferLists, SendCompleteFlags);
}

void NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                              NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                              ULONG ReceiveFlags) {
    PlatformCall c("NdisMIndicateReceiveNetBufferLists", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    c.checkDispatchFlag(ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, "NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL", a);
    StackSide* stack = usable(c, a, "receive indication");
    if (!stack)
        return;
    ULONG chained = 0;
    // Counts at most one list beyond the claimed number, so a chain that loops back on itself
    // still ends. For a claim of 2 and a chain of 5 it stops at 3, which is enough to report
    // "more"; for a claim of 3 and a chain of 1 it reports 1.
    for (PNET_BUFFER_LIST l = NetBufferLists; l && chained <= NumberOfNetBufferLists; l = l->Next)
        ++chained;
    if (chained != NumberOfNetBufferLists)
        c.violation(Rule::ReceiveCountMismatch,
                    "receive indication of " + std::to_string(NumberOfNetBufferLists) + " list(s) with " +
                        (chained > NumberOfNetBufferLists ? "more" : std::to_string(chained)) + " in the chain",
                    a);
    // The phase is read afresh, so it may differ from the one usable saw. Pausing is accepted
    // along with Running; in another phase the violation is raised, and the code then goes on to
    // hand the lists to the stack side.
    AdapterPhase p = a->phase.load();
    if (p != AdapterPhase::Running && p != AdapterPhase::Pausing) {
        c.violation(Rule::ReceiveWhilePaused, std::string("receive indication while the adapter is ") + phaseName(p),
                    a);
    }
    // Passes the count the miniport claimed, not the one counted above, so the receiver must not
    // take it as the length of the chain.
    stack->receive(NetBufferLists, PortNumber, NumberOfNetBufferLists, ReceiveFlags);
}

void NTAPI NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication) {
    PlatformCall c("NdisMIndicateStatusEx", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    // The conditional avoids forming a member address from a null pointer. The early return
    // matters because the fields below are read only once the header has been accepted.
    if (!c.checkHeader(StatusIndication ? &StatusIndication->Header : nullptr, NDIS_OBJECT_TYPE_STATUS_INDICATION,
                       NDIS_STATUS_INDICATION_REVISION_1, sizeof(NDIS_STATUS_INDICATION), "status indication", a))
        return;
    // A wrong source handle is reported without ending the call, whereas a size without a buffer
    // ends it, since the stack side would be told of bytes that are not there.
    if (StatusIndication->SourceHandle != MiniportAdapterHandle)
        c.violation(Rule::InvalidParameter, "status indication whose SourceHandle is not the miniport handle", a);
    if (StatusIndication->StatusBufferSize > 0 && !StatusIndication->StatusBuffer) {
        c.violation(Rule::InvalidParameter, "status indication with a size but no buffer", a);
        return;
    }
    StackSide* stack = usable(c, a, "status indication");
    if (!stack)
        return;
    stack->status(*StatusIndication);
}

void NTAPI NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                   NDIS_STATUS Status) {
    PlatformCall c("NdisMOidRequestComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackSide* stack = usable(c, a, "OID request completion");
    if (!stack)
        return;
    // The request pointer is not examined here; matching it to an outstanding request is left to
    // the stack side.
    stack->oidComplete(OidRequest, Status);
}

void NTAPI NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle) {
    PlatformCall c("NdisMPauseComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackSide* stack = usable(c, a, "pause completion");
    if (!stack)
        return;
    // Nothing here changes the adapter's phase: this call only passes the event on to the stack
    // side.
    stack->pauseComplete();
}

void NTAPI NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset) {
    PlatformCall c("NdisMResetComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackSide* stack = usable(c, a, "reset completion");
    if (!stack)
        return;
    stack->resetComplete(Status, AddressingReset);
}

// Unlike the completions, this has a status to return: failure covers a null adapter, a halted one
// and one with no stack side, and success means that the request was passed on.
NDIS_STATUS NTAPI NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle) {
    PlatformCall c("NdisMRemoveMiniport", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    StackSide* stack = usable(c, a, "removal request");
    if (!stack)
        return NDIS_STATUS_FAILURE;
    stack->removeRequested();
    return NDIS_STATUS_SUCCESS;
}

// Has no NTAPI, unlike its neighbours: a variadic function cannot use a convention in which the
// callee removes the arguments, because it does not know their size.
void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...) {
    PlatformCall c("NdisWriteErrorLogEntry", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(NdisAdapterHandle);
    // The phase and the stack side are not consulted, so entries are also logged for a halted
    // adapter.
    if (!a)
        return;
    // An event-log record has room for a handful of values; more is a bug.
    constexpr ULONG kMaxValues = 16;
    if (NumberOfErrorValues > kMaxValues) {
        c.violation(Rule::InvalidParameter,
                    "NdisWriteErrorLogEntry with " + std::to_string(NumberOfErrorValues) + " values", a);
        // Clamping also bounds the loop below: a call with 20 values is reported and its first 16
        // are kept.
        NumberOfErrorValues = kMaxValues;
    }
    EventLogEntry entry{ErrorCode, {}};
    va_list args;
    va_start(args, NumberOfErrorValues);
    // Each value is taken as a ULONG, so the caller must pass arguments of that width, and at
    // least as many as it announces.
    for (ULONG i = 0; i < NumberOfErrorValues; ++i)
        entry.values.push_back(va_arg(args, ULONG));
    va_end(args);
    // The entry is built before the lock is taken, so the mutex is held only for the append to the
    // adapter's log.
    std::lock_guard lk(a->mutex);
    a->eventLog.push_back(std::move(entry));
}

}  // extern "C"
