#include "emu/interrupts.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "emu/adapter.h"
#include "emu/image/driver_call.h"
#include "emu/machine.h"
#include "emu/pci.h"

namespace emu {

InterruptObject* Interrupts::connect(AdapterState* adapter, NDIS_HANDLE context,
                                     const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS& chars, PciSlot* slot) {
    std::lock_guard lk(mutex_);
    auto obj = std::make_unique<InterruptObject>();
    obj->adapter = adapter;
    obj->context = context;
    obj->chars = chars;
    obj->slot = slot;
    objects_.push_back(std::move(obj));
    return objects_.back().get();
}

bool Interrupts::disconnect(NDIS_HANDLE handle) {
    std::unique_ptr<InterruptObject> gone;
    {
        std::lock_guard lk(mutex_);
        auto it = std::find_if(objects_.begin(), objects_.end(), [&](const auto& o) { return o.get() == handle; });
        if (it == objects_.end())
            return false;
        // A DPC still queued for it never runs: the driver may free its
        // context as soon as the interrupt is gone.
        for (auto& q : dpcQueues_)
            queuedDpcs_.fetch_sub(std::erase(q, it->get()), std::memory_order_relaxed);
        gone = std::move(*it);
        objects_.erase(it);
    }
    // An ISR or DPC of it running on another processor finishes first, as
    // deregistration waits for them; the ones on this thread (a handler that
    // deregisters) cannot be waited for.
    const ThreadState& ts = machine_.thread();
    const int mine = (ts.isrOf == gone.get() ? 1 : 0) + (ts.dpcOf == gone.get() ? 1 : 0) +
                     int(std::count(ts.inside.begin(), ts.inside.end(), gone.get()));
    while (gone->active.load() > mine)
        std::this_thread::yield();
    if (mine > 0) {
        // Still in use further up this thread's stack: kept until the machine goes.
        std::lock_guard lk(mutex_);
        retired_.push_back(std::move(gone));
    }
    return true;
}

void Interrupts::disconnectAll(const AdapterState* adapter) {
    std::lock_guard lk(mutex_);
    for (const auto& o : objects_) {
        if (o->adapter != adapter)
            continue;
        o->connected = false;
        for (auto& q : dpcQueues_)
            queuedDpcs_.fetch_sub(std::erase(q, o.get()), std::memory_order_relaxed);
        o->dpcQueued = false;
    }
}

InterruptObject* Interrupts::find(NDIS_HANDLE handle) {
    std::lock_guard lk(mutex_);
    for (const auto& o : objects_)
        if (o.get() == handle)
            return o.get();
    return nullptr;
}

bool Interrupts::alive(const InterruptObject* object) const {
    return std::any_of(objects_.begin(), objects_.end(), [&](const auto& o) { return o.get() == object; });
}

unsigned Interrupts::processorOf(const PciSlot* slot) const {
    return slot ? slot->number % processors_ : 0;
}

Interrupts::DpcQueue* Interrupts::queueHere() {
    if (!threaded_)
        return &dpcQueues_[0];
    const int p = machine_.thread().processor;
    return p < 0 ? nullptr : &dpcQueues_[unsigned(p) % processors_];
}

void Interrupts::setProcessors(unsigned count) {
    std::lock_guard lk(mutex_);
    std::vector<InterruptObject*> queued;
    for (auto& q : dpcQueues_)
        queued.insert(queued.end(), q.begin(), q.end());
    threaded_ = count > 0;
    processors_ = count > 0 ? count : 1;
    dpcQueues_.assign(processors_, {});
    for (InterruptObject* o : queued)
        dpcQueues_[processorOf(o->slot)].push_back(o);
}

void Interrupts::lineRaised(const PciSlot* slot) {
    unsigned to;
    {
        std::lock_guard lk(mutex_);
        if (!threaded_)
            return;
        to = processorOf(slot);
    }
    machine_.wakeProcessor(to);
}

void Interrupts::lineDropped(const PciSlot* slot) {
    std::lock_guard lk(mutex_);
    for (const auto& o : objects_) {
        if (o->slot != slot)
            continue;
        // A drop while the interrupt is armed ends the level; a drop inside
        // its ISR (one that masks) does not: the handling's end decides.
        if (o->armed)
            endBurst(*o);
        o->armed = true;
    }
}

void Interrupts::endBurst(InterruptObject& object) {
    object.burstCount = 0;
    object.stormed = false;
}

InterruptObject* Interrupts::nextDue() {
    bool storm = false;
    const AdapterState* stormOf = nullptr;
    InterruptObject* due = nullptr;
    {
        std::lock_guard lk(mutex_);
        int here = 0;
        if (threaded_) {
            here = machine_.thread().processor;
            if (here < 0)
                return nullptr;  // a thread that holds no processor takes no interrupt
        }
        // The clock is read only for a line that is up: most drops of the
        // IRQL find none.
        std::optional<std::uint64_t> now;
        for (const auto& o : objects_) {
            if (!o->connected || !o->armed || !o->slot || !o->slot->line.asserted())
                continue;
            if (threaded_ && processorOf(o->slot) != unsigned(here))
                continue;
            if (!now)
                now = machine_.clock().nowNs();
            if (o->burstAt != *now) {
                o->burstAt = *now;
                o->burstCount = 0;
                o->stormed = false;
            }
            // A storm stays armed: once virtual time moves it is delivered again.
            if (o->stormed)
                continue;
            if (++o->burstCount > kInterruptStormLimit) {
                o->stormed = true;
                storm = true;
                stormOf = o->adapter;
                continue;
            }
            o->armed = false;
            ++o->active;  // held until runIsr is done with it
            due = o.get();
            break;
        }
    }
    if (storm)
        machine_.violation(Rule::InterruptStorm,
                           "interrupt delivered " + std::to_string(kInterruptStormLimit) +
                               " times without virtual time passing; it stays off until time moves",
                           stormOf);
    return due;
}

void Interrupts::takeLock(InterruptObject* object, bool& reentered) {
    ThreadState& ts = machine_.thread();
    reentered = false;
    if (object->lockOwner.load() == ts.token()) {
        machine_.violation(Rule::LockReacquire, "interrupt lock taken again by the thread that holds it",
                           object->adapter);
        reentered = true;
        return;
    }
    std::uintptr_t expected = 0;
    while (!object->lockOwner.compare_exchange_weak(expected, ts.token())) {
        expected = 0;
        std::this_thread::yield();
    }
}

void Interrupts::runIsr(InterruptObject* object) {
    ThreadState& ts = machine_.thread();
    KIRQL old = ts.irql;
    AdapterState* oldAdapter = ts.adapter;
    const char* oldCall = ts.call;
    std::size_t heldBefore = ts.held.size();
    ts.irql = DEVICE_LEVEL;
    ts.adapter = object->adapter;
    ts.call = "MiniportInterrupt";
    ++ts.isrDepth;
    const void* oldIsrOf = ts.isrOf;
    ts.isrOf = object;
    bool reentered;
    takeLock(object, reentered);
    // Delivery orders the ISR after what the device did before raising it.
    if (object->slot)
        object->slot->order.toDriver.acquire();

    BOOLEAN queueDpc = FALSE;
    ULONG targets = 0;
    ++object->isrCalls;
    ++delivered_;
    BOOLEAN claimed =
        callDriver(machine_, "MiniportInterrupt", object->chars.InterruptHandler, object->context, &queueDpc, &targets);

    if (ts.irql != DEVICE_LEVEL)
        machine_.violation(Rule::IrqlHandlerReturn,
                           "MiniportInterrupt returned at IRQL " + std::to_string(ts.irql) + ", called at DEVICE_LEVEL",
                           object->adapter);
    if (ts.held.size() > heldBefore) {
        machine_.violation(Rule::LockHeldOnReturn, "MiniportInterrupt returned holding a spin lock", object->adapter);
        machine_.locks().forceRelease(ts, heldBefore);
    }
    if (!reentered)
        object->lockOwner.store(0);
    --ts.isrDepth;
    ts.isrOf = oldIsrOf;
    ts.call = oldCall;
    ts.adapter = oldAdapter;
    ts.irql = old;

    finishIsr(object, claimed && queueDpc);
    --object->active;  // the last touch: a waiting deregistration may free it now
}

void Interrupts::finishIsr(InterruptObject* object, bool dpcQueued) {
    std::lock_guard lk(mutex_);
    // Deregistered meanwhile (by another thread): nothing is queued for it.
    if (!alive(object))
        return;
    if (dpcQueued) {
        object->dpcEndsHandling = true;
        DpcQueue* queue = queueHere();
        if (!object->dpcQueued && queue) {
            object->dpcQueued = true;
            queue->push_back(object);
            queuedDpcs_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A level still asserted when the ISR returns interrupts again at once,
    // as the processor takes it again: a claiming ISR that does not mask the
    // device keeps the same burst going until it is a storm. Without a DPC
    // to finish the handling, a low line ends the level here.
    object->armed = true;
    if (!dpcQueued && (!object->slot || !object->slot->line.asserted()))
        endBurst(*object);
}

bool Interrupts::sample() {
    ThreadState& ts = machine_.thread();
    bool any = false;
    while (ts.irql < DEVICE_LEVEL) {
        InterruptObject* due = nextDue();
        if (!due)
            break;
        runIsr(due);
        any = true;
    }
    if (ts.irql < DISPATCH_LEVEL)
        any |= drainDpcs();
    return any;
}

bool Interrupts::drainDpcs() {
    ThreadState& ts = machine_.thread();
    // Nothing queued on any processor: most drops of the IRQL find that,
    // and need not take the lock to see it. A DPC queued meanwhile on
    // another processor wakes the processor it is queued for.
    if (ts.irql >= DISPATCH_LEVEL || ts.drainingDpcs || queuedDpcs_.load(std::memory_order_relaxed) == 0)
        return false;
    ts.drainingDpcs = true;
    bool any = false;
    for (;;) {
        InterruptObject* object = nullptr;
        {
            std::lock_guard lk(mutex_);
            DpcQueue* queue = queueHere();
            if (hold_ || !queue || queue->empty())
                break;
            object = queue->front();
            queue->erase(queue->begin());
            queuedDpcs_.fetch_sub(1, std::memory_order_relaxed);
            object->dpcQueued = false;
            ++object->active;
        }
        KIRQL old = ts.irql;
        AdapterState* oldAdapter = ts.adapter;
        const char* oldCall = ts.call;
        std::size_t heldBefore = ts.held.size();
        ts.irql = DISPATCH_LEVEL;
        ts.adapter = object->adapter;
        ts.call = "MiniportInterruptDPC";
        const void* oldDpcOf = ts.dpcOf;
        ts.dpcOf = object;
        ++object->dpcCalls;
        ++dpcsRun_;
        const std::uint64_t isrsBefore = object->isrCalls;
        callDriver(machine_, "MiniportInterruptDPC", object->chars.InterruptDpcHandler, object->context, PVOID(nullptr),
                   PULONG(nullptr), PULONG(nullptr));
        if (ts.irql != DISPATCH_LEVEL)
            machine_.violation(
                Rule::IrqlHandlerReturn,
                "MiniportInterruptDPC returned at IRQL " + std::to_string(ts.irql) + ", called at DISPATCH_LEVEL",
                object->adapter);
        if (ts.held.size() > heldBefore) {
            machine_.violation(Rule::LockHeldOnReturn, "MiniportInterruptDPC returned holding a spin lock",
                               object->adapter);
            machine_.locks().forceRelease(ts, heldBefore);
        }
        ts.dpcOf = oldDpcOf;
        ts.call = oldCall;
        ts.adapter = oldAdapter;
        ts.irql = old;
        any = true;
        {
            std::lock_guard lk(mutex_);
            // The object may have been disconnected by the DPC itself.
            if (alive(object) && object->dpcEndsHandling) {
                object->dpcEndsHandling = false;
                // The level ended only if no ISR ran for it inside the DPC
                // (one that masks would make the line look low).
                if ((!object->slot || !object->slot->line.asserted()) && object->isrCalls == isrsBefore)
                    endBurst(*object);
            }
        }
        --object->active;  // the last touch, as in runIsr
        // Interrupts that came up while the DPC ran are due now.
        while (ts.irql < DEVICE_LEVEL) {
            InterruptObject* due = nextDue();
            if (!due)
                break;
            runIsr(due);
        }
    }
    ts.drainingDpcs = false;
    return any;
}

bool Interrupts::synchronize(NDIS_HANDLE handle, MINIPORT_SYNCHRONIZE_INTERRUPT* fn, PVOID context,
                             BOOLEAN& result) {
    InterruptObject* object = nullptr;
    {
        // Found and counted as in use at once: a deregistration on another
        // processor waits for the routine to return.
        std::lock_guard lk(mutex_);
        for (const auto& o : objects_)
            if (o.get() == handle)
                object = o.get();
        if (!object)
            return false;
        ++object->active;
    }
    ThreadState& ts = machine_.thread();
    ts.inside.push_back(object);
    KIRQL old = ts.irql;
    if (ts.irql < DEVICE_LEVEL)
        ts.irql = DEVICE_LEVEL;
    KIRQL at = ts.irql;
    bool reentered;
    takeLock(object, reentered);
    result = callDriver(machine_, "MiniportSynchronizeInterrupt", fn, context);
    if (ts.irql != at)
        machine_.violation(
            Rule::IrqlHandlerReturn,
            "synchronized routine returned at IRQL " + std::to_string(ts.irql) + ", called at " + std::to_string(at),
            object->adapter);
    if (!reentered)
        object->lockOwner.store(0);
    ts.inside.erase(std::find(ts.inside.begin(), ts.inside.end(), object));
    --object->active;  // the last touch
    machine_.lowerIrql(old);
    return true;
}

bool Interrupts::racesIsr(const PciSlot* slot, const ThreadState& ts) const {
    std::lock_guard lk(mutex_);
    // One processor: nothing runs an ISR beside code at its level or above.
    if (!threaded_ && ts.irql >= DEVICE_LEVEL)
        return false;
    return std::any_of(objects_.begin(), objects_.end(), [&](const auto& o) {
        return o->slot == slot && o->connected && o->lockOwner.load() != ts.token();
    });
}

void Interrupts::hold(bool on) {
    std::lock_guard lk(mutex_);
    hold_ = on;
}

bool Interrupts::held() const {
    std::lock_guard lk(mutex_);
    return hold_;
}

std::size_t Interrupts::queued() const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& q : dpcQueues_)
        n += q.size();
    return n;
}

}  // namespace emu
