// Interrupt delivery against another thread: deregistration waits for an
// ISR that runs elsewhere.
#include <atomic>
#include <chrono>
#include <thread>

#include "interrupt_fixture.h"

namespace emu::test {
namespace {

TEST_F(InterruptTest, DeregistrationWaitsForAnIsrRunningOnAnotherThread) {
    std::atomic<bool> entered{false}, deregistering{false}, finished{false};
    fake.isr = [&](FakeAdapter& ad, PBOOLEAN) -> BOOLEAN {
        entered = true;
        while (!deregistering)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the other thread reach the wait
        WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrStatus), kCause);
        finished = true;
        return TRUE;
    };
    std::thread isrThread([&] {
        device.raise(kCause);
        machine.runPending();
    });
    while (!entered)
        std::this_thread::yield();
    bool finishedWhenDeregistered = false;
    std::thread other([&] {
        HostCall call(machine);
        deregistering = true;
        NdisMDeregisterInterruptEx(a().interrupt);
        finishedWhenDeregistered = finished;
    });
    other.join();
    isrThread.join();
    a().interrupt = nullptr;
    EXPECT_TRUE(finishedWhenDeregistered);
}

}  // namespace
}  // namespace emu::test
