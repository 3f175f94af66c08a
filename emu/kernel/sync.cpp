// IRQL, spin locks and interlocked operations.
#include <atomic>

#include "ddk/kernel.h"
#include "emu/lock_irql.h"
#include "emu/lock_tracker_inline.h"
#include "emu/platform.h"

using namespace emu;

namespace {
void fenceEverything(Machine& m) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Both directions: what this processor stored is published to every
    // device, and what any device's DMA did so far is visible from here (the
    // driver fences after reading OWN clear, before it reads what OWN handed
    // over).
    m.barrierOrder().toDevice.release();
    m.barrierOrder().toDriver.acquire();
}

[[gnu::noinline]] void watchedBarrier() {
    PlatformCall c("KeMemoryBarrier", HIGH_LEVEL);
    fenceEverything(c.m);
    c.m.noteBarrier();
}

using LockTurn = void (LockTracker::*)(ThreadState&, PKSPIN_LOCK);
using QuickLockTurn = bool (LockTracker::*)(ThreadState&, PKSPIN_LOCK);

// A lock taken or dropped at DISPATCH_LEVEL through the full entry: every
// check, and every turn of the tracker.
[[gnu::noinline]] void atDpcLevelFully(const char* name, PKSPIN_LOCK lock, LockTurn turn) {
    PlatformCall c(name, DISPATCH_LEVEL, DISPATCH_LEVEL);
    if (!lock) {
        c.violation(Rule::InvalidParameter, std::string(name) + " given a null lock");
        return;
    }
    (c.m.locks().*turn)(c.ts, lock);
}

// The same when nothing about the call is unusual, with no call in it: false,
// having changed nothing, where the full entry must decide.
template <QuickLockTurn turn>
bool atDpcLevelQuickly(PKSPIN_LOCK lock) {
    Machine* m = Machine::current();
    if (!m || !lock) [[unlikely]]
        return false;
    ThreadState* ts = m->enteredThread();
    return ts && plainEntryAt(*m, *ts, DISPATCH_LEVEL) && (m->locks().*turn)(*ts, lock);
}
}  // namespace

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(void) {
    return platformMachine("KeGetCurrentIrql").thread().irql;
}

void NTAPI KeMemoryBarrier(void) {
    // Allowed at any IRQL and in a crash's shutdown handler, a barrier breaks
    // no rule on its way in: the full entry, which only names the call for a
    // report, is kept for when a test watches barriers or platform calls.
    Machine& m = platformMachine("KeMemoryBarrier");
    if (m.barriersWatched()) [[unlikely]] {
        watchedBarrier();
        return;
    }
    // No hook to run: one set meanwhile is as if set just after.
    fenceEverything(m);
    m.countBarrier();
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    PlatformCall c("KfAcquireSpinLock", DISPATCH_LEVEL);
    KIRQL old = c.ts.irql;
    if (!SpinLock) {
        c.violation(Rule::InvalidParameter, "KfAcquireSpinLock given a null lock");
        return old;
    }
    if (c.ts.irql < DISPATCH_LEVEL)
        c.ts.irql = DISPATCH_LEVEL;
    c.m.locks().acquire(c.ts, SpinLock);
    noteRaisingAcquire(c.ts, SpinLock, old);
    return old;
}

void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    PlatformCall c("KfReleaseSpinLock", DISPATCH_LEVEL, DISPATCH_LEVEL);
    if (!SpinLock) {
        c.violation(Rule::InvalidParameter, "KfReleaseSpinLock given a null lock");
        return;
    }
    c.m.locks().release(c.ts, SpinLock);
    if (NewIrql > c.ts.irql) {
        c.violation(Rule::IrqlPlatformCall, "KfReleaseSpinLock asked to raise IRQL from " + std::to_string(c.ts.irql) +
                                                " to " + std::to_string(NewIrql));
        return;
    }
    checkReleaseIrql(c.m, c.ts, SpinLock, NewIrql);
    // The locks still held were taken at DISPATCH_LEVEL and must stay
    // there: a release out of order that restores the first lock's IRQL
    // would let this processor be preempted while it holds them.
    if (NewIrql < DISPATCH_LEVEL && !c.ts.held.empty())
        c.violation(Rule::LockReleaseLowersIrql,
                    "KfReleaseSpinLock lowers IRQL to " + std::to_string(NewIrql) + " while " +
                        std::to_string(c.ts.held.size()) + " other spin lock(s) are still held");
    c.m.lowerIrql(NewIrql);
}

// A dozen of these per frame, nearly all a driver's one lock taken and
// dropped at DISPATCH_LEVEL: that case is a few compares and the lock's own
// atomics, with no call, so nothing is saved on the way in. Anything else,
// every violation among it, takes the full entry.
void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (!atDpcLevelQuickly<&LockTracker::tryQuickAcquire>(SpinLock)) [[unlikely]]
        atDpcLevelFully("KefAcquireSpinLockAtDpcLevel", SpinLock, &LockTracker::acquire);
}

void FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (!atDpcLevelQuickly<&LockTracker::tryQuickRelease>(SpinLock)) [[unlikely]]
        atDpcLevelFully("KefReleaseSpinLockFromDpcLevel", SpinLock, &LockTracker::release);
}

// The interlocked operations work on the caller's word itself: they are real
// atomics, so threaded runs race for real.
static std::atomic_ref<LONG> word(LONG volatile* p) {
    return std::atomic_ref<LONG>(*const_cast<LONG*>(p));
}

// The result wraps like the hardware's: computed unsigned, then reinterpreted.
LONG FASTCALL InterlockedIncrement(LONG volatile* Addend) {
    return static_cast<LONG>(static_cast<ULONG>(word(Addend).fetch_add(1)) + 1u);
}
LONG FASTCALL InterlockedDecrement(LONG volatile* Addend) {
    return static_cast<LONG>(static_cast<ULONG>(word(Addend).fetch_sub(1)) - 1u);
}
LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value) {
    return word(Target).exchange(Value);
}
LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    LONG expected = Comparand;
    word(Destination).compare_exchange_strong(expected, Exchange);
    return expected;
}
LONG FASTCALL InterlockedOr(LONG volatile* Destination, LONG Value) {
    return word(Destination).fetch_or(Value);
}
LONG FASTCALL InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return word(Destination).fetch_and(Value);
}

}  // extern "C"
