// What every platform function does first: find the machine, note which call
// is running (for violation context) and check the call's allowed IRQL range.
#pragma once

#include <string>

#include "emu/adapter.h"
#include "emu/machine.h"
#include "emu/platform_state.h"
#include "emu/verifier.h"

namespace emu {

// Aborts with a message when no machine exists: a platform call outside a
// test's machine cannot do anything meaningful.
[[noreturn]] void noMachine(const char* call);
inline Machine& platformMachine(const char* call) {
    Machine* m = Machine::current();
    if (!m) [[unlikely]]
        noMachine(call);
    return *m;
}

class PlatformCall {
public:
    PlatformCall(const char* name, KIRQL maxIrql, KIRQL minIrql = PASSIVE_LEVEL);
    ~PlatformCall();
    PlatformCall(const PlatformCall&) = delete;
    PlatformCall& operator=(const PlatformCall&) = delete;

    Machine& m;
    ThreadState& ts;
    PlatformState& ps;

    void violation(Rule rule, std::string message, const AdapterState* adapter = nullptr) {
        m.violation(rule, std::move(message), adapter);
    }
    // The adapter behind a miniport handle; records InvalidHandle for an
    // unknown one.
    AdapterState* adapter(NDIS_HANDLE handle);
    // The adapter that owns resources obtained with this handle: a known
    // adapter handle, else the adapter whose handler is running, else none.
    AdapterState* owner(NDIS_HANDLE handle);
    // A call that can re-enter the driver must be made with no driver lock held.
    void requireNoLocks(const AdapterState* adapter) {
        if (!ts.held.empty()) [[unlikely]]
            locksHeld(adapter);
    }
    // A DISPATCH_LEVEL flag may be set only at DISPATCH_LEVEL; left clear there
    // it is counted, not recorded.
    void checkDispatchFlag(bool flagSet, const char* flagName, const AdapterState* adapter);
    // Hardware resources are claimed inside MiniportInitializeEx, after the
    // registration attributes; records which of the two a claim breaks.
    void checkResourceClaim(AdapterState& adapter);
    // Checks an object header; records BadObjectHeader and returns false when wrong.
    bool checkHeader(const NDIS_OBJECT_HEADER* header, UCHAR type, UCHAR minRevision, std::size_t minSize,
                     const char* what, const AdapterState* adapter);

    // Gives a resource back to the table. A second release records
    // DoubleFree and one of something never handed out FreeUnknown, as
    // "<call> of <key><again>" or "<call> of <key><unknown>"; returns true
    // only when the resource was live.
    bool release(ResourceKind kind, const void* key, const char* again, const char* unknown,
                 const AdapterState* adapter = nullptr, Resource* released = nullptr) {
        const auto result = m.resources().release(kind, key, released);
        if (result == ResourceTable::Release::Released) [[likely]]
            return true;
        releasedWrongly(result, key, again, unknown, adapter);
        return false;
    }

    const char* name() const { return name_; }
    // The handler or platform call this call was made from (null: a test).
    const char* caller() const { return previous_; }

private:
    // What the checks found wrong: kept out of line, off the path of the
    // calls that are right. The entry's two are told what they need rather
    // than given the call itself, which then never has to be in memory: in
    // a call that hands it nowhere else it lives in registers.
    [[gnu::cold]] static void forbiddenInShutdown(Machine& m, const char* name);
    [[gnu::cold]] static void irqlOutOfRange(Machine& m, const char* name, KIRQL irql, KIRQL maxIrql, KIRQL minIrql);
    void locksHeld(const AdapterState* adapter);
    void releasedWrongly(ResourceTable::Release result, const void* key, const char* again, const char* unknown,
                         const AdapterState* adapter);

    const char* name_;
    const char* previous_;
};

// Every platform call passes here, a dozen times per frame: the checks that
// pass cost a few compares.
inline PlatformCall::PlatformCall(const char* name, KIRQL maxIrql, KIRQL minIrql)
    : m(platformMachine(name)), ts(m.thread()), ps(m.platform()), name_(name), previous_(ts.call) {
    ts.call = name;
    // After a crash the shutdown handler may only touch its device: what
    // works at any IRQL (port access, stalls, barriers). That rule names the
    // fault better than the IRQL it happens to break.
    if (ts.shutdown == ShutdownKind::BugCheck && maxIrql < HIGH_LEVEL) [[unlikely]] {
        forbiddenInShutdown(m, name);
        return;
    }
    if (ts.irql > maxIrql || ts.irql < minIrql) [[unlikely]]
        irqlOutOfRange(m, name, ts.irql, maxIrql, minIrql);
    m.runCallHook(name);
}

inline PlatformCall::~PlatformCall() {
    ts.call = previous_;
}

// Whether a call allowed only at `irql` may pass without PlatformCall's
// entry: the thread is at that IRQL, not in a crash's shutdown handler, and
// no test hooks platform calls. A path that then records nothing need not
// name itself; anything it could record goes through PlatformCall.
inline bool plainEntryAt(const Machine& m, const ThreadState& ts, KIRQL irql) {
    return ts.irql == irql && ts.shutdown != ShutdownKind::BugCheck && !m.callHooksSet();
}

// Records what a handler left wrong on its return (its IRQL changed, a lock
// it took still held) and releases those locks, so the run goes on.
[[gnu::cold]] void handlerReturnedWrongly(Machine& m, ThreadState& ts, const AdapterState* adapter, const char* name,
                                          KIRQL at, std::size_t heldBefore);

// Runs a miniport handler the way NDIS would: at the given IRQL, with the
// adapter noted for context, checking that it returns at that IRQL and
// without a lock it took.
template <class Fn>
auto callHandler(Machine& m, AdapterState* adapter, const char* name, KIRQL at, Fn&& fn) {
    ThreadState& ts = m.thread();
    KIRQL old = ts.irql;
    AdapterState* oldAdapter = ts.adapter;
    const char* oldCall = ts.call;
    std::size_t heldBefore = ts.held.size();
    if (at > old)
        ts.irql = at;
    ts.adapter = adapter;
    ts.call = name;
    struct Restore {
        Machine& m;
        ThreadState& ts;
        AdapterState* adapter;
        const char* name;
        KIRQL at, old;
        AdapterState* oldAdapter;
        const char* oldCall;
        std::size_t heldBefore;
        ~Restore() {
            if (ts.irql != at || ts.held.size() > heldBefore) [[unlikely]]
                handlerReturnedWrongly(m, ts, adapter, name, at, heldBefore);
            ts.call = oldCall;
            ts.adapter = oldAdapter;
            ts.irql = at;
            if (old < at)
                m.lowerIrql(old);
            else
                ts.irql = old;
        }
    } restore{m, ts, adapter, name, ts.irql, old, oldAdapter, oldCall, heldBefore};
    return fn();
}

std::string hex(std::uint64_t v);

}  // namespace emu
