#include "emu/processors.h"

#include <pthread.h>

#include <string>

#include "emu/cpu.h"
#include "emu/machine.h"

namespace emu {

namespace {
// How long a processor's thread sleeps when nothing wakes it: the platform's
// own pending work (a late return, an asynchronous completion) is looked at
// at least this often.
constexpr auto kIdleTick = std::chrono::milliseconds(1);
}  // namespace

Processors::Processors(Machine& machine, unsigned count, bool idleTick) : machine_(machine), idleTick_(idleTick) {
    if (count == 0)
        count = 1;
    for (unsigned i = 0; i < count; ++i)
        cpus_.push_back(std::make_unique<Cpu>());
}

void Processors::start() {
    for (unsigned i = 0; i < count(); ++i)
        cpus_[i]->thread = std::thread([this, i] { run(i); });
}

Processors::~Processors() {
    stop();
}

void Processors::stop() {
    stopping_ = true;
    for (auto& cpu : cpus_) {
        std::lock_guard lk(cpu->mutex);
        cpu->looks.notify_all();
        cpu->free.notify_all();
    }
    for (auto& cpu : cpus_)
        if (cpu->thread.joinable())
            cpu->thread.join();
}

void Processors::enter(ThreadState& ts) {
    if (ts.processor >= 0)
        return;
    if (ts.home < 0 || unsigned(ts.home) >= count())
        ts.home = int(nextHome_.fetch_add(1) % count());
    Cpu& cpu = *cpus_[ts.home];
    {
        std::unique_lock lk(cpu.mutex);
        cpu.free.wait(lk, [&] { return !cpu.held; });
        cpu.held = true;
    }
    ts.processor = ts.home;
}

void Processors::leave(ThreadState& ts) {
    if (ts.processor < 0)
        return;
    Cpu& cpu = *cpus_[ts.processor];
    ts.processor = -1;
    bool due;
    {
        // A line that rose after the holder last looked has marked the
        // processor due (wake does so while it is held): its thread looks next.
        std::lock_guard lk(cpu.mutex);
        cpu.held = false;
        due = cpu.due;
    }
    if (due)
        cpu.looks.notify_one();
    cpu.free.notify_one();
}

void Processors::yieldFor(ThreadState& ts, std::chrono::nanoseconds most) {
    const int mine = ts.processor;
    if (mine < 0) {
        std::unique_lock lk(idleMutex_);
        idle_.wait_for(lk, most);
        return;
    }
    leave(ts);
    {
        std::unique_lock lk(idleMutex_);
        idle_.wait_for(lk, most);
    }
    ts.home = mine;
    enter(ts);
}

void Processors::wake(unsigned processor) {
    Cpu& cpu = *cpus_[processor % count()];
    {
        std::lock_guard lk(cpu.mutex);
        // Already due: whoever clears the mark has yet to look, and will
        // see this too. Held: the holder looks, or its leave stirs the thread.
        if (cpu.due)
            return;
        cpu.due = true;
        ++cpu.wakes;
        if (cpu.held || machine_.thread().carrying)
            return;
    }
    cpu.looks.notify_one();
}

void Processors::wakeAll() {
    for (unsigned i = 0; i < count(); ++i)
        wake(i);
    wakeWaiters();
}

void Processors::wakeWaiters() {
    std::lock_guard lk(idleMutex_);
    idle_.notify_all();
}

void Processors::clearDue(unsigned processor) {
    Cpu& cpu = *cpus_[processor % count()];
    std::lock_guard lk(cpu.mutex);
    cpu.due = false;
}

std::uint64_t Processors::wakes(unsigned processor) const {
    Cpu& cpu = *cpus_[processor % count()];
    std::lock_guard lk(cpu.mutex);
    return cpu.wakes;
}

bool Processors::lookWhereDue(ThreadState& ts) {
    bool any = false;
    for (unsigned i = 0; i < count(); ++i) {
        Cpu& cpu = *cpus_[i];
        {
            std::lock_guard lk(cpu.mutex);
            if (!cpu.due || cpu.held)
                continue;
            cpu.held = true;
            cpu.due = false;
        }
        ts.processor = int(i);
        machine_.runProcessorWork();
        leave(ts);
        any = true;
    }
    return any;
}

void Processors::handOver() {
    for (auto& cpu : cpus_) {
        bool stir;
        {
            std::lock_guard lk(cpu->mutex);
            stir = cpu->due && !cpu->held;
        }
        if (stir)
            cpu->looks.notify_one();
    }
}

void Processors::pin(ThreadState& ts, unsigned processor) {
    ts.home = int(processor % count());
}

void Processors::run(unsigned index) {
    // Named, so that top and perf tell the processors apart.
    const std::string name = "gbe8 cpu" + std::to_string(index);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    ThreadState& ts = machine_.thread();
    ts.home = int(index);
    Cpu& cpu = *cpus_[index];
    while (!stopping_) {
        {
            std::unique_lock lk(cpu.mutex);
            auto woken = [&] { return stopping_.load() || (cpu.due && !cpu.held); };
            if (idleTick_)
                cpu.looks.wait_for(lk, kIdleTick, woken);
            else
                cpu.looks.wait(lk, woken);
            if (stopping_)
                break;
            if (cpu.held)
                continue;  // its holder samples for it
            cpu.held = true;
            cpu.due = false;
        }
        ts.processor = int(index);
        machine_.runProcessorWork();
        leave(ts);
    }
}

}  // namespace emu
