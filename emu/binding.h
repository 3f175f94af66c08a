// emu::Binding — the stack side of one adapter: what NDIS and the protocols
// above it would do with a miniport bound to one device.
//
// Every call into the driver is one host call, made at the IRQL NDIS would
// use with the flags that go with it. Everything the driver reports back
// (completions, indications, status, OID completions, pause completions,
// removal requests, event-log entries) is recorded for tests to inspect,
// and the verifier's data-path and lifecycle rules are checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ddk/ndis.h"
#include "emu/adapter.h"
#include "emu/address_hash.h"
#include "emu/device.h"
#include "emu/frames.h"
#include "emu/machine.h"
#include "emu/open_table.h"
#include "emu/stack/received_fingerprint.h"

namespace emu {

class Ndis;
struct OidRequestState;

// How the resource list handed to MiniportInitializeEx is built.
struct BindOptions {
    enum class Resources {
        FromBars,  // one descriptor per BAR, then the interrupt (default)
        None,      // AllocatedResources = NULL
        Empty,     // a list with Count 0
        Explicit,  // exactly `descriptors`
    };
    Resources resources = Resources::FromBars;
    std::vector<UCHAR> dropTypes;       // FromBars: descriptor types left out
    std::vector<UCHAR> duplicateTypes;  // FromBars: descriptor types given twice (the copy right after)
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;  // Explicit
};

struct SendCompletion {
    PNET_BUFFER_LIST list;  // freed by the stack side: compare, do not dereference
    NDIS_STATUS status;
    ULONG flags;  // the flags of the completion call
    KIRQL irql;   // the IRQL the completion was made at
    PVOID cancelId;
    std::size_t completeCall;  // 0, 1, ...: which NdisMSendNetBufferListsComplete call
    std::uint64_t hostCall;
};

struct ReceivedList {
    PNET_BUFFER_LIST list;
    std::vector<std::uint8_t> bytes;                // the frame of its first NET_BUFFER, copied at indication time
    std::vector<std::vector<std::uint8_t>> frames;  // every NET_BUFFER's frame
    ULONG flags;                                    // of the indication call
    ULONG count;                                    // NumberOfNetBufferLists of the indication call
    NDIS_PORT_NUMBER port;
    KIRQL irql;
    std::size_t indication;  // 0, 1, ...: which indication call
    std::uint64_t hostCall;
};

struct StatusRecord {
    NDIS_STATUS code;
    std::vector<std::uint8_t> buffer;          // a copy of StatusBuffer
    std::optional<NDIS_LINK_STATE> linkState;  // decoded for NDIS_STATUS_LINK_STATE
    std::uint64_t hostCall;
};

struct OidCompletion {
    PNDIS_OID_REQUEST request;
    PVOID requestId;
    NDIS_OID oid;
    NDIS_STATUS status;
    std::uint64_t hostCall;
};

// What the stack side does with lists indicated without the resources flag.
struct ReceivePolicy {
    enum class Kind {
        ReturnAtOnce,  // returned at the end of the host call (default)
        ReturnInside,  // returned from inside the indication call
        Hold,          // kept until the test calls returnHeld()
        ReturnLater,   // returned once the virtual clock has moved delayNs
    };
    Kind kind = Kind::ReturnAtOnce;
    bool atDispatch = false;  // ReturnAtOnce / ReturnLater: return at DISPATCH_LEVEL
    std::uint64_t delayNs = 0;

    static ReceivePolicy returnAtOnce(bool atDispatch = false) { return {Kind::ReturnAtOnce, atDispatch, 0}; }
    static ReceivePolicy returnInside() { return {Kind::ReturnInside, false, 0}; }
    static ReceivePolicy hold() { return {Kind::Hold, false, 0}; }
    static ReceivePolicy returnLater(std::uint64_t ns, bool atDispatch = false) {
        return {Kind::ReturnLater, atDispatch, ns};
    }
};

// The outcome of an OID request. For a request the miniport pended, status
// is NDIS_STATUS_PENDING and completed() gives the values once
// NdisMOidRequestComplete has arrived.
struct OidResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    std::vector<std::uint8_t> buffer;  // the information buffer after the call
    ULONG bytesWritten = 0;
    ULONG bytesRead = 0;
    ULONG bytesNeeded = 0;
    PVOID requestId = nullptr;
    PNDIS_OID_REQUEST request = nullptr;

    bool pending() const;  // pended and not completed yet
    // The status NdisMOidRequestComplete gave, or status if never pended;
    // NDIS_STATUS_PENDING while still pending.
    NDIS_STATUS finalStatus() const;
    // A snapshot with the completion's status, buffer and byte counts.
    OidResult completed() const;

    std::shared_ptr<OidRequestState> state;
};

class Binding final : public StackSide {
public:
    Binding(Ndis& ndis, Machine& machine, Device& device, BindOptions options);
    ~Binding() override;
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

    // The NdisMiniportHandle of this adapter.
    NDIS_HANDLE handle() const;
    PNDIS_RESOURCE_LIST resources();
    Device& device() { return device_; }
    unsigned index() const;
    AdapterPhase phase() const;
    // MiniportAdapterContext from the registration attributes (null before).
    NDIS_HANDLE adapterContext() const;
    std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> registrationAttributes() const;
    // SupportedOidList is not valid in the copy; see supportedOids().
    std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> generalAttributes() const;
    std::vector<NDIS_OID> supportedOids() const;

    // ---- Configuration store -----------------------------------------------------------------
    void setKeyword(std::u16string_view name, std::uint32_t value);
    void setKeyword(std::string_view name, std::uint32_t value);
    void removeKeyword(std::u16string_view name);
    void removeKeyword(std::string_view name);
    void setNetworkAddress(std::vector<std::uint8_t> address);
    void clearNetworkAddress();

    // ---- Handlers, called as NDIS would ---------------------------------------------------
    NDIS_STATUS initialize();
    // Pauses first when running, as NDIS does before it halts, and gives
    // back held receives while that pause is pending.
    void halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
    NDIS_STATUS pause();
    bool pausePending() const { return phase() == AdapterPhase::Pausing; }
    NDIS_STATUS restart();
    void shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
    void pnpEvent(NDIS_DEVICE_PNP_EVENT event);
    bool checkForHang(KIRQL at = PASSIVE_LEVEL);
    // MiniportResetEx. A reset that pends is finished by NdisMResetComplete;
    // addressingReset is set only for one that did not pend. After a reset
    // that succeeded with AddressingReset TRUE the stack re-issues its last
    // packet-filter, multicast-list and lookahead sets, as NDIS does.
    NDIS_STATUS reset(BOOLEAN* addressingReset = nullptr, KIRQL at = PASSIVE_LEVEL);
    bool resetPending() const;
    struct ResetRecord {
        NDIS_STATUS status;
        bool addressingReset;
        bool pended;
        std::uint64_t hostCall;
    };
    std::vector<ResetRecord> resets() const;  // every reset that finished
    // The sets re-issued after addressing resets, in order.
    std::vector<NDIS_OID> reissuedSets() const;

    // NDIS's check-for-hang timer: every CheckForHangTimeInSeconds (2 s
    // when 0) of virtual time while the adapter is Running or Paused, calls
    // MiniportCheckForHangEx at `irql` and MiniportResetEx when it answers
    // TRUE. On by default once initialize() succeeds; off keeps it from
    // starting (or stops it).
    void setHangCheck(bool on, KIRQL irql = DISPATCH_LEVEL);
    // The check's period from the next tick on, as an administrator may set
    // it; 0 returns to the miniport's CheckForHangTimeInSeconds (or 2 s).
    void setHangCheckInterval(std::uint64_t ns);
    std::size_t hangChecks() const;  // calls the timer made

    // ---- Power and removal, as NDIS runs them -------------------------------------------
    // A low state (D1 to D3): pauses a running adapter (giving back held
    // receives while the pause is pending), sends OID_PNP_SET_POWER with the
    // state and, once it completed successfully, moves the device to that
    // state, as the bus driver would. D0: moves the device to D0 first, sends
    // OID_PNP_SET_POWER D0 and, once it succeeded, restarts the adapter.
    // Returns the request's result (completed, if it completed in time).
    OidResult setPower(NDIS_DEVICE_POWER_STATE state);
    NDIS_DEVICE_POWER_STATE devicePower() const;
    // What the stack does after the miniport called NdisMRemoveMiniport.
    enum class Removal {
        Record,        // record it; a later send or request is used-after-removal (default)
        PauseAndHalt,  // pause and halt the adapter at the end of the host call, as NDIS does
    };
    void setRemoval(Removal removal);

    // ---- OID requests --------------------------------------------------------------------
    OidResult query(NDIS_OID oid, std::size_t bufferLength);
    OidResult set(NDIS_OID oid, std::vector<std::uint8_t> data);
    OidResult method(NDIS_OID oid, ULONG methodId, std::vector<std::uint8_t> in, std::size_t outLength);
    // A statistics query (NdisRequestQueryStatistics).
    OidResult queryStatistics(NDIS_OID oid, std::size_t bufferLength);
    // A request of any type, an unknown one included: data is the input
    // (the whole buffer for a query or a set), outLength the room after it
    // a method may fill.
    OidResult request(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<std::uint8_t> data, std::size_t outLength = 0,
                      ULONG methodId = 0);
    // MiniportCancelOidRequest, at PASSIVE_LEVEL or DISPATCH_LEVEL.
    void cancelOid(PVOID requestId, KIRQL at = PASSIVE_LEVEL);
    // NDIS gives a miniport one request at a time: a request made while
    // another is pending waits for it (the machine runs its pending work and
    // timers for up to 60 s of virtual time, then throws std::logic_error).
    // Off: the request is issued at once, for tests that need overlap.
    void setSerializeRequests(bool on);
    std::vector<OidCompletion> oidCompletions() const;

    // ---- Sends -----------------------------------------------------------------------------
    // Builds one chain of the lists described and hands it to MiniportSendNetBufferLists.
    std::vector<PNET_BUFFER_LIST> send(std::vector<NblLayout> lists, bool atDispatch = false);
    // The same for a caller that keeps its descriptions and the chain's room
    // from send to send (the chain's lists are written into `chain`).
    void send(std::span<const NblLayout> lists, std::vector<PNET_BUFFER_LIST>& chain, bool atDispatch = false);
    void cancelSend(PVOID cancelId, KIRQL at = PASSIVE_LEVEL);
    std::vector<SendCompletion> sendCompletions() const;
    std::size_t sendsOutstanding() const;  // lists the miniport still owns
    // Where in its first page each MDL's data starts (0 by default); a value
    // near 4096 makes frames cross page boundaries.
    void setSendBufferPageOffset(std::uint32_t offset);

    // ---- Receives -------------------------------------------------------------------------
    void setReceivePolicy(ReceivePolicy policy);
    ReceivePolicy receivePolicy() const;
    // Runs inside every receive indication, once the stack has recorded the
    // lists and before it returns any (the flags are the indication's): what
    // another processor may do while the driver is inside the indication.
    void setIndicationHook(std::function<void(ULONG flags)> hook);
    std::vector<ReceivedList> receives() const;
    std::vector<PNET_BUFFER_LIST> heldReceives() const;
    // Returns up to n held lists, oldest first, in one call; how many.
    std::size_t returnHeld(std::size_t n = SIZE_MAX, bool atDispatch = false);
    // Returns lists the stack holds (throws std::logic_error for others).
    void returnNetBufferLists(std::vector<PNET_BUFFER_LIST> lists, bool atDispatch = false);

    // ---- Everything else the driver reported ---------------------------------------------
    std::vector<StatusRecord> statusIndications() const;
    std::vector<NDIS_LINK_STATE> linkStates() const;
    std::size_t pauseCompletions() const;
    std::size_t removeRequests() const;
    std::vector<EventLogEntry> eventLog() const;
    void clearRecords();
    // The completions and receives recorded so far, taken out in one step:
    // what arrives meanwhile on another processor is kept for the next take.
    struct DataRecords {
        std::vector<SendCompletion> completions;
        std::vector<ReceivedList> receives;
    };
    DataRecords takeDataRecords();
    // The same into `into`, whose earlier records give their room to later
    // ones: a reader that takes records for every frame allocates nothing.
    void takeDataRecords(DataRecords& into);
    // Called each time a send completion, a receive or a status indication
    // is recorded, with the records locked (it must not call into the
    // binding): a reader of the records wakes when they arrive instead of
    // looking at intervals.
    enum class RecordKind { Completion, Receive, Status };
    void setRecordNotify(std::function<void(RecordKind)> notify);

    // StackSide: called by the platform after its own checks.
    void sendComplete(PNET_BUFFER_LIST lists, ULONG flags) override;
    void receive(PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) override;
    void status(const NDIS_STATUS_INDICATION& indication) override;
    void oidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status) override;
    void pauseComplete() override;
    void resetComplete(NDIS_STATUS status, BOOLEAN addressingReset) override;
    void removeRequested() override;
    bool holds(PNET_BUFFER_LIST list) const override;
    bool sentByStack(PNET_BUFFER_LIST list) const override;
    void mdlFreed(const MDL* mdl) override;
    void heldListFreed(PNET_BUFFER_LIST list) override;

    // Forgets the device (Ndis::unbind): detaches it from the machine.
    void detachDevice() { detach_ = true; }

private:
    enum class PauseStep { None, InHandler, Pending };
    struct Held {
        PNET_BUFFER_LIST list;
        ReceivedFingerprint* print;  // as indicated; one of prints_
    };
    // A held list due to be returned at the end of the host call.
    struct Due {
        PNET_BUFFER_LIST list;
        bool atDispatch;
    };
    // Records a held list the miniport changed since its indication, once
    // (caller holds mutex_).
    void checkHeldUnchanged(Held& held);
    // Checks a held list a last time before it goes; its snapshot serves a
    // later indication (caller holds mutex_).
    void forget(Held& held);
    // A snapshot no held list uses, made once and recycled with its room
    // (caller holds mutex_).
    ReceivedFingerprint* sparePrint();
    std::vector<std::unique_ptr<ReceivedFingerprint>> prints_;  // every snapshot made
    std::vector<ReceivedFingerprint*> sparePrints_;

    template <class Fn>
    auto call(const char* name, KIRQL at, Fn&& fn);
    void requireHandler(const void* handler, const char* name) const;
    NDIS_HANDLE requireContext(const char* name) const;
    void buildResources(const BindOptions& options);
    // Checks the byte counts and the guard bytes of a request the miniport
    // finished (caller holds st->mutex).
    void checkRequestBuffers(OidRequestState& st, NDIS_STATUS status, const char* when);
    void returnLists(const std::vector<PNET_BUFFER_LIST>& lists, bool atDispatch);
    // The lists of an indication become held with their fingerprints; one
    // whose MDL was freed since its fingerprint was taken (mdlsFreed_ moved
    // from `freedBefore`) is reported and not looked at again (caller holds
    // mutex_).
    void holdIndicated(std::span<const PNET_BUFFER_LIST> lists, std::span<ReceivedFingerprint* const> prints,
                       std::size_t freedBefore);
    // Checks the held lists among these a last time and forgets them (caller holds mutex_).
    void forgetHeld(std::span<const PNET_BUFFER_LIST> lists);
    // Gives the device back the buffers of these lists in one step.
    void releaseHolds(std::span<const PNET_BUFFER_LIST> lists);
    bool endOfCallWork();
    bool returnDueLists();
    void reclaimSends(const char* when);
    // Records each quarantined list written after its completion; only the
    // ones quarantined since the last check unless all (caller holds mutex_).
    void checkQuarantine(bool all);
    void checkAfterHalt();
    // Power and removal (binding_power.cpp).
    void moveDevice(NDIS_DEVICE_POWER_STATE state);
    bool haltIfRemoved();
    void noteUse(const char* what);
    // Supervision (binding_supervision.cpp).
    void startHangTimer();
    void stopHangTimer();
    void hangTimerFired();
    bool runDueHangChecks();
    void finishReset(NDIS_STATUS status, bool addressingReset, bool pended);
    bool reissueSets();
    void rememberSet(const OidRequestState& st, NDIS_STATUS status);
    // Records NDIS's send and request time-outs (caller holds mutex_).
    void checkTimeouts();
    // A pause completes only with no send owned and no indicated list held
    // (caller holds mutex_).
    void checkPauseContract(const char* how);
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& chars() const;

    Ndis& ndis_;
    Machine& machine_;
    Device& device_;
    AdapterState& adapter_;
    Machine::WorkerId worker_;
    bool detach_ = false;
    std::vector<std::uint8_t> resourceStorage_;
    bool noResources_ = false;

    mutable std::mutex mutex_;
    NDIS_HANDLE context_ = nullptr;  // the adapter context, once initialised
    PauseStep pause_ = PauseStep::None;
    bool pauseCompletedEarly_ = false;
    std::uint32_t sendPageOffset_ = 0;
    // Sent lists whose send call has not reached the miniport yet: they
    // are still the stack's, so a pause completing meanwhile owes nothing for
    // them.
    std::size_t sendsNotYetHanded_ = 0;
    struct HandOver {
        Binding& binding;
        std::size_t lists;
        void now();
        ~HandOver() { now(); }
    };
    ReceivePolicy policy_;
    std::function<void(ULONG)> indicationHook_;  // under mutex_
    std::function<void(RecordKind)> recordNotify_;  // under mutex_
    // Every list the stack side built, for the life of the list (sends
    // recycle them); the lookup tells a list of the stack's from any other.
    std::vector<std::unique_ptr<StackList>> lists_;
    struct ListSlot {
        PNET_BUFFER_LIST list = nullptr;
        StackList* stackList = nullptr;
    };
    struct ListSlotTraits {
        static std::uint64_t hash(const ListSlot& s) { return addressHash(s.list); }
        static bool empty(const ListSlot& s) { return s.list == nullptr; }
        static void move(ListSlot& to, const ListSlot& from) { to = from; }
        static void clear(ListSlot& s) { s = {}; }
    };
    OpenTable<ListSlot, ListSlotTraits> byList_;
    // The lists the miniport owns, oldest first, linked through their tracking.
    StackList* sentFirst_ = nullptr;
    StackList* sentLast_ = nullptr;
    std::size_t sentCount_ = 0;
    // The stack side's list for l, or null (caller holds mutex_).
    StackList* stackList(PNET_BUFFER_LIST l) const;
    void linkSent(StackList* s);    // caller holds mutex_
    void unlinkSent(StackList* s);  // caller holds mutex_
    // Frees a list and forgets it (caller holds mutex_; not for the data path).
    void destroyList(StackList* s);
    std::vector<SendCompletion> completions_;
    std::size_t completeCalls_ = 0;
    // The records [0, receivesUsed_); those after them are taken ones whose
    // room later receives are written into.
    std::vector<ReceivedList> receives_;
    std::size_t receivesUsed_ = 0;
    std::size_t indications_ = 0;
    std::vector<Held> held_;  // held by the stack (any policy), oldest first
    // One bit for each list of held_ (more lists share one), cleared when
    // the stack holds none: a list whose bit is clear is not held, so an
    // indication asks held_ only about a few of its lists.
    std::uint64_t heldFilter_[4] = {};
    static unsigned heldBit(PNET_BUFFER_LIST l) { return unsigned(addressHash(l) >> 56); }
    bool isHeld(PNET_BUFFER_LIST l) const;  // caller holds mutex_
    void heldShrank();                      // caller holds mutex_
    std::size_t mdlsFreed_ = 0;  // NdisFreeMdl calls the stack was told of
    std::vector<Due> toReturn_;                                           // ReturnAtOnce, and ReturnLater once due
    std::map<PNDIS_OID_REQUEST, std::shared_ptr<OidRequestState>> oids_;  // not yet finished
    std::vector<OidCompletion> oidCompletions_;
    std::vector<StatusRecord> statuses_;
    std::size_t pauseCompletions_ = 0;
    std::size_t removeRequests_ = 0;
    std::vector<VirtualClock::TimerId> timers_;  // ReturnLater timers
    // Completed lists kept, poisoned, to catch a miniport writing to one it
    // gave back; beyond the limit the oldest are checked a last time and
    // recycled for later sends, so a long run (the bridge) stays flat in
    // memory and allocates nothing per frame.
    static constexpr std::size_t kQuarantineLimit = 1024;
    // Lists leave the quarantine a few at a time, so it always holds at
    // least the last kQuarantineLimit and the lists in circulation (what a
    // round trip keeps warm in the caches) stay few.
    static constexpr std::size_t kRetireBatch = 64;
    static constexpr std::size_t kSpareLimit = kQuarantineLimit;
    std::vector<StackList*> spare_;  // lists out of quarantine, for reuse
    void checkQuarantined(StackList* s);  // caller holds mutex_
    void retireQuarantine(std::size_t n);  // caller holds mutex_
    std::vector<StackList*> quarantine_;
    std::size_t quarantineChecked_ = 0;  // quarantine_[0, this) checked since its last full check
    Machine::WorkerId teardownCheck_;
    std::uintptr_t nextRequestId_ = 0;
    bool serializeRequests_ = true;

    // Power and removal.
    NDIS_DEVICE_POWER_STATE power_ = NdisDeviceStateD0;
    Removal removal_ = Removal::Record;
    bool removed_ = false;
    bool haltDue_ = false;
    bool halting_ = false;

    // Supervision.
    std::optional<bool> hangCheckWanted_;  // unset: on once initialised
    KIRQL hangCheckIrql_ = DISPATCH_LEVEL;
    std::uint64_t hangCheckIntervalNs_ = 0;  // 0: what the miniport asked for
    std::optional<VirtualClock::TimerId> hangTimer_;
    // Every clock callback of this binding runs inside it; the destructor
    // closes it, so no callback is inside the binding once it goes.
    Rundown callbacks_;
    std::size_t hangChecksDue_ = 0;
    std::size_t hangChecks_ = 0;
    bool inHangCheck_ = false;
    bool resetting_ = false;
    std::vector<ResetRecord> resets_;
    std::map<NDIS_OID, std::vector<std::uint8_t>> lastSets_;  // filter, multicast list, lookahead
    bool reissueDue_ = false;
    std::vector<NDIS_OID> reissued_;
};

}  // namespace emu
