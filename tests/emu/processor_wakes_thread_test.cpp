// Where the threaded machine's wake-ups go: a rising line stirs only the
// processor it is routed to, a device's timer stirs none, and with the
// processors' idle looks turned off no interrupt is ever left waiting, however
// its rise falls against another thread taking and giving back the processor.
#include <atomic>
#include <chrono>
#include <thread>

#include "emu/pci.h"
#include "platform_fixture.h"

namespace emu::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kCause = 0x0001;

PUSHORT port(FakeAdapter& a, std::uint32_t reg) {
    return reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + reg);
}

// Polls until `done` or five seconds passed; the machine's own threads do the work.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 5000 && !done(); i++) std::this_thread::sleep_for(1ms);
    return done();
}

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
            ++dpcs;
        };
        b = &running(o);
        {
            HostCall call(machine);
            WRITE_PORT_USHORT(port(*fake.adapter, FakeDevice::kIntrMask), kCause);
        }
        threaded = std::make_unique<ThreadedRun>(machine, 2, IdleLooks::Never);
    }
    void TearDown() override {
        threaded.reset();
        if (b) b->halt();
        PlatformTest::TearDown();
    }

    FakeDevice spare;
    Binding* b = nullptr;
    std::unique_ptr<ThreadedRun> threaded;
    std::atomic<int> dpcs{0};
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

}  // namespace
}  // namespace emu::test
