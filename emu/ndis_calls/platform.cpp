/*
 * Resolves handles to adapters and words the violations that the platform calls have in common. A
 * call makes a PlatformCall, gets its adapter from the handle, and passes it to the checks so that
 * a violation can be charged to it. The checks report and leave it to the call whether to go on;
 * checkHeader alone returns a verdict, which callers need before they read a structure. The
 * reverse direction, a driver handler that returns in a wrong state, is covered by a free function
 * that also takes back locks left held.
 */
#include "emu/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace emu {

// Ends the process because a violation is recorded in a machine, and there is none to take it.
void noMachine(const char* call) {
    std::fprintf(stderr, "emu: %s called while no emu::Machine exists\n", call);
    std::abort();
}

// Charged to no adapter. The call is recognised as a spin lock by its name alone, so a new lock
// call needs "SpinLock" in its name to get the remark.
void PlatformCall::forbiddenInShutdown(Machine& m, const char* name) {
    m.violation(Rule::ForbiddenInShutdown,
                std::string(name) +
                    (std::string_view(name).find("SpinLock") != std::string_view::npos ? " (a spin lock)" : "") +
                    " called from MiniportShutdownEx after a crash (NdisShutdownBugCheck); "
                    "only port access is allowed there");
}

// Equal bounds are worded as one level: 2 and 2 give "IRQL 2", while a minimum of 0 and a maximum
// of 2 give "IRQL 0 to 2".
void PlatformCall::irqlOutOfRange(Machine& m, const char* name, KIRQL irql, KIRQL maxIrql, KIRQL minIrql) {
    std::string allowed = minIrql == maxIrql ? "IRQL " + std::to_string(maxIrql)
                                             : "IRQL " + std::to_string(minIrql) + " to " + std::to_string(maxIrql);
    m.violation(Rule::IrqlPlatformCall,
                std::string(name) + " called at IRQL " + std::to_string(irql) + "; allowed: " + allowed);
}

// Returns null for an unknown handle after reporting it, so callers test the result without
// reporting again.
AdapterState* PlatformCall::adapter(NDIS_HANDLE handle) {
    AdapterState* a = m.adapterFromHandle(handle);
    if (!a)
        violation(Rule::InvalidHandle, std::string(name_) + " given an unknown miniport handle " +
                                           hex(reinterpret_cast<std::uintptr_t>(handle)));
    return a;
}

// Reports nothing, unlike adapter: a handle that names no adapter falls back to the adapter the
// thread is working for. That can be null too, so callers must cope with memory or pools that have
// no owner.
AdapterState* PlatformCall::owner(NDIS_HANDLE handle) {
    if (AdapterState* a = m.adapterFromHandle(handle))
        return a;
    return ts.adapter;
}

// Does not test whether a lock is held; that is for the caller to find out first.
void PlatformCall::locksHeld(const AdapterState* adapter) {
    violation(Rule::LockHeldAcrossNdisCall,
              std::string(name_) + " called with " + std::to_string(ts.held.size()) +
                  " spin lock(s) held; it can re-enter the driver",
              adapter);
}

void PlatformCall::checkDispatchFlag(bool flagSet, const char* flagName, const AdapterState* adapter) {
    // The flag is a promise: left clear it only makes NDIS look at the IRQL
    // itself, which a caller that does not know its IRQL relies on.
    if (!flagSet) {
        // Noted with the verifier and not raised as a violation, since a clear flag is permitted
        // at any IRQL.
        if (ts.irql == DISPATCH_LEVEL)
            m.verifier().noteDispatchFlagLeftClear();
        return;
    }
    if (ts.irql == DISPATCH_LEVEL)
        return;
    // The promise was false: the flag was set, say, at IRQL 0.
    violation(Rule::IrqlFlagMismatch,
              std::string(name_) + " passed " + flagName + " at IRQL " + std::to_string(ts.irql), adapter);
}

void PlatformCall::checkResourceClaim(AdapterState& adapter) {
    // Loaded once, so that the tests and the message agree even if the phase changes meanwhile.
    AdapterPhase phase = adapter.phase.load();
    // Merely bound, no handler of the adapter runs: the claim comes from a
    // test that drives the start-up steps itself, standing in for
    // MiniportInitializeEx, and sets attributes only where it needs them.
    if (phase == AdapterPhase::Bound)
        return;
    if (phase != AdapterPhase::Initializing) {
        violation(Rule::ResourceOutsideInitialize,
                  std::string(name_) + " while the adapter is " + phaseName(phase) +
                      "; hardware resources are claimed only in MiniportInitializeEx",
                  &adapter);
        return;
    }
    bool registered;
    {
        // Held for the one read; the result is copied out so that the violation is raised with the
        // mutex free.
        std::lock_guard lk(adapter.mutex);
        registered = adapter.registration.has_value();
    }
    if (!registered)
        violation(Rule::ResourceBeforeAttributes,
                  std::string(name_) + " before NdisMSetMiniportAttributes with the registration attributes",
                  &adapter);
}

// A missing structure and a wrong header are different rules. Callers pass null for a missing
// structure, and may read the rest of it only if this returns true.
bool PlatformCall::checkHeader(const NDIS_OBJECT_HEADER* header, UCHAR type, UCHAR minRevision, std::size_t minSize,
                               const char* what, const AdapterState* adapter) {
    if (!header) {
        violation(Rule::InvalidParameter, std::string(name_) + " given no " + what, adapter);
        return false;
    }
    // Revision and size are minimums, so a driver built for a later, longer structure passes; the
    // type has to be equal.
    if (header->Type == type && header->Revision >= minRevision && header->Size >= minSize)
        return true;
    violation(Rule::BadObjectHeader,
              std::string(what) + " header is Type " + hex(header->Type) + " Revision " +
                  std::to_string(header->Revision) + " Size " + std::to_string(header->Size) + "; expected Type " +
                  hex(type) + ", Revision >= " + std::to_string(minRevision) + ", Size >= " + std::to_string(minSize),
              adapter);
    return false;
}

// For failed releases: a result other than AlreadyReleased is reported as an unknown pointer. The
// two texts complete the sentence, as in "NdisFreeMdl of 0x1000, already freed".
void PlatformCall::releasedWrongly(ResourceTable::Release result, const void* key, const char* again,
                                   const char* unknown, const AdapterState* adapter) {
    const bool twice = result == ResourceTable::Release::AlreadyReleased;
    violation(twice ? Rule::DoubleFree : Rule::FreeUnknown,
              std::string(name_) + " of " + hex(reinterpret_cast<std::uintptr_t>(key)) + (twice ? again : unknown),
              adapter);
}

// A wrong IRQL is reported but not put back here, whereas extra locks are also released.
void handlerReturnedWrongly(Machine& m, ThreadState& ts, const AdapterState* adapter, const char* name, KIRQL at,
                            std::size_t heldBefore) {
    if (ts.irql != at)
        m.violation(Rule::IrqlHandlerReturn,
                    std::string(name) + " returned at IRQL " + std::to_string(ts.irql) + ", called at " +
                        std::to_string(at),
                    adapter);
    // Compared with the count before the call and not with zero, so that locks taken further out
    // are left alone: 1 held before and 3 after is a violation, 1 and 1 is not.
    if (ts.held.size() > heldBefore) {
        m.violation(Rule::LockHeldOnReturn, std::string(name) + " returned holding a spin lock", adapter);
        m.locks().forceRelease(ts, heldBefore);
    }
}

// Without leading zeros: 255 becomes 0xff. The longest result, 0x and 16 digits with the final
// null, takes 19 of the 24 bytes.
std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

}  // namespace emu
