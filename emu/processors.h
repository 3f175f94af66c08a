// The processors of the threaded machine.
//
// A processor is something a thread must hold to run in the machine, as a
// thread of a real system must be scheduled onto a CPU. Each processor has a
// host thread of its own that runs what falls due on it while nobody else
// holds it: the interrupts routed to it, its DPCs and the platform's pending
// work. A thread of the stack side (or a test) takes a processor for the
// length of a host call and gives it back at the end; a wait at PASSIVE_LEVEL
// gives it up meanwhile, as a blocked thread leaves its CPU to others.
//
// Interrupts and DPCs follow the deterministic rules, on one processor: the
// holder of a processor takes that processor's interrupts at the points
// where IRQL drops below DEVICE_LEVEL (and at host-call boundaries and after
// stalls), and runs its DPCs when IRQL drops below DISPATCH_LEVEL. A
// processor's own thread does both whenever it is woken (a line rose, a
// timer fired) or a millisecond has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace emu {

class Machine;
struct ThreadState;

class Processors {
public:
    // idleTick: each thread also looks once a millisecond unwoken.
    Processors(Machine& machine, unsigned count, bool idleTick);
    ~Processors();  // stop()
    // Starts the processors' threads (the machine publishes the processors
    // first), and stops and joins them (the object stays, for the timer
    // thread's last wakes).
    void start();
    void stop();
    Processors(const Processors&) = delete;
    Processors& operator=(const Processors&) = delete;

    unsigned count() const { return unsigned(cpus_.size()); }

    // The calling thread takes a processor for a host call: the one it is
    // pinned to, else the one it was given on its first call (in turn).
    // Blocks while another thread holds it.
    void enter(ThreadState& ts);
    void leave(ThreadState& ts);
    // A thread waiting at PASSIVE_LEVEL without spin locks gives its
    // processor up for at most `most` (or until something wakes the
    // machine), then takes it back.
    void yieldFor(ThreadState& ts, std::chrono::nanoseconds most);

    // Something is due on a processor (an interrupt line rose): its thread
    // looks at once if nobody holds it, its holder at the next sampling point.
    void wake(unsigned processor);
    // Something is due somewhere (DPCs were released).
    void wakeAll();
    // Threads yielded in a wait look again (an event was set, a platform
    // timer fired): no processor's own thread is stirred for it.
    void wakeWaiters();
    // The holder of `processor` is about to make its last look of a host
    // call: what was due so far is its to do.
    void clearDue(unsigned processor);
    // Wakes that found the processor with nothing due yet: how often
    // something asked it to look (for tests of where wake-ups go).
    std::uint64_t wakes(unsigned processor) const;

    // The calling thread, in no host call, takes each processor that is
    // due and free for one look, as that processor's own thread would;
    // true if it took any. While it does (ts.carrying), its wakes only mark
    // processors due; handOver stirs the threads of those it left due.
    bool lookWhereDue(ThreadState& ts);
    void handOver();

    // Pins the calling thread to a processor for the rest of its life in
    // this machine (its next host calls take that one).
    void pin(ThreadState& ts, unsigned processor);

private:
    struct Cpu {
        std::mutex mutex;
        std::condition_variable free;   // threads waiting in enter
        std::condition_variable looks;  // its own thread, waiting to be due
        bool held = false;
        bool due = false;  // someone must look: the holder, else its thread
        std::uint64_t wakes = 0;
        std::thread thread;
    };
    void run(unsigned index);

    Machine& machine_;
    std::vector<std::unique_ptr<Cpu>> cpus_;
    const bool idleTick_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> nextHome_{0};
    std::mutex idleMutex_;
    std::condition_variable idle_;  // yielded waiters sleep here
};

}  // namespace emu
