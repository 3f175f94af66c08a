#include "emu/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "emu/adapter.h"
#include "emu/interrupts.h"
#include "emu/pci.h"
#include "emu/platform_state.h"
#include "emu/processors.h"

namespace emu {

namespace {
std::atomic<std::uint64_t> g_serial{0};
// A run whose end-of-call work never settles is a driver and device feeding
// each other without time passing; stop it rather than spin.
constexpr int kMaxEndOfCallRounds = 1000000;
// On the threaded machine other processors keep making work as fast as one
// does it; a processor looks again when woken instead of running on.
constexpr int kThreadedEndOfCallRounds = 64;
// How long a yielded wait sleeps before it looks again, at most.
constexpr std::uint64_t kIdleWaitNs = 200'000;
}  // namespace

const char* phaseName(AdapterPhase phase) {
    switch (phase) {
    case AdapterPhase::Bound:
        return "bound";
    case AdapterPhase::Initializing:
        return "initializing";
    case AdapterPhase::Paused:
        return "paused";
    case AdapterPhase::Running:
        return "running";
    case AdapterPhase::Pausing:
        return "pausing";
    case AdapterPhase::Halting:
        return "halting";
    case AdapterPhase::Halted:
        return "halted";
    }
    return "?";
}

Machine::Machine()
    : serial_(++g_serial),
      bus_(std::make_unique<PciBus>(*this)),
      interrupts_(std::make_unique<Interrupts>(*this)),
      platform_(std::make_unique<PlatformState>()) {
    Machine* expected = nullptr;
    if (!current_.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "emu: a second emu::Machine was created while one exists\n");
        std::abort();
    }
    // After a timer: the deterministic machine samples on the thread that
    // moved the clock. On the threaded one a device's timer wakes nothing
    // (a line it raised woke the processor it is routed to), nor does the
    // stack side's hang timer (its check waits for an idle look); a
    // platform timer leaves end-of-call work that any processor may do, and
    // waits that may be over.
    clock_.setAfterCallback([this](bool platform) {
        if (Processors* p = processors_.load()) {
            if (platform) {
                p->wake(0);
                p->wakeWaiters();
            }
        } else {
            interrupts_->sample();
        }
    });
    verifier_.setTeardownScan([this] { teardownScan(); });
    // The platform's own end-of-call work; the stack side adds its returns.
    addMachineWorker([this] { return completeAsyncRequests(*this, SIZE_MAX, false) > 0; });
    // Lists wait for the end of a call only when deliveries are set to: the
    // look for one is then not a lock taken at every end of every call.
    addMachineWorker([this] {
        return sgAtEndOfCall_.load(std::memory_order_relaxed) && deliverDeferredSg(*this, SIZE_MAX, false) > 0;
    });
}

Machine::~Machine() {
    stopThreaded();
    // Devices are not detached here: by now they may already be gone (a
    // test's devices usually die before its machine). A test that keeps a
    // device beyond the machine unplugs it first.
    clock_.setAfterCallback({});
    verifier_.setTeardownScan({});
    current_.store(nullptr);
}

ThreadState& Machine::enterThread() {
    thread_local ThreadState tls;
    if (tls.machineSerial != serial_) {
        tls = ThreadState{};
        tls.machineSerial = serial_;
        locks_.enrol(tls);
    }
    t_thread = ThreadCache{serial_, &tls};
    return tls;
}

KIRQL Machine::raiseIrql(KIRQL to) {
    ThreadState& ts = thread();
    KIRQL old = ts.irql;
    ts.irql = to;
    if (to < old)
        lowerIrql(to);
    return old;
}

void Machine::lowerIrql(KIRQL to) {
    ThreadState& ts = thread();
    ts.irql = to;
    if (to < DEVICE_LEVEL)
        interrupts_->sample();
}

std::string Machine::context(const AdapterState* adapter) {
    ThreadState& ts = thread();
    std::ostringstream s;
    const char* sep = "";
    if (ts.call) {
        s << "in " << ts.call;
        sep = ", ";
    }
    const AdapterState* a = adapter ? adapter : ts.adapter;
    if (a) {
        s << sep << "adapter " << a->index << " (" << phaseName(a->phase.load()) << ")";
        sep = ", ";
    }
    s << sep << "IRQL " << int(ts.irql) << ", host call " << hostCalls_.load();
    return s.str();
}

void Machine::violation(Rule rule, std::string message, const AdapterState* adapter) {
    verifier_.record(rule, std::move(message), context(adapter));
}

// ---- Host calls and end-of-call work --------------------------------------------------------

void Machine::beginHostCall() {
    ThreadState& ts = thread();
    if (ts.hostCallDepth == 0 && ts.processor < 0) {
        if (Processors* p = processors_.load()) {
            p->enter(ts);
            ts.tookProcessor = true;
        }
    }
    if (ts.hostCallDepth++ == 0) {
        ++hostCalls_;
        // Waiting that nothing could end is judged per host call: a driver
        // sleeping in timed waits across many calls is not stuck.
        fruitlessWaitNs_ = 0;
        interrupts_->sample();
    }
}

void Machine::finishHostCall() {
    ThreadState& ts = thread();
    if (ts.hostCallDepth == 1) {
        // The last look of the call: what woke the processor so far is
        // done here, so its thread is stirred only for what comes after.
        if (Processors* p = processors_.load(); p && ts.processor >= 0 && ts.irql == PASSIVE_LEVEL)
            p->clearDue(unsigned(ts.processor));
        runEndOfCallWork();
    }
    if (--ts.hostCallDepth == 0 && ts.tookProcessor) {
        ts.tookProcessor = false;
        if (Processors* p = processors_.load())
            p->leave(ts);
        else
            ts.processor = -1;
    }
}

// ---- The threaded machine -------------------------------------------------------------------

void Machine::startThreaded(unsigned processors, IdleLooks idle) {
    if (threaded())
        return;
    if (processors == 0)
        processors = 1;
    interrupts_->setProcessors(processors);
    cpus_ = std::make_unique<Processors>(*this, processors, idle == IdleLooks::EveryMillisecond);
    processors_.store(cpus_.get());
    cpus_->start();
    clock_.startRealTime();
}

void Machine::stopThreaded() {
    if (!threaded())
        return;
    // Each processor finishes what it is doing, in real time (a wait in it
    // may need a device timer); then the timer thread stops, and only then
    // do the processors go, since it may still wake them.
    cpus_->stop();
    clock_.stopRealTime();
    processors_.store(nullptr);
    cpus_.reset();
    interrupts_->setProcessors(0);
    ThreadState& ts = thread();
    ts.processor = -1;
    ts.tookProcessor = false;
    // What the processors left due runs here, deterministically.
    runPending();
}

void Machine::pinToProcessor(unsigned processor) {
    if (Processors* p = processors_.load())
        p->pin(thread(), processor);
}

void Machine::wakeProcessor(unsigned processor) {
    if (Processors* p = processors_.load())
        p->wake(processor);
}

void Machine::wakeProcessors() {
    if (Processors* p = processors_.load())
        p->wakeAll();
}

void Machine::wakeWaiters() {
    if (Processors* p = processors_.load())
        p->wakeWaiters();
}

std::uint64_t Machine::processorWakes(unsigned processor) const {
    Processors* p = processors_.load();
    return p ? p->wakes(processor) : 0;
}

void Machine::runProcessorWork() {
    HostCall call(*this);
}

void Machine::beginCarrying() {
    ThreadState& ts = thread();
    if (!threaded() || ts.hostCallDepth > 0 || ts.processor >= 0)
        return;
    ts.carrying = true;
    clock_.carryTimers(true);
}

void Machine::carryWork(std::uint64_t soonNs, std::uint64_t budgetNs, const std::function<bool()>& enough) {
    Processors* p = processors_.load();
    ThreadState& ts = thread();
    if (!p || !ts.carrying)
        return;
    const std::uint64_t until = clock_.nowNs() + budgetNs;
    for (;;) {
        bool did = p->lookWhereDue(ts);
        // What the carrier waits for comes from a look (a DPC), never from a timer alone.
        if (enough && enough())
            return;
        did |= clock_.fireSoon(soonNs);
        if (!did || clock_.nowNs() >= until)
            return;
    }
}

void Machine::endCarrying() {
    ThreadState& ts = thread();
    if (!ts.carrying)
        return;
    // What is left goes to the threads that would have done it all.
    ts.carrying = false;
    clock_.carryTimers(false);
    clock_.handOver();
    if (Processors* p = processors_.load())
        p->handOver();
}

void Machine::idleWait(std::uint64_t ns) {
    ThreadState& ts = thread();
    Processors* p = processors_.load();
    if (!p) {
        clock_.advance(ns);
        return;
    }
    // A thread at DISPATCH_LEVEL or holding a spin lock keeps its processor,
    // as a real one would spin on it.
    if (ts.irql == PASSIVE_LEVEL && ts.held.empty())
        p->yieldFor(ts, std::chrono::nanoseconds(ns));
    else
        clock_.advance(ns);
}

Machine::WorkerId Machine::addWorker(std::function<bool()> worker) {
    return enlist(std::move(worker), false);
}

void Machine::addMachineWorker(std::function<bool()> worker) {
    enlist(std::move(worker), true);
}

Machine::WorkerId Machine::enlist(std::function<bool()> worker, bool machines) {
    std::lock_guard lk(mutex_);
    WorkerId id = nextWorker_++;
    auto w = std::make_unique<Worker>();
    w->id = id;
    w->fn = std::move(worker);
    w->machines = machines;
    workers_.push_back(std::move(w));
    publishWorkers();
    return id;
}

void Machine::removeWorker(WorkerId id) {
    Worker* gone;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(workers_.begin(), workers_.end(), [id](const auto& w) { return w->id == id; });
        if (it == workers_.end())
            return;
        gone = it->get();
        retiredWorkers_.push_back(std::move(*it));
        workers_.erase(it);
        publishWorkers();
    }
    // A run of it on another processor ends first: its owner goes next.
    ThreadState& ts = thread();
    gone->rundown.close(ts);
    // What it holds goes with its owner, unless it is running further up
    // this thread's stack (a worker that removes itself): then with the machine.
    if (std::find(ts.inside.begin(), ts.inside.end(), &gone->rundown) == ts.inside.end())
        gone->fn = nullptr;
}

void Machine::publishWorkers() {
    auto list = std::make_unique<WorkerList>();
    list->reserve(workers_.size());
    for (const auto& w : workers_)
        list->push_back(w.get());
    workerList_.store(list.get(), std::memory_order_release);
    workerLists_.push_back(std::move(list));
}

Machine::WorkerId Machine::addTeardownCheck(std::function<void()> check) {
    std::lock_guard lk(mutex_);
    WorkerId id = nextWorker_++;
    teardownChecks_.emplace_back(id, std::move(check));
    return id;
}

void Machine::removeTeardownCheck(WorkerId id) {
    std::lock_guard lk(mutex_);
    std::erase_if(teardownChecks_, [id](const auto& w) { return w.first == id; });
}

bool Machine::runEndOfCallWork() {
    ThreadState& ts = thread();
    bool any = false;
    // Work done here counts as part of a host call even when a test calls
    // it directly, so nested scopes do not run it again.
    ++ts.hostCallDepth;
    for (int round = 0;; ++round) {
        if (Processors* p = processors_.load(); p && round == kThreadedEndOfCallRounds) {
            if (ts.processor >= 0)
                p->wake(unsigned(ts.processor));
            break;
        }
        if (round == kMaxEndOfCallRounds)
            runawayWork();
        // Samples the lines and drains the DPCs (what a drain left is held).
        bool did = interrupts_->sample();
        for (Worker* w : *workerList_.load(std::memory_order_acquire)) {
            if (w->machines) {
                did |= w->fn();
                continue;
            }
            RundownUse use(w->rundown, ts);
            if (use)
                did |= w->fn();
        }
        if (!did)
            break;
        any = true;
    }
    --ts.hostCallDepth;
    return any;
}

void Machine::runawayWork() {
    violation(Rule::RunawayWork, "the end-of-call work still found something to do after " +
                                     std::to_string(kMaxEndOfCallRounds) +
                                     " rounds without virtual time passing (DPCs, completions or returns that "
                                     "keep making more work)");
    std::fprintf(stderr, "emu: runaway work; ending the run\n%s", verifier_.report().c_str());
    std::fflush(stderr);
    std::abort();
}

bool Machine::waitFor(const std::function<bool()>& done, std::uint64_t limitNs) {
    HostCall call(*this);
    const std::uint64_t until = clock_.nowNs() + limitNs;
    if (threaded()) {
        // The processors and the timer thread do the work; this thread does
        // its own processor's share and otherwise leaves it to them.
        for (;;) {
            runEndOfCallWork();
            if (done())
                return true;
            std::uint64_t now = clock_.nowNs();
            if (now >= until)
                return done();
            idleWait(std::min(kIdleWaitNs, until - now));
        }
    }
    for (;;) {
        runEndOfCallWork();
        if (done())
            return true;
        if (!clock_.fireNext(until))
            return done();
        interrupts_->sample();
    }
}

bool Machine::automaticWorkPending() {
    if (!interrupts_->held() && interrupts_->queued() > 0)
        return true;
    return clock_.platformTimerPending();
}

void Machine::advance(std::uint64_t ns) {
    if (threaded()) {
        // Time passes by itself; the processors do what falls due.
        clock_.advance(ns);
        return;
    }
    HostCall call(*this);
    clock_.advance(ns);
    interrupts_->sample();
}

void Machine::runPending() {
    HostCall call(*this);
}

// ---- Interrupts and DPCs --------------------------------------------------------------------

void Machine::holdDpcs(bool hold) {
    interrupts_->hold(hold);
}

void Machine::releaseDpcs() {
    HostCall call(*this);
    interrupts_->hold(false);
    interrupts_->drainDpcs();
    wakeProcessors();
}

bool Machine::dpcsHeld() const {
    return interrupts_->held();
}
std::size_t Machine::queuedDpcs() const {
    return interrupts_->queued();
}
std::uint64_t Machine::interruptsDelivered() const {
    return interrupts_->delivered();
}
std::uint64_t Machine::dpcsRun() const {
    return interrupts_->dpcsRun();
}

// ---- Adapters -------------------------------------------------------------------------------

AdapterState& Machine::createAdapter(Device& device, StackSide* stack) {
    PciSlot& slot = bus_->plug(device);
    std::lock_guard lk(mutex_);
    adapters_.push_back(std::make_unique<AdapterState>(*this, nextAdapterIndex_++, slot, stack));
    AdapterState* made = adapters_.back().get();
    slot.adapter = made;
    const std::size_t n = adaptersMade_.load(std::memory_order_relaxed);
    if (n < firstAdapters_.size())
        firstAdapters_[n].store(made, std::memory_order_relaxed);
    adaptersMade_.store(n + 1, std::memory_order_release);
    return *made;
}

void Machine::destroyAdapter(AdapterState& adapter, bool detach) {
    PciSlot* slot = &adapter.slot;
    // The record stays (resources may still name it), but its handle is no
    // longer valid and nothing reaches its stack side or its interrupts.
    interrupts_->disconnectAll(&adapter);
    {
        std::lock_guard lk(mutex_);
        slot->adapter = nullptr;
        adapter.alive = false;
        adapter.stack = nullptr;
    }
    // A callback into the stack side running on another processor finishes first.
    adapter.stackRundown.close(thread());
    // The slot stays too unless the device is detached: a device that is not
    // told may still drive its line.
    if (detach)
        bus_->unplug(*slot);
}

AdapterState* Machine::adapterFromHandle(NDIS_HANDLE handle) const {
    const std::size_t made = adaptersMade_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < std::min(made, firstAdapters_.size()); ++i) {
        AdapterState* a = firstAdapters_[i].load(std::memory_order_relaxed);
        if (a == handle)
            return a->alive ? a : nullptr;
    }
    if (made <= firstAdapters_.size())
        return nullptr;
    std::lock_guard lk(mutex_);
    for (const auto& a : adapters_)
        if (a.get() == handle && a->alive)
            return a.get();
    return nullptr;
}

std::vector<AdapterState*> Machine::adapters() const {
    std::lock_guard lk(mutex_);
    std::vector<AdapterState*> out;
    for (const auto& a : adapters_)
        if (a->alive)
            out.push_back(a.get());
    return out;
}

// ---- Memory barriers ---------------------------------------------------------------------

void Machine::setBarrierHook(std::function<void()> hook) {
    std::lock_guard lk(mutex_);
    barrierHook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    anyBarrierHook_.store(barrierHook_ != nullptr);
}

void Machine::runBarrierHook() {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lk(mutex_);
        hook = barrierHook_;
    }
    if (hook)
        (*hook)();
}

// ---- Async and scatter/gather settings ----------------------------------------------------

void Machine::setAsyncPolicy(AsyncPolicy policy) {
    std::lock_guard lk(platform_->dmaMutex);
    platform_->asyncPolicy = policy;
}

AsyncPolicy Machine::asyncPolicy() const {
    std::lock_guard lk(platform_->dmaMutex);
    return platform_->asyncPolicy;
}

std::size_t Machine::pendingAsyncAllocations() const {
    std::lock_guard lk(platform_->dmaMutex);
    return platform_->async.size();
}

void Machine::setSgDelivery(SgDelivery delivery) {
    std::lock_guard lk(platform_->dmaMutex);
    platform_->sgDelivery = delivery;
    sgAtEndOfCall_.store(delivery == SgDelivery::EndOfHostCall, std::memory_order_relaxed);
}

SgDelivery Machine::sgDelivery() const {
    std::lock_guard lk(platform_->dmaMutex);
    return platform_->sgDelivery;
}

std::size_t Machine::deferredSgLists() const {
    std::lock_guard lk(platform_->dmaMutex);
    return platform_->deferredSg.size();
}

// ---- Leak checks --------------------------------------------------------------------------

namespace {
std::string describe(const Resource& r) {
    std::ostringstream s;
    s << resourceKindName(r.kind) << " " << r.key;
    if (r.size)
        s << " (" << r.size << " bytes)";
    return s.str();
}
}  // namespace

void Machine::hostMemoryReleased(const void* va, std::size_t len, const char* call) {
    if (std::size_t n = physmem_.dropMappingsOver(va, len))
        violation(Rule::FreedWhileMapped, std::string(call) + " frees memory that " + std::to_string(n) +
                                              " DMA range(s) of a live scatter/gather list still cover; they are "
                                              "unmapped now");
    locks_.forgetRange(va, len);
}

void Machine::checkAdapterReleased(AdapterState& adapter, const char* when) {
    for (const Resource& r : resources_.ownedBy(&adapter)) {
        if (!leakReported(r))
            violation(Rule::ResourceLeak, describe(r) + " still allocated " + when, &adapter);
    }
}

bool Machine::leakReported(const Resource& r) {
    std::lock_guard lk(mutex_);
    return !reportedLeaks_.insert({r.kind, r.key, r.serial}).second;
}

void Machine::teardownScan() {
    std::vector<std::function<void()>> checks;
    {
        std::lock_guard lk(mutex_);
        for (const auto& [_, c] : teardownChecks_)
            checks.push_back(c);
    }
    for (auto& c : checks)
        c();
    for (const Resource& r : resources_.all()) {
        if (leakReported(r))
            continue;
        verifier_.record(Rule::ResourceLeak, describe(r) + " never released",
                         r.owner ? "at teardown, adapter " + std::to_string(r.owner->index) : "at teardown");
    }
}

}  // namespace emu
