// Calls through which the miniport reports to NDIS: completions,
// indications, removal requests and the event log. The platform checks what
// does not depend on the stack side's view; the stack side checks ownership
// and state, and records.
#include <cstdarg>

#include "emu/frames.h"
#include "emu/platform.h"
#include "emu/scratch.h"

using namespace emu;

namespace {

// Indications after halt reach nobody; the checks name them and stop. The
// stack side that gets the indication, kept from going away while it runs,
// or none.
class StackUse {
public:
    // Three cases leave the object empty and so false: no adapter, a halted adapter, and a rundown
    // that refuses entry. The halted case alone is reported here, since PlatformCall::adapter has
    // already reported an unknown handle.
    StackUse(PlatformCall& c, AdapterState* a, const char* what) : ts_(c.ts), adapter_(a) {
        if (!a)
            return;
        // The phase is read before the rundown is tried, because a refused entry returns without a
        // word: tested the other way round, an indication after halt could go unreported.
        if (a->phase.load() == AdapterPhase::Halted) {
            c.violation(Rule::IndicationAfterHalt, std::string(what) + " after the adapter was halted", a);
            return;
        }
        if (!a->stackRundown.enter(ts_))
            return;
        // Set before the stack pointer is read: that pointer can be null although the entry
        // succeeded, and the destructor must then still exit the rundown.
        entered_ = true;
        stack_ = a->stack.load();
    }
    // Goes by entered_ and not by stack_, so that each successful entry is matched by one exit and
    // a refused one by none.
    ~StackUse() {
        if (entered_)
            adapter_->stackRundown.exit(ts_);
    }
    // A copy would exit the rundown a second time for a single entry.
    StackUse(const StackUse&) = delete;
    StackUse& operator=(const StackUse&) = delete;

    explicit operator bool() const { return stack_ != nullptr; }
    StackSide* operator->() const { return stack_; }
    StackSide* get() const { return stack_; }

private:
    // Kept so that exit is given the same thread state as enter.
    ThreadState& ts_;
    AdapterState* adapter_;
    bool entered_ = false;
    StackSide* stack_ = nullptr;
};

// What NDIS checks of each list a miniport indicates: that it comes from
// one of the adapter's own pools (and is no list sent to it), names the
// adapter as its source, and that each NET_BUFFER's MDLs hold its data.
void checkIndicatedLists(PlatformCall& c, AdapterState* a, StackSide* stack, PNET_BUFFER_LIST lists, ULONG count) {
    // Whether each list comes from a pool, and whose, looked up under one
    // hold of the table for the whole indication.
    Scratch<std::pair<bool, const AdapterState*>> poolsRoom;
    // Entry n answers for the nth list of the chain; the second loop pairs them up by that index.
    std::vector<std::pair<bool, const AdapterState*>>& pools = *poolsRoom;
    {
        // Held for the lookups alone. The second loop, which reports violations and asks the stack
        // side about lists, runs without it.
        std::lock_guard lk(c.ps.nblMutex);
        ULONG n = 0;
        // Takes in one list more than announced: with a count of 2 and five lists chained, three
        // are looked up and checked.
        for (PNET_BUFFER_LIST l = lists; l && n <= count; l = l->Next, ++n) {
            NblPoolRecord* pool = nullptr;
            const bool known = c.ps.nbls.find(l, &pool);
            // The owner is copied out for use after the lock is dropped. Null stands for an
            // unknown list as well as for a pool that belongs to no adapter; the separate flag
            // tells the two apart in the message.
            pools.emplace_back(known, known ? pool->owner : nullptr);
        }
    }
    ULONG n = 0;
    // Bounded by the entries made above and not by the count, so that pools[n] stays in range
    // whatever the chain looks like by now.
    for (PNET_BUFFER_LIST l = lists; l && n < pools.size(); l = l->Next, ++n) {
        // The text is built only for a violation.
        auto which = [l] { return "indicated NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(l)); };
        const auto [known, owner] = pools[n];
        // The adapter is not null here, because a StackUse without one is false and the caller has
        // returned. A pool with no owner therefore counts as foreign too. In the message a list
        // sent by the stack takes precedence over one from another adapter's pool.
        if (!known || owner != a) {
            c.violation(Rule::ReceiveListForeign,
                        which() + (stack->sentByStack(l) ? " is a list the stack sent to this miniport"
                                 : known             ? " comes from another adapter's pool"
                                                     : " comes from no NET_BUFFER_LIST pool"),
                        a);
            continue;  // not one of the platform's lists: nothing more of it can be trusted
        }
        // A wrong source is reported, and the buffers of the list are checked all the same.
        if (l->SourceHandle != a->handle())
            c.violation(Rule::ReceiveListMalformed, which() + " whose SourceHandle is not the miniport handle", a);
        // The limit for MDL chains also bounds the walk over the NET_BUFFERs, so a chain that
        // loops back on itself ends here.
        int nbs = 0;
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb && nbs < kMaxMdlChain; nb = nb->Next, ++nbs) {
            std::uint64_t held = 0;
            int hops = 0;
            // MDLs beyond the limit are not counted, which keeps a cyclic chain from holding the
            // call.
            for (PMDL mdl = nb->MdlChain; mdl && hops < kMaxMdlChain; mdl = mdl->Next, ++hops)
                held += mdl->ByteCount;
            // Added in 64 bits, as the two ULONGs can overflow 32: an offset of 0xFFFFFFF0 and a
            // length of 0x20 would wrap to 0x10 and pass as a tiny buffer. For example, MDLs of
            // 100 and 50 bytes hold 150, which falls short of an offset of 14 plus a length of
            // 140.
            std::uint64_t needed = std::uint64_t(nb->DataOffset) + nb->DataLength;
            if (held < needed)
                c.violation(Rule::ReceiveListMalformed,
                            which() + " whose MDLs hold " + std::to_string(held) + " bytes for DataOffset + DataLength " +
                                std::to_string(needed),
                            a);
        }
    }
}

// NDIS's checks of the buffer of the status codes it knows.
void checkStatusBuffer(PlatformCall& c, AdapterState* a, const NDIS_STATUS_INDICATION& ind) {
    // Status codes other than the link state pass without a look at their buffer.
    if (ind.StatusCode != NDIS_STATUS_LINK_STATE)
        return;
    // The size comes before the header is read. A size that passes also means that there is a
    // buffer, since NdisMIndicateStatusEx turns away a size above 0 with a null pointer before it
    // calls this.
    if (ind.StatusBufferSize < sizeof(NDIS_LINK_STATE)) {
        c.violation(Rule::StatusIndicationMalformed,
                    "NDIS_STATUS_LINK_STATE with a buffer of " + std::to_string(ind.StatusBufferSize) +
                        " bytes; an NDIS_LINK_STATE needs " + std::to_string(sizeof(NDIS_LINK_STATE)),
                    a);
        return;
    }
    const auto& h = static_cast<const NDIS_LINK_STATE*>(ind.StatusBuffer)->Header;
    // The type must match exactly, while the revision and size are lower bounds, so that a later,
    // longer structure is accepted.
    if (h.Type != NDIS_OBJECT_TYPE_DEFAULT || h.Revision < NDIS_LINK_STATE_REVISION_1 ||
        h.Size < sizeof(NDIS_LINK_STATE))
        c.violation(Rule::StatusIndicationMalformed,
                    "NDIS_STATUS_LINK_STATE whose NDIS_LINK_STATE header is Type " + hex(h.Type) + " Revision " +
                        std::to_string(h.Revision) + " Size " + std::to_string(h.Size),
                    a);
}

}  // namespace

extern "C" {

// The lock and flag checks come before StackUse, so misuse of the call is reported even when the
// completion then goes nowhere. The other reports below that make such checks keep the same order.
void NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                           ULONG SendCompleteFlags) {
    PlatformCall c("NdisMSendNetBufferListsComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    c.checkDispatchFlag(SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL,
                        "NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL", a);
    // Stays in scope to the end of the function, which keeps the rundown entered while the stack
    // side works on the lists.
    StackUse stack(c, a, "send completion");
    if (!stack)
        return;
    stack->sendComplete(NetBufferLists, SendCompleteFlags);
}

// The checks on the count, the phase and the lists report what they find without filtering: after
// a violation the whole chain still goes to the stack side.
void NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                              NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                              ULONG ReceiveFlags) {
    PlatformCall c("NdisMIndicateReceiveNetBufferLists", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    c.checkDispatchFlag(ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, "NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL", a);
    StackUse stack(c, a, "receive indication");
    if (!stack)
        return;
    ULONG chained = 0;
    // Stops one past the announced number, which is enough to know that there are too many. With 3
    // announced and 10 chained it ends at 4, and the message says "more" because the true length
    // was not counted.
    for (PNET_BUFFER_LIST l = NetBufferLists; l && chained <= NumberOfNetBufferLists; l = l->Next)
        ++chained;
    if (chained != NumberOfNetBufferLists)
        c.violation(Rule::ReceiveCountMismatch,
                    "receive indication of " + std::to_string(NumberOfNetBufferLists) + " list(s) with " +
                        (chained > NumberOfNetBufferLists ? "more" : std::to_string(chained)) + " in the chain",
                    a);
    AdapterPhase p = a->phase.load();
    // A pausing adapter may still indicate, and so may one that is restarting, although its phase
    // does not read Running yet. The phase is loaded once, so that the test and the message speak
    // of the same value.
    if (p != AdapterPhase::Running && p != AdapterPhase::Pausing && !a->restarting.load()) {
        c.violation(Rule::ReceiveWhilePaused, std::string("receive indication while the adapter is ") + phaseName(p),
                    a);
    }
    checkIndicatedLists(c, a, stack.get(), NetBufferLists, NumberOfNetBufferLists);
    stack->receive(NetBufferLists, PortNumber, NumberOfNetBufferLists, ReceiveFlags);
}

void NTAPI NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication) {
    PlatformCall c("NdisMIndicateStatusEx", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    // Passes null on for a missing structure instead of forming a member address from it. Success
    // is what allows StatusIndication to be read below.
    if (!c.checkHeader(StatusIndication ? &StatusIndication->Header : nullptr, NDIS_OBJECT_TYPE_STATUS_INDICATION,
                       NDIS_STATUS_INDICATION_REVISION_1, sizeof(NDIS_STATUS_INDICATION), "status indication", a))
        return;
    if (StatusIndication->SourceHandle != MiniportAdapterHandle)
        c.violation(Rule::InvalidParameter, "status indication whose SourceHandle is not the miniport handle", a);
    // Unlike the wrong source handle above, this ends the call: checkStatusBuffer would read
    // through the null pointer.
    if (StatusIndication->StatusBufferSize > 0 && !StatusIndication->StatusBuffer) {
        c.violation(Rule::InvalidParameter, "status indication with a size but no buffer", a);
        return;
    }
    StackUse stack(c, a, "status indication");
    if (!stack)
        return;
    checkStatusBuffer(c, a, *StatusIndication);
    stack->status(*StatusIndication);
}

void NTAPI NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                   NDIS_STATUS Status) {
    PlatformCall c("NdisMOidRequestComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackUse stack(c, a, "OID request completion");
    if (!stack)
        return;
    stack->oidComplete(OidRequest, Status);
}

// Changes no phase itself; the stack side is told and acts on it.
void NTAPI NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle) {
    PlatformCall c("NdisMPauseComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackUse stack(c, a, "pause completion");
    if (!stack)
        return;
    stack->pauseComplete();
}

void NTAPI NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset) {
    PlatformCall c("NdisMResetComplete", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    c.requireNoLocks(a);
    StackUse stack(c, a, "reset completion");
    if (!stack)
        return;
    stack->resetComplete(Status, AddressingReset);
}

// NDIS_STATUS_FAILURE covers an unknown handle, a halted adapter, a refused rundown and an adapter
// without a stack side. Success says that the request was handed over, not that the adapter is
// gone.
NDIS_STATUS NTAPI NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle) {
    PlatformCall c("NdisMRemoveMiniport", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(MiniportAdapterHandle);
    StackUse stack(c, a, "removal request");
    if (!stack)
        return NDIS_STATUS_FAILURE;
    stack->removeRequested();
    return NDIS_STATUS_SUCCESS;
}

// Variadic, hence without NTAPI: on 32-bit x86 a callee that clears its own arguments cannot take
// a varying number of them. No StackUse is needed, since the entry is kept in the adapter itself
// and so is recorded after a halt as well.
void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...) {
    PlatformCall c("NdisWriteErrorLogEntry", DISPATCH_LEVEL);
    AdapterState* a = c.adapter(NdisAdapterHandle);
    if (!a)
        return;
    // An event-log record has room for a handful of values; more is a bug.
    constexpr ULONG kMaxValues = 16;
    if (NumberOfErrorValues > kMaxValues) {
        c.violation(Rule::InvalidParameter,
                    "NdisWriteErrorLogEntry with " + std::to_string(NumberOfErrorValues) + " values", a);
        // Cut down after the message is built, so that the message names the number passed. With
        // 20 values, the first 16 are logged and the other four are left unread, which va_arg
        // permits.
        NumberOfErrorValues = kMaxValues;
    }
    EventLogEntry entry{ErrorCode, {}};
    va_list args;
    va_start(args, NumberOfErrorValues);
    // The count is all that is known of the arguments: the caller must pass at least that many,
    // each of the size of a ULONG.
    for (ULONG i = 0; i < NumberOfErrorValues; ++i)
        entry.values.push_back(va_arg(args, ULONG));
    va_end(args);
    // The entry is complete by now, so the adapter's mutex is held just for the append.
    std::lock_guard lk(a->mutex);
    a->eventLog.push_back(std::move(entry));
}

}  // extern "C"
