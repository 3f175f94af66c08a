// emu::Machine — one emulated computer per test.
//
// It owns the physical memory map, the PCI bus with its devices, the
// processors' state (IRQL per thread), the virtual clock, the configuration
// store, fault injection and the verifier. The
// platform functions (the ddk/ API, extern "C") find it through one
// process-wide pointer that the constructor sets and the destructor clears:
// at most one Machine exists at a time.
//
// Deterministic mode: everything runs on the threads that call in. An
// asserted interrupt line is serviced at once when the current IRQL is below
// DEVICE_LEVEL; a queued DPC runs when that thread's IRQL drops below
// DISPATCH_LEVEL or at the end of the current host call. A host call is one
// call of the stack side (or a test) into the driver; at its end the machine
// runs queued DPCs, asynchronous completions, deferred scatter/gather
// deliveries and the stack side's at-once receive returns, until none is left.
//
// Threaded mode (startThreaded): a chosen number of processors, each with a
// host thread of its own (see emu/processors.h), and a clock that follows
// real time with its timers on a timer thread. A host call takes a processor
// for its length; the interrupts routed to a processor and its DPCs run on
// whichever thread holds it, at the same points as in deterministic mode.
// The verifier's rules are the same on every thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "ddk/ndis.h"
#include "emu/clock.h"
#include "emu/cpu.h"
#include "emu/device.h"
#include "emu/dma_order.h"
#include "emu/faults.h"
#include "emu/physmem.h"
#include "emu/resources.h"
#include "emu/rundown.h"
#include "emu/verifier.h"

namespace emu {

struct AdapterState;
struct PlatformState;
class Interrupts;
class PciBus;
class Processors;
class StackSide;

// How NdisMAllocateSharedMemoryAsync completes.
struct AsyncPolicy {
    enum class Kind {
        EndOfHostCall,  // at the end of the host call that asked (default)
        AfterDelay,     // once the virtual clock has moved delayNs past the request
        OnDemand,       // when a test calls completePendingAsync()
        FailWithNull,   // at the end of the host call, with no memory (VirtualAddress NULL)
    };
    Kind kind = Kind::EndOfHostCall;
    std::uint64_t delayNs = 0;
    // MiniportAllocateSharedMemoryComplete runs at PASSIVE_LEVEL or
    // DISPATCH_LEVEL, as NDIS chooses; the handler must cope with either.
    KIRQL irql = DISPATCH_LEVEL;

    static AsyncPolicy endOfHostCall() { return {}; }
    static AsyncPolicy afterDelay(std::uint64_t ns) { return {Kind::AfterDelay, ns}; }
    static AsyncPolicy onDemand() { return {Kind::OnDemand, 0}; }
    static AsyncPolicy failWithNull() { return {Kind::FailWithNull, 0}; }
    // The same policy, completing at `level`.
    AsyncPolicy at(KIRQL level) const {
        AsyncPolicy p = *this;
        p.irql = level;
        return p;
    }
};

// When NdisMAllocateNetBufferSGList calls MiniportProcessSGList.
enum class SgDelivery {
    Immediate,      // before it returns (default)
    EndOfHostCall,  // after it returned, at the end of the host call
    OnDemand,       // when a test calls deliverDeferredSgLists()
};

inline constexpr ULONG kDefaultPoolTag = 0x38656247;  // "Gbe8" in memory order

// Whether each processor's thread of the threaded machine also looks once a
// millisecond when nothing wakes it. Never is for tests that show no
// wake-up is lost: without the tick, work whose wake-up went astray would
// stay undone.
enum class IdleLooks { EveryMillisecond, Never };

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform functions use, or null.
    static Machine* current() { return current_.load(std::memory_order_acquire); }

    Verifier& verifier() { return verifier_; }
    Faults& faults() { return faults_; }
    VirtualClock& clock() { return clock_; }
    PhysicalMemory& physicalMemory() { return physmem_; }
    ResourceTable& resources() { return resources_; }

    // ---- Time and pending work (each is a host call) ----------------------------------------
    void advance(std::uint64_t ns);
    void advanceMs(std::uint64_t ms) { advance(ms * 1000000ull); }
    std::uint64_t nowNs() const { return clock_.nowNs(); }
    // Samples the interrupt lines and runs everything that is due.
    void runPending();
    // What the end of a host call does, for a test that called driver
    // routines directly without a HostCall scope.
    void endHostCall() { runEndOfCallWork(); }

    // ---- Settings ---------------------------------------------------------------------------
    void setExpectedPoolTag(ULONG tag) { expectedTag_ = tag; }
    ULONG expectedPoolTag() const { return expectedTag_; }
    void setPhysPlacement(PhysPlacement placement) { physmem_.setPlacement(placement); }
    // Where in its first page every later shared-memory block starts (VA and
    // PA alike); 0 gives page-aligned blocks.
    void setSharedMemoryPageOffset(std::uint32_t offset) { sharedOffset_ = offset % kPageSize; }
    std::uint32_t sharedMemoryPageOffset() const { return sharedOffset_; }

    void setAsyncPolicy(AsyncPolicy policy);
    AsyncPolicy asyncPolicy() const;
    std::size_t pendingAsyncAllocations() const;
    // Completes up to max outstanding asynchronous allocations (a host call).
    std::size_t completePendingAsync(std::size_t max = SIZE_MAX);

    void setSgDelivery(SgDelivery delivery);
    SgDelivery sgDelivery() const;
    std::size_t deferredSgLists() const;
    std::size_t deliverDeferredSgLists(std::size_t max = SIZE_MAX);  // a host call

    // DPCs stay queued while held; releaseDpcs runs them (a host call).
    void holdDpcs(bool hold = true);
    void releaseDpcs();
    bool dpcsHeld() const;
    std::size_t queuedDpcs() const;
    std::uint64_t interruptsDelivered() const;
    std::uint64_t dpcsRun() const;

    std::uint64_t hostCallIndex() const { return hostCalls_.load(); }

    // ---- The threaded machine ---------------------------------------------------------------
    // Starts `processors` processors and real time; call it from a thread
    // that is in no host call, with nothing of the machine's running on
    // other threads. stopThreaded joins them and returns to virtual time
    // (where real time left it); the destructor does it too, but devices and
    // bindings a processor could still reach must not die before it, so a
    // test stops it first (ThreadedRun does).
    void startThreaded(unsigned processors, IdleLooks idle = IdleLooks::EveryMillisecond);
    void stopThreaded();
    bool threaded() const { return processors_.load() != nullptr; }
    // The calling thread's later host calls run on this processor.
    void pinToProcessor(unsigned processor);
    // For the platform: a rising line wants its processor to look; released
    // DPCs want them all to.
    void wakeProcessor(unsigned processor);
    void wakeProcessors();
    // Threads yielded in a wait look again (an event was set).
    void wakeWaiters();
    // How often something found `processor` with nothing due and asked it
    // to look (0 on the deterministic machine).
    std::uint64_t processorWakes(unsigned processor) const;
    // What a processor's own thread does when it looks: one host call that
    // samples its interrupts, runs its DPCs and the end-of-call work.
    void runProcessorWork();
    // For a thread in no host call that makes work on the threaded machine
    // and then does it itself (a bridge's reader around its send), each
    // hand-off to another thread being a wake-up: between beginCarrying and
    // endCarrying the timers it arms and the lines it raises only mark the
    // work; carryWork fires the timers due within soonNs (spinning to their
    // time) and takes each processor that is due and free for one look,
    // until none is left or budgetNs have passed; endCarrying hands what is
    // left to the timer thread and the processors' own threads. CarriedWork
    // is the scope. `enough`, when given, is asked after each round of looks:
    // true ends the carrying there (the carrier has what it waited for, say a
    // frame to hand on, and leaves the rest to the others).
    void beginCarrying();
    void carryWork(std::uint64_t soonNs, std::uint64_t budgetNs, const std::function<bool()>& enough = {});
    void endCarrying();
    // A wait at PASSIVE_LEVEL on the threaded machine: gives the processor
    // up for at most `ns`, then takes it back.
    void idleWait(std::uint64_t ns);

    // ---- Memory barriers ----------------------------------------------------------------------
    // KeMemoryBarrier calls so far, and a hook run at each (outside the
    // machine's lock), so a test can look at what the device could see at
    // that instant, e.g. which descriptors already carry OWN.
    std::uint64_t barriers() const { return barriers_.load(); }
    void setBarrierHook(std::function<void()> hook);
    // Counts a barrier and runs the hook if one is set; a few per frame, so
    // the count and the look for a hook are inline and the hook's run is not.
    void noteBarrier() {
        countBarrier();
        if (anyBarrierHook_.load(std::memory_order_acquire)) [[unlikely]]
            runBarrierHook();
    }
    void countBarrier() { barriers_.fetch_add(1, std::memory_order_relaxed); }
    // A barrier or call hook is set: a barrier then enters as any platform call does.
    bool barriersWatched() const {
        return anyBarrierHook_.load(std::memory_order_relaxed) || anyCallHook_.load(std::memory_order_relaxed);
    }
    // What a barrier orders against every device's DMA (emu/dma_order.h).
    DmaOrder& barrierOrder() { return barrierOrder_; }

    // ---- Hooks inside platform calls --------------------------------------------------------
    // Runs `hook` on the calling thread each time the driver enters the
    // platform call `name`, once its IRQL was checked and before it does
    // anything, outside every lock of the machine: there a test does what
    // another processor would do while the driver is inside that call (a
    // send while a scatter/gather list is being given back, a cancel while a
    // lock is dropped around an indication). A hook does not run again
    // inside itself. An empty hook removes it.
    void setCallHook(std::string name, std::function<void()> hook);
    void runCallHook(const char* name) {
        if (callHooksSet()) [[unlikely]]
            runSetCallHook(name);
    }
    bool callHooksSet() const { return anyCallHook_.load(std::memory_order_relaxed); }

    // ---- Platform side (used by the platform functions and the stack side) -----------------
    // Asked by every platform call: a thread that has met this machine
    // finds its state in a plain thread-local pointer.
    ThreadState& thread() {
        if (ThreadState* ts = enteredThread()) [[likely]]
            return *ts;
        return enterThread();
    }
    // The calling thread's state if it has met this machine before, else
    // null: for a path that must make no call and leaves a first meeting to
    // its slower twin.
    ThreadState* enteredThread() const {
        if (t_thread.serial != serial_)
            return nullptr;
        // Set together with the serial, which no machine has as 0: never
        // null here, and a caller's own look for null goes.
        if (!t_thread.state)
            __builtin_unreachable();
        return t_thread.state;
    }
    KIRQL irql() { return thread().irql; }
    // Sets the IRQL, returning the old one; a drop samples interrupt lines
    // and runs due DPCs.
    KIRQL raiseIrql(KIRQL to);
    void lowerIrql(KIRQL to);

    void violation(Rule rule, std::string message, const AdapterState* adapter = nullptr);
    std::string context(const AdapterState* adapter);

    PciBus& bus() { return *bus_; }
    Interrupts& interrupts() { return *interrupts_; }
    PlatformState& platform() { return *platform_; }
    LockTracker& locks() { return locks_; }

    AdapterState& createAdapter(Device& device, StackSide* stack);
    // detach: unplug the device (calling Device::detach); otherwise the slot
    // stays, for a device that may already be gone.
    void destroyAdapter(AdapterState& adapter, bool detach);
    AdapterState* adapterFromHandle(NDIS_HANDLE handle) const;
    std::vector<AdapterState*> adapters() const;

    // Work the end of a host call (and an idle wait) performs; each worker
    // returns true when it did something.
    using WorkerId = std::uint64_t;
    WorkerId addWorker(std::function<bool()> worker);
    void removeWorker(WorkerId id);
    // Runs the end-of-call work until none is left; true if anything ran.
    // Work that never runs out (a million rounds) records runaway-work and
    // aborts the run: nothing a test could still check would be meaningful.
    bool runEndOfCallWork();
    // Checks run when the verifier's teardown check runs (before the leak
    // scan), for state only the stack side can judge.
    WorkerId addTeardownCheck(std::function<void()> check);
    void removeTeardownCheck(WorkerId id);
    // Waits, as the stack side does for a driver's asynchronous completion:
    // runs the end-of-call work and fires timers (device timers too: a
    // completion may follow device time, an interrupt and its DPC) until done
    // returns true or limitNs of virtual time passed; returns done().
    bool waitFor(const std::function<bool()>& done, std::uint64_t limitNs = kStackWaitLimitNs);
    static constexpr std::uint64_t kStackWaitLimitNs = 60ull * 1000000000ull;
    // True while work exists that the machine completes on its own (queued
    // DPCs, ready completions, platform timers).
    bool automaticWorkPending();

    void beginHostCall();
    void finishHostCall();

    // Virtual time spent in waits that nothing could satisfy within the
    // current outermost host call; an event being set starts the count again.
    void noteEventSet() {
        fruitlessWaitNs_ = 0;
        wakeWaiters();
    }
    std::uint64_t addFruitlessWait(std::uint64_t ns) { return fruitlessWaitNs_ += ns; }

    // The driver gives back host memory [va, va+len) (pool, a lookaside
    // entry, an I/O-space window, shared memory): mappings over it and locks
    // in it end, each still live one a violation named after `call`.
    void hostMemoryReleased(const void* va, std::size_t len, const char* call);

    // Checks the resources an adapter still holds (after halt or a failed
    // initialisation) and records a ResourceLeak for each.
    void checkAdapterReleased(AdapterState& adapter, const char* when);

private:
    ThreadState& enterThread();  // the calling thread's first platform call on this machine
    void teardownScan();
    [[noreturn]] void runawayWork();
    bool leakReported(const Resource& r);  // true if reported before; marks it reported

    static inline std::atomic<Machine*> current_{nullptr};
    struct ThreadCache {
        std::uint64_t serial;  // the machine the state was last set up for
        ThreadState* state;
    };
    static inline constinit thread_local ThreadCache t_thread{};

    std::uint64_t serial_;
    // Asked by every platform call beside the serial: in its cache line.
    std::atomic<bool> anyCallHook_{false};
    std::atomic<bool> anyBarrierHook_{false};  // barrierHook_ is set: barriers look under the lock
    Verifier verifier_;
    Faults faults_;
    VirtualClock clock_;
    PhysicalMemory physmem_;
    ResourceTable resources_;
    LockTracker locks_{*this};
    std::unique_ptr<PciBus> bus_;
    std::unique_ptr<Interrupts> interrupts_;
    std::unique_ptr<PlatformState> platform_;
    std::unique_ptr<Processors> cpus_;
    std::atomic<Processors*> processors_{nullptr};

    std::atomic<ULONG> expectedTag_{kDefaultPoolTag};
    std::atomic<std::uint32_t> sharedOffset_{0};
    std::atomic<std::uint64_t> hostCalls_{0};
    std::atomic<std::uint64_t> fruitlessWaitNs_{0};
    std::atomic<std::uint64_t> barriers_{0};
    DmaOrder barrierOrder_;
    std::shared_ptr<const std::function<void()>> barrierHook_;  // under mutex_
    [[gnu::noinline]] void runBarrierHook();
    std::atomic<bool> sgAtEndOfCall_{false};  // the scatter/gather delivery is SgDelivery::EndOfHostCall
    void runSetCallHook(const char* name);
    std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>> callHooks_;  // under mutex_

    mutable std::mutex mutex_;  // adapters, workers
    std::vector<std::unique_ptr<AdapterState>> adapters_;
    // The first adapters' records, for a handle to be checked without the
    // lock on every indication and completion (records stay until the
    // machine goes, so one found here may be read).
    std::array<std::atomic<AdapterState*>, 8> firstAdapters_{};
    std::atomic<std::size_t> adaptersMade_{0};
    unsigned nextAdapterIndex_ = 0;
    struct Worker {
        WorkerId id;
        std::function<bool()> fn;
        Rundown rundown;  // removeWorker waits for runs on other processors
        bool machines = false;  // the machine's own: never removed, so run without the rundown
    };
    void addMachineWorker(std::function<bool()> worker);
    WorkerId enlist(std::function<bool()> worker, bool machines);
    // The end of every host call walks the workers, on every processor: it
    // reads a list that is never changed once published, with no lock and
    // no count taken. A change publishes a new list; the old lists and the
    // removed workers stay until the machine goes, as a thread may still be
    // walking them (a removed worker's rundown, closed, keeps it from running).
    using WorkerList = std::vector<Worker*>;
    void publishWorkers();  // caller holds mutex_
    std::vector<std::unique_ptr<Worker>> workers_;        // live, under mutex_
    std::vector<std::unique_ptr<Worker>> retiredWorkers_;  // under mutex_
    std::vector<std::unique_ptr<const WorkerList>> workerLists_;  // every list published, under mutex_
    std::atomic<const WorkerList*> workerList_{nullptr};
    std::vector<std::pair<WorkerId, std::function<void()>>> teardownChecks_;
    WorkerId nextWorker_ = 1;
    std::set<std::tuple<ResourceKind, const void*, std::uint64_t>> reportedLeaks_;
};

// One host call: the stack side wraps every call into the driver in one, and
// a test that calls driver routines directly can do the same. When the
// outermost scope ends the machine runs the end-of-call work.
class HostCall {
public:
    explicit HostCall(Machine& machine) : machine_(machine) { machine_.beginHostCall(); }
    ~HostCall() { machine_.finishHostCall(); }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

private:
    Machine& machine_;
};

// Work a thread carries itself for the length of a scope (Machine::carryWork).
class CarriedWork {
public:
    explicit CarriedWork(Machine& machine) : machine_(machine) { machine_.beginCarrying(); }
    ~CarriedWork() { machine_.endCarrying(); }
    CarriedWork(const CarriedWork&) = delete;
    CarriedWork& operator=(const CarriedWork&) = delete;
    void carry(std::uint64_t soonNs, std::uint64_t budgetNs, const std::function<bool()>& enough = {}) {
        machine_.carryWork(soonNs, budgetNs, enough);
    }

private:
    Machine& machine_;
};

// The threaded machine for the length of a scope. Declare it after the
// devices and bindings, so that the processors stop before those go.
class ThreadedRun {
public:
    ThreadedRun(Machine& machine, unsigned processors, IdleLooks idle = IdleLooks::EveryMillisecond)
        : machine_(machine) {
        machine_.startThreaded(processors, idle);
    }
    ~ThreadedRun() { machine_.stopThreaded(); }
    ThreadedRun(const ThreadedRun&) = delete;
    ThreadedRun& operator=(const ThreadedRun&) = delete;

private:
    Machine& machine_;
};

}  // namespace emu
