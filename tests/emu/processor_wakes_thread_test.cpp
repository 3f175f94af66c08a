// Where the threaded machine's wake-ups go: a rising line stirs only the
// processor it is routed to, a device's timer stirs none, and with the
// processors' idle looks turned off no interrupt is ever left waiting, however
// its rise falls against another thread taking and giving back the processor.
// A thread that carries its own work (CarriedWork) does it without
// stirring anyone, and hands over what it leaves.
#include <atomic>
#include <chrono>
#include <thread>

#include "emu/pci.h"
#include "platform_fixture.h"
#include "threaded_kit.h"

namespace emu::test {
namespace {

using namespace std::chrono_literals;

// The fake device in slot 1 of two processors: its line is routed to processor 1.
class ProcessorWakesThreadTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        machine.bus().plug(spare);
        FakeMiniport::Options o;
        o.claimPorts = true;
        o.connectInterrupt = true;
        fake.isr = [](FakeAdapter& a, PBOOLEAN queueDpc) -> BOOLEAN {
            if (!(READ_PORT_USHORT(port(a, FakeDevice::kIntrStatus)) & kCause)) return FALSE;
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), 0);
            *queueDpc = TRUE;
            return TRUE;
        };
        fake.dpc = [this](FakeAdapter& a) {
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrStatus), kCause);
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), kCause);
            dpcThread = std::this_thread::get_id();
            ++dpcs;
        };
        b = &running(o);
        {
            HostCall call(machine);
            WRITE_PORT_USHORT(port(*fake.adapter, FakeDevice::kIntrMask), kCause);
        }
        threaded = std::make_unique<ThreadedRun>(machine, 2, IdleLooks::Never);
    }
    // Keeps the timer thread inside a callback of its own, so that a timer
    // armed meanwhile can only fire on a thread that carries it.
    void holdTimerThread() {
        machine.clock().schedule(0, [this] {
            timerThreadHeld = true;
            while (!timerThreadFree) std::this_thread::yield();
        });
        ASSERT_TRUE(eventually([&] { return timerThreadHeld.load(); }));
    }
    void TearDown() override {
        timerThreadFree = true;
        threaded.reset();
        if (b) b->halt();
        PlatformTest::TearDown();
    }

    FakeDevice spare;
    Binding* b = nullptr;
    std::unique_ptr<ThreadedRun> threaded;
    std::atomic<int> dpcs{0};
    std::atomic<std::thread::id> dpcThread{};
    std::atomic<bool> timerThreadHeld{false};
    std::atomic<bool> timerThreadFree{false};
};

TEST_F(ProcessorWakesThreadTest, ARisingLineWakesOnlyTheProcessorItIsRoutedTo) {
    const std::uint64_t first = machine.processorWakes(0);
    for (int round = 1; round <= 20; round++) {
        device.raise(kCause);
        ASSERT_TRUE(eventually([&] { return dpcs.load() == round; })) << "round " << round;
    }
    EXPECT_EQ(machine.processorWakes(0), first) << "processor 0 has nothing to do with slot 1's line";
    EXPECT_GE(machine.processorWakes(1), 20u);
}

TEST_F(ProcessorWakesThreadTest, ADevicesTimerWakesNoProcessorAndAPlatformTimerOne) {
    const std::uint64_t before[2] = {machine.processorWakes(0), machine.processorWakes(1)};
    std::atomic<bool> fired{false};
    machine.clock().schedule(10'000, [&] { fired = true; });
    ASSERT_TRUE(eventually([&] { return fired.load(); }));
    EXPECT_EQ(machine.processorWakes(0), before[0]);
    EXPECT_EQ(machine.processorWakes(1), before[1]);

    fired = false;
    machine.clock().schedulePlatform(10'000, [&] { fired = true; });
    ASSERT_TRUE(eventually([&] { return fired.load(); }));
    ASSERT_TRUE(eventually([&] { return machine.processorWakes(0) + machine.processorWakes(1) > before[0] + before[1]; }))
        << "the work a platform timer leaves needs a processor to look";
    EXPECT_EQ(machine.processorWakes(0) + machine.processorWakes(1), before[0] + before[1] + 1);
}

void spin(std::chrono::nanoseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// In each round another thread takes processor 1 for one short host call
// while the line rises, a little earlier or later each time: before the
// holder's last look, inside it, between it and the holder's leave, or once
// nobody holds the processor. Then the holder stays away, so every rise must
// be taken through its wake-up alone, with no idle look to fall back on.
TEST_F(ProcessorWakesThreadTest, NoRiseIsLeftWaitingWhileAnotherThreadTakesAndGivesBackTheProcessor) {
    constexpr int kRounds = 3000;
    std::atomic<int> go{0};
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        machine.pinToProcessor(1);
        for (int r = 1; r <= kRounds; r++) {
            while (go.load() < r && !stop) std::this_thread::yield();
            if (stop) return;
            HostCall call(machine);
            spin(std::chrono::nanoseconds((r % 7) * 700));
        }
    });
    int round = 1;
    for (; round <= kRounds; round++) {
        go = round;
        spin(std::chrono::nanoseconds((round % 11) * 500));
        device.raise(kCause);
        if (!eventually([&] { return dpcs.load() == round; })) break;
    }
    stop = true;
    holder.join();
    EXPECT_EQ(round, kRounds + 1) << "the rise of round " << round << " was never taken";
}

// The device's timer is due within the window the thread carries: it fires
// here, and the interrupt it raises is taken here, on the processor's behalf.
TEST_F(ProcessorWakesThreadTest, AThreadThatCarriesItsWorkFiresTheTimerAndTakesTheInterruptItself) {
    holdTimerThread();
    std::atomic<std::thread::id> timerThread{};
    machine.clock().schedule(10'000, [&] {
        timerThread = std::this_thread::get_id();
        device.raise(kCause);
    });
    CarriedWork(machine).carry(1'000'000, 1'000'000'000);
    EXPECT_EQ(timerThread.load(), std::this_thread::get_id());
    EXPECT_EQ(dpcs.load(), 1);
    EXPECT_EQ(dpcThread.load(), std::this_thread::get_id());
}

// With no time left to carry on, what the carrier made goes to the threads
// that would have done it: the interrupt to processor 1's thread, a timer it
// armed to the timer thread (which waits for no other timer here).
TEST_F(ProcessorWakesThreadTest, WhatACarrierLeavesIsHandedOverToTheProcessorAndTheTimerThread) {
    b->setHangCheck(false);
    holdTimerThread();
    std::atomic<bool> later{false};
    machine.clock().schedule(10'000, [&] {
        // The timer thread goes back to waiting for a timer before this one
        // arms the next: only the hand-over can tell it.
        timerThreadFree = true;
        std::this_thread::sleep_for(20ms);
        device.raise(kCause);
        machine.clock().schedule(20'000'000, [&] { later = true; });
    });
    CarriedWork(machine).carry(1'000'000, 0);
    ASSERT_TRUE(eventually([&] { return dpcs.load() == 1; })) << "the raised line was never handed over";
    EXPECT_NE(dpcThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(eventually([&] { return later.load(); })) << "the timer armed while carrying was never handed over";
}

// A carrier that has what it waited for (here the DPC) stops there: the
// timer due after it is the timer thread's, not the carrier's.
TEST_F(ProcessorWakesThreadTest, ACarrierThatHasWhatItWaitedForLeavesTheRestToTheOthers) {
    holdTimerThread();
    std::atomic<std::thread::id> laterThread{};
    machine.clock().schedule(10'000, [&] { device.raise(kCause); });
    machine.clock().schedule(40'000, [&] { laterThread = std::this_thread::get_id(); });
    CarriedWork(machine).carry(1'000'000, 1'000'000'000, [&] { return dpcs.load() > 0; });
    EXPECT_EQ(dpcs.load(), 1);
    EXPECT_EQ(dpcThread.load(), std::this_thread::get_id());
    EXPECT_EQ(laterThread.load(), std::thread::id{}) << "the carrier fired the timer after what it waited for";
    timerThreadFree = true;
    ASSERT_TRUE(eventually([&] { return laterThread.load() != std::thread::id{}; }));
    EXPECT_NE(laterThread.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace emu::test
