// The threaded machine: processors that are host threads, interrupts taken
// on the processor their line is routed to, DPCs on that processor, NDIS's
// timers fired by a timer thread in real time, and objects that another
// processor is inside kept alive until it leaves.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "emu/interrupts.h"
#include "emu/pci.h"
#include "emu/rundown.h"
#include "platform_fixture.h"
#include "threaded_kit.h"

namespace emu::test {
namespace {

using namespace std::chrono_literals;

// What a handler saw when it ran. The members are atomic because a processor's thread writes them
// while the test's thread polls, and the starting processor and IRQL match no value that a test
// expects.
struct Seen {
    std::atomic<int> processor{-2};
    std::atomic<int> irql{-1};
    std::atomic<std::thread::id> thread{};
    std::atomic<int> calls{0};
    void note(Machine& m) {
        processor = m.thread().processor;
        irql = KeGetCurrentIrql();
        thread = std::this_thread::get_id();
        // Counted last, so whoever sees the new count also sees the processor, IRQL and thread
        // stored before it.
        ++calls;
    }
};

class ThreadedMachineThreadTest : public PlatformTest {
protected:
    // The fake device sits in slot `slot`, so with two processors its line
    // is routed to processor slot % 2.
    void Start(unsigned processors, unsigned slot) {
        // Each spare fills one slot ahead of the fake device, so `slot` can be at most 3, the size
        // of the array.
        for (unsigned i = 0; i < slot; i++) machine.bus().plug(spare[i]);
        FakeMiniport::Options o;
        o.claimPorts = true;
        o.connectInterrupt = true;
        fake.isr = [this](FakeAdapter& a, PBOOLEAN queueDpc) -> BOOLEAN {
            // Without the cause bit the interrupt is disowned and not noted, so `isr.calls` counts
            // only interrupts raised for this cause.
            if (!(READ_PORT_USHORT(port(a, FakeDevice::kIntrStatus)) & kCause)) return FALSE;
            isr.note(machine);
            // The cause stays set until the DPC runs, so the mask has to keep the line quiet
            // meanwhile, or the ISR would be entered again.
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), 0);
            *queueDpc = TRUE;
            return TRUE;
        };
        fake.dpc = [this](FakeAdapter& a) {
            dpc.note(machine);
            // The cause is acknowledged before the mask is opened; in the other order the old
            // cause would interrupt once more.
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrStatus), kCause);
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), kCause);
        };
        b = &running(o);
        {
            HostCall call(machine);
            WRITE_PORT_USHORT(port(*fake.adapter, FakeDevice::kIntrMask), kCause);
        }
        // Started last, once the handlers and the interrupt mask are in place, because from here
        // on other threads may run them.
        threaded = std::make_unique<ThreadedRun>(machine, processors);
    }
    void TearDown() override {
        // The processors' threads end first, so the halt and the base class's teardown run on this
        // thread alone. `b` is still null if the start did not get that far.
        threaded.reset();
        if (b) b->halt();
        PlatformTest::TearDown();
    }

    FakeDevice spare[3];
    Binding* b = nullptr;
    std::unique_ptr<ThreadedRun> threaded;
    Seen isr, dpc;
};

// `expected` is slot % processors: slot 2 goes to processor 2 of four, but to processor 0 of two.
struct Routing {
    const char* name;
    unsigned processors, slot;
    int expected;
};

void PrintTo(const Routing& c, std::ostream* os) {
    *os << c.name;
}

class RoutingThreadTest : public ThreadedMachineThreadTest, public ::testing::WithParamInterface<Routing> {};

TEST_P(RoutingThreadTest, AnInterruptRunsOnItsProcessorAtDeviceLevelAndItsDpcThereAtDispatch) {
    Start(GetParam().processors, GetParam().slot);
    device.raise(kCause);  // from a thread that holds no processor
    // The ISR queues the DPC, so one finished DPC means that both records are filled in.
    ASSERT_TRUE(eventually([&] { return dpc.calls.load() == 1; }));
    EXPECT_EQ(isr.processor.load(), GetParam().expected);
    EXPECT_EQ(isr.irql.load(), DEVICE_LEVEL);
    EXPECT_EQ(dpc.processor.load(), GetParam().expected) << "the DPC runs on the processor its ISR queued it on";
    EXPECT_EQ(dpc.irql.load(), DISPATCH_LEVEL);
    EXPECT_NE(isr.thread.load(), std::this_thread::get_id());
    EXPECT_EQ(machine.interrupts().delivered(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Slots, RoutingThreadTest,
                         ::testing::Values(Routing{"OneProcessor", 1, 0, 0}, Routing{"SecondOfTwo", 2, 1, 1},
                                           Routing{"ThirdOfFour", 4, 2, 2}, Routing{"FirstOfTwoFromSlotTwo", 2, 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadedMachineThreadTest, AThreadHoldingTheProcessorTakesItsInterruptWhenItsIrqlDrops) {
    Start(2, 0);
    // Slot 0 is routed to processor 0 (0 % 2), the very one this thread is about to hold.
    machine.pinToProcessor(0);
    {
        HostCall call(machine);
        KSPIN_LOCK lock = 0;
        KIRQL old = KfAcquireSpinLock(&lock);
        device.raise(kCause);
        // Gives the machine's own threads 20 ms in which they could wrongly take the interrupt.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(isr.calls.load(), 0) << "nobody else may take processor 0's interrupt while it is held";
        KfReleaseSpinLock(&lock, old);
        // The release lowers the IRQL, and the ISR and then its DPC run inside that call on this
        // thread, so nothing has to be polled here.
        EXPECT_EQ(isr.calls.load(), 1);
        EXPECT_EQ(isr.thread.load(), std::this_thread::get_id());
        EXPECT_EQ(dpc.calls.load(), 1) << "its DPC runs as IRQL drops below DISPATCH_LEVEL";
    }
}

TEST_F(ThreadedMachineThreadTest, TheHangCheckTimerFiresInRealTimeAndItsCheckRunsOnAProcessor) {
    // What the check sees is kept by the check itself: it goes on firing
    // while the machine stops after the test's body has returned.
    struct Seen {
        std::atomic<int> checks{0};
        std::atomic<int> onTimerThread{0};
        std::atomic<std::thread::id> timerThread{};
    };
    auto seen = std::make_shared<Seen>();
    fake.checkForHang = [seen](FakeAdapter&) -> BOOLEAN {
        if (std::this_thread::get_id() == seen->timerThread.load()) ++seen->onTimerThread;
        ++seen->checks;
        return FALSE;
    };
    Start(2, 0);
    // A callback due at once records the timer thread's id, which the hang check compares with its
    // own thread. The id must be known before the checks are counted.
    machine.clock().schedule(0, [seen] { seen->timerThread = std::this_thread::get_id(); });
    ASSERT_TRUE(eventually([&] { return seen->timerThread.load() != std::thread::id{}; }));
    // The interval is in nanoseconds: three checks at 5,000,000 each make the 15 ms asserted
    // below.
    b->setHangCheckInterval(5'000'000);
    // Switched off and on again so that the timer is armed after `before` is read; a timer already
    // running could bring the third check too early.
    b->setHangCheck(false);
    // Read before the timer is armed: the third check is due 15 ms after that.
    const std::uint64_t before = machine.nowNs();
    b->setHangCheck(true);
    ASSERT_TRUE(eventually([&] { return seen->checks.load() >= 3; }));
    EXPECT_GE(machine.nowNs() - before, 15'000'000u) << "the clock follows real time";
    EXPECT_EQ(seen->onTimerThread.load(), 0) << "the check runs on a processor's thread, never on the timer thread";
}

TEST_F(ThreadedMachineThreadTest, DeregistrationWaitsForASynchronizedRoutineOnAnotherProcessor) {
    Start(2, 0);
    NDIS_HANDLE handle = fake.adapter->interrupt;
    // Static because the routine captures nothing, as a plain function pointer requires. It
    // outlives the test, so it is reset for a repeated run.
    static std::atomic<int> step{0};
    step = 0;
    auto routine = [](PVOID) -> BOOLEAN {
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        return TRUE;
    };
    std::thread inside([&] {
        // The two threads sit on different processors, so the deregistration is held up by the
        // running routine and not by waiting for a processor.
        machine.pinToProcessor(1);
        HostCall call(machine);
        EXPECT_TRUE(NdisMSynchronizeWithInterruptEx(handle, 0, routine, nullptr));
    });
    // The deregistration starts only once the routine is known to be running; otherwise it could
    // finish first and leave nothing to wait for.
    ASSERT_TRUE(eventually([] { return step.load() == 1; }));
    std::atomic<bool> deregistered{false};
    std::thread gone([&] {
        machine.pinToProcessor(0);
        HostCall call(machine);
        NdisMDeregisterInterruptEx(handle);
        deregistered = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(deregistered.load()) << "the interrupt went while its routine still ran";
    // Lets the routine return. This must come before the joins, since both threads wait on it.
    step = 2;
    inside.join();
    gone.join();
    EXPECT_TRUE(deregistered.load());
    fake.adapter->interrupt = nullptr;  // already gone: the halt leaves it
}

TEST(RundownThreadTest, ClosingWaitsForEveryOtherThreadAndRefusesNewEntries) {
    Rundown rundown;
    // This state never enters the rundown, so the only entry that `close` can wait for is the user
    // thread's.
    ThreadState mine;
    std::atomic<int> step{0};
    std::thread user([&] {
        ThreadState ts;
        ASSERT_TRUE(rundown.enter(ts));
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        rundown.exit(ts);
    });
    while (step.load() != 1) std::this_thread::yield();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        rundown.close(mine);
        closed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(closed.load());
    // The user thread now leaves, which lets `close` return; joining the closer before this would
    // hang.
    step = 2;
    user.join();
    closer.join();
    EXPECT_TRUE(closed.load());
    ThreadState late;
    EXPECT_FALSE(rundown.enter(late));
}

TEST(RundownThreadTest, TheClosingThreadsOwnEntryIsNotWaitedFor) {
    Rundown rundown;
    ThreadState ts;
    ASSERT_TRUE(rundown.enter(ts));
    rundown.close(ts);  // returns: a callback may end the object it runs in
    // Closing does not take the thread's own entry away, so the exit still pairs with the enter
    // above.
    rundown.exit(ts);
    ThreadState other;
    EXPECT_FALSE(rundown.enter(other)) << "closed for everybody else";
}

TEST(RealTimeClockThreadTest, TimersFireOnTheTimerThreadAndCancelAndWaitWaitsForARunningOne) {
    VirtualClock clock;
    clock.startRealTime();
    std::atomic<int> step{0};
    std::atomic<std::thread::id> ranOn{};
    // Due after 1 ms of real time. The callback then holds at step 1 until released, and step 3
    // marks its end.
    auto id = clock.schedule(1'000'000, [&] {
        ranOn = std::this_thread::get_id();
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        step = 3;
    });
    ASSERT_TRUE(eventually([&] { return step.load() == 1; }));
    EXPECT_NE(ranOn.load(), std::this_thread::get_id());
    // A separate thread has to release the callback, because this one is blocked in
    // `cancelAndWait` by then.
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        step = 2;
    });
    clock.cancelAndWait(id);
    EXPECT_EQ(step.load(), 3) << "cancelAndWait returned while the callback still ran";
    release.join();
    clock.stopRealTime();
}

}  // namespace
}  // namespace emu::test
