// The verifier: the rules a Windows kernel and NDIS would enforce on a
// miniport, checked on every run. Platform calls and the stack side record a
// violation when the driver breaks one; the test fixture fails any test that
// ends with one recorded (or with something never released).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

enum class Rule {
    // IRQL
    IrqlPlatformCall,   // a platform call made outside its allowed IRQL range
    IrqlHandlerReturn,  // a miniport handler returned at another IRQL than it was called at
    IrqlFlagMismatch,   // a DISPATCH_LEVEL flag passed to NDIS below DISPATCH_LEVEL
    // Spin locks
    LockReleaseNotHeld,
    LockReleaseOtherThread,
    LockReacquire,
    LockHeldOnReturn,        // a handler returned with a lock it took still held
    LockOrderInversion,      // two locks taken in both orders during the run
    LockHeldAcrossNdisCall,  // a driver lock held across a call that can re-enter the driver
    // Resources
    BadTag,
    DoubleFree,
    FreeUnknown,
    ResourceLeak,
    SharedMemoryFreeMismatch,
    NblPoolBusy,  // a NET_BUFFER_LIST pool freed with lists outstanding
    BadObjectHeader,
    InvalidHandle,
    InvalidParameter,
    CallOutOfState,  // a platform call made when the adapter's state does not allow it
    // Data path
    SendCompletedTwice,
    SendCompletedNotOwned,
    ReceiveWhilePaused,
    ReceiveListStillHeld,  // a list indicated again while the stack still holds it
    ReceiveCountMismatch,
    OwnedAtHalt,
    // Lifecycle
    PauseCompleteNotPending,
    OidCompleteNotPending,
    IndicationAfterHalt,
    HandlerStatus,  // a handler returned a status its caller does not allow
    WaitNeverSatisfied,
    DriverNotDeregistered,
    // Devices and DMA
    DmaOutsideMapping,
    DmaIntoHeldReceiveBuffer,
    PortOutsideRange,
    InterruptStorm,  // an interrupt redelivered without end while no virtual time passes
    // Added later; kept at the end so existing numbering stays.
    FreedWhileMapped,    // memory freed while a scatter/gather mapping still makes it DMA-visible
    FreedWhileLockHeld,  // memory freed while a spin lock inside it is held
    RunawayWork,         // end-of-call work that never runs out
    // Pause, requests, the send path and the stack side's flows as NDIS checks them.
    PauseWithSendsOwned,    // a pause completed while the miniport still owns sends
    PauseWithReceivesHeld,  // a pause completed while the stack still holds indicated lists
    RequestBytesBeyondBuffer,  // BytesWritten/BytesRead (or BytesNeeded on success) beyond the buffer
    RequestCompletedPending,   // NdisMOidRequestComplete with NDIS_STATUS_PENDING
    RequestBufferOverrun,      // the guard bytes after an information buffer were written
    SendCompletedWithSgList,   // a list completed while one of its NET_BUFFERs holds a scatter/gather list
    SendListAltered,           // a list completed with DataOffset, DataLength, MDLs or SourceHandle changed
    TouchedAfterCompletion,    // a completed (quarantined) list written after its completion
    SgListTwice,               // a second scatter/gather list for a NET_BUFFER that holds one
    ResetCompleteNotPending,   // NdisMResetComplete while no reset is pending
    SendTimeout,               // a send owned for more than 30 s of virtual time
    RequestTimeout,            // a request pending for more than 12 s of virtual time
    ReceiveListForeign,        // a list indicated that is not from one of this adapter's pools
    ReceiveListMalformed,      // SourceHandle not the adapter, or MDLs too short for the data
    StatusIndicationMalformed, // a known status code with a buffer of the wrong size or header
    ForbiddenInShutdown,       // a call MiniportShutdownEx may not make
    LockReleaseLowersIrql,     // a release lowers IRQL below DISPATCH_LEVEL while another lock is held
    UsedAfterRemoval,          // a send or request after the miniport asked to be removed
    LockReleaseOtherIrql,      // a release to another IRQL than the one its own acquire raised from
    StackPointerMoved,         // a call into a loaded image returned with the stack pointer elsewhere
    ResourceBeforeAttributes,  // hardware resources claimed before the registration attributes were set
    ResourceOutsideInitialize, // hardware resources claimed outside MiniportInitializeEx
    ReceiveListChanged,        // an indicated list changed or freed while the stack holds it
    IsrSharedRegisterUnsynchronized,  // a register the ISR writes written outside the ISR and synchronized routines
    Count_
};

inline constexpr std::size_t kRuleCount = static_cast<std::size_t>(Rule::Count_);

// A stable, lower-case name for each rule ("lock-order-inversion", ...).
std::string_view ruleName(Rule rule);

struct Violation {
    Rule rule;
    std::string message;  // what went wrong
    std::string context;  // where: platform call, adapter, IRQL, host call, stack-side state
};

std::string formatViolation(const Violation& v);

class Verifier {
public:
    void record(Rule rule, std::string message, std::string context);

    std::vector<Violation> violations() const;
    // Returns and forgets what was recorded: for tests that provoke a violation.
    std::vector<Violation> takeViolations();
    bool hasViolation(Rule rule) const;
    std::size_t count(Rule rule) const;
    bool clean() const;

    // Records a ResourceLeak for everything still allocated by the driver and
    // returns every violation recorded so far.
    std::vector<Violation> checkTeardown();

    // A human-readable verdict: "verifier: no violations" or one line per violation.
    std::string report() const;

    // What NDIS allows but costs it work, counted for benchmarks: a
    // DISPATCH_LEVEL flag left clear at DISPATCH_LEVEL (NDIS then checks the
    // IRQL itself).
    void noteDispatchFlagLeftClear() { dispatchFlagsLeftClear_.fetch_add(1, std::memory_order_relaxed); }
    std::size_t dispatchFlagsLeftClear() const { return dispatchFlagsLeftClear_.load(std::memory_order_relaxed); }

    // The machine installs the leak scan that checkTeardown runs.
    void setTeardownScan(std::function<void()> scan);

private:
    mutable std::mutex mutex_;
    std::vector<Violation> violations_;
    std::function<void()> teardownScan_;
    std::atomic<std::size_t> dispatchFlagsLeftClear_{0};
};

}  // namespace emu
