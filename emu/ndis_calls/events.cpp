// NDIS events. Their state lives inside the NDIS_EVENT itself (NDIS has no
// "free event"), so nothing is allocated. A wait advances the virtual clock:
// it runs the machine's idle work (DPCs, completions that are due, returns)
// and fires timers until the event is set or the time-out has passed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ddk/ndis.h"
#include "emu/interrupts.h"
#include "emu/platform.h"

using namespace emu;

namespace {

constexpr LONG kEventMagic = 0x45766e74;  // marks an initialised event
// A wait that nothing could satisfy for this long (across the waits of one
// outermost host call) never will.
constexpr std::uint64_t kFruitlessWaitLimitNs = 60ull * 1000000000ull;

std::atomic_ref<LONG> state(PNDIS_EVENT e) {
    return std::atomic_ref<LONG>(e->Event.Header[0]);
}

bool isSet(PNDIS_EVENT e) {
    return state(e).load(std::memory_order_acquire) != 0;
}

[[noreturn]] void waitNeverSatisfied(PlatformCall& c, PNDIS_EVENT event, std::uint64_t waitedNs) {
    c.violation(Rule::WaitNeverSatisfied,
                "wait never satisfied: event " + hex(reinterpret_cast<std::uintptr_t>(event)) + " still unset after " +
                    std::to_string(waitedNs / 1000000) + " ms of waiting with nothing pending that could set it");
    std::fprintf(stderr, "emu: wait never satisfied; ending the run\n%s", c.m.verifier().report().c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" {

void NTAPI NdisInitializeEvent(PNDIS_EVENT Event) {
    PlatformCall c("NdisInitializeEvent", DISPATCH_LEVEL);
    if (!Event)
        return c.violation(Rule::InvalidParameter, "NdisInitializeEvent given a null event");
    Event->Event.Header[1] = kEventMagic;
    Event->Event.Header[2] = 0;
    Event->Event.Header[3] = 0;
    state(Event).store(0, std::memory_order_release);
}

void NTAPI NdisSetEvent(PNDIS_EVENT Event) {
    PlatformCall c("NdisSetEvent", DISPATCH_LEVEL);
    if (!Event)
        return c.violation(Rule::InvalidParameter, "NdisSetEvent given a null event");
    if (Event->Event.Header[1] != kEventMagic)
        c.violation(Rule::InvalidParameter, "NdisSetEvent on an event never initialised");
    state(Event).store(1, std::memory_order_release);
    c.m.noteEventSet();
}

void NTAPI NdisResetEvent(PNDIS_EVENT Event) {
    PlatformCall c("NdisResetEvent", DISPATCH_LEVEL);
    if (!Event)
        return c.violation(Rule::InvalidParameter, "NdisResetEvent given a null event");
    if (Event->Event.Header[1] != kEventMagic)
        c.violation(Rule::InvalidParameter, "NdisResetEvent on an event never initialised");
    state(Event).store(0, std::memory_order_release);
}

BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
    PlatformCall c("NdisWaitEvent", PASSIVE_LEVEL);
    if (!Event) {
        c.violation(Rule::InvalidParameter, "NdisWaitEvent given a null event");
        return FALSE;
    }
    if (Event->Event.Header[1] != kEventMagic)
        c.violation(Rule::InvalidParameter, "NdisWaitEvent on an event never initialised");
    VirtualClock& clock = c.m.clock();
    // MsToWait 0 waits without a time limit.
    const bool forever = MsToWait == 0;
    const std::uint64_t deadline = clock.nowNs() + std::uint64_t(MsToWait) * 1000000ull;
    if (c.m.threaded()) {
        // Real time: the wait gives its processor up between looks. One
        // without a limit that nothing sets in a minute is stuck.
        const std::uint64_t giveUp = forever ? clock.nowNs() + kFruitlessWaitLimitNs : deadline;
        for (;;) {
            if (isSet(Event))
                return TRUE;
            c.m.runEndOfCallWork();
            if (isSet(Event))
                return TRUE;
            std::uint64_t now = clock.nowNs();
            if (now >= giveUp) {
                if (forever)
                    waitNeverSatisfied(c, Event, kFruitlessWaitLimitNs);
                return FALSE;
            }
            c.m.idleWait(std::min<std::uint64_t>(giveUp - now, 200'000));
        }
    }
    for (;;) {
        if (isSet(Event))
            return TRUE;
        // Idle work first: it may be what sets the event.
        if (c.m.runEndOfCallWork())
            continue;
        if (isSet(Event))
            return TRUE;
        std::uint64_t before = clock.nowNs();
        auto next = clock.nextDue();
        if (next && (forever || *next <= deadline)) {
            // Only platform timers are work the platform itself completes;
            // device timers alone may run forever without setting anything.
            bool hopeful = clock.platformTimerPending();
            clock.fireNext(forever ? UINT64_MAX : deadline);
            std::uint64_t spent = clock.nowNs() - before;
            if (!hopeful && c.m.addFruitlessWait(spent) > kFruitlessWaitLimitNs)
                waitNeverSatisfied(c, Event, kFruitlessWaitLimitNs);
            continue;
        }
        if (forever)
            waitNeverSatisfied(c, Event, 0);
        bool hopeful = clock.platformTimerPending();
        clock.advance(deadline > before ? deadline - before : 0);
        c.m.interrupts().sample();
        if (isSet(Event))
            return TRUE;
        if (!hopeful && c.m.addFruitlessWait(deadline > before ? deadline - before : 0) > kFruitlessWaitLimitNs)
            waitNeverSatisfied(c, Event, kFruitlessWaitLimitNs);
        return FALSE;
    }
}

}  // extern "C"
