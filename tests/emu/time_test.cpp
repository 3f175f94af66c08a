// The virtual clock, the calibrated stall and NDIS events with timed waits.
#include "platform_fixture.h"

namespace emu::test {
namespace {

class TimeTest : public PlatformTest {};

TEST_F(TimeTest, TimersFireInTimeOrderWhenTheClockAdvances) {
    std::vector<int> fired;
    VirtualClock& clock = machine.clock();
    clock.schedule(300, [&] { fired.push_back(3); });
    clock.schedule(100, [&] { fired.push_back(1); });
    clock.schedule(100, [&] { fired.push_back(2); });  // same time: scheduling order
    auto cancelled = clock.schedule(200, [&] { fired.push_back(99); });
    clock.cancel(cancelled);
    EXPECT_TRUE(fired.empty()) << "nothing fires until time moves";
    // At 150 both timers due at 100 have fired and the one due at 300 has not.
    machine.advance(150);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    EXPECT_EQ(machine.nowNs(), 150u);
    // Moves on to 1150, past the 300 timer and past 200, where the cancelled one would have added
    // 99.
    machine.advance(1000);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(machine.nowNs(), 1150u);
}

TEST_F(TimeTest, ACallbackSeesItsOwnDueTimeAndMaySchedule) {
    VirtualClock& clock = machine.clock();
    std::vector<std::uint64_t> at;
    // The inner timer counts from the callback's own time, 10 + 5 = 15, and not from 100, where
    // the advance ends. It still fires within the same advance.
    clock.schedule(10, [&] {
        at.push_back(clock.nowNs());
        clock.schedule(5, [&] { at.push_back(clock.nowNs()); });
    });
    machine.advance(100);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{10, 15}));
}

TEST_F(TimeTest, StallAdvancesByMicroseconds) {
    std::uint64_t firedAt = 0;
    machine.clock().schedule(2500, [&] { firedAt = machine.clock().nowNs(); });
    // Two microseconds take the clock to 2000 ns, short of 2500. The third takes it to 3000, but
    // the callback still sees 2500, its due time.
    KeStallExecutionProcessor(2);
    EXPECT_EQ(firedAt, 0u);
    KeStallExecutionProcessor(1);
    EXPECT_EQ(firedAt, 2500u);
    EXPECT_EQ(machine.nowNs(), 3000u);
}

TEST_F(TimeTest, EventStateLivesInTheEvent) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    EXPECT_FALSE(NdisWaitEvent(&e, 1));
    NdisSetEvent(&e);
    EXPECT_TRUE(NdisWaitEvent(&e, 1));
    EXPECT_TRUE(NdisWaitEvent(&e, 1)) << "a set event stays set";
    NdisResetEvent(&e);
    EXPECT_FALSE(NdisWaitEvent(&e, 1));
    expectClean();
}

TEST_F(TimeTest, TimedOutWaitAdvancesTheClockByTheTimeout) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    EXPECT_FALSE(NdisWaitEvent(&e, 2000));
    // The limit is in milliseconds and the clock in nanoseconds; the wait itself moves the virtual
    // clock.
    EXPECT_EQ(machine.nowNs(), 2000000000ull);
}

TEST_F(TimeTest, WaitReturnsWhenATimerSetsTheEvent) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    // Due at 700 ms, well inside the limit of 2000 ms.
    machine.clock().schedule(700000000ull, [&] { NdisSetEvent(&e); });
    EXPECT_TRUE(NdisWaitEvent(&e, 2000));
    EXPECT_EQ(machine.nowNs(), 700000000ull) << "the wait ends when the event is set, not at the time-out";
}

TEST_F(TimeTest, WaitWithoutLimitRunsUntilTheEventIsSet) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    machine.clock().schedule(5000000000ull, [&] { NdisSetEvent(&e); });
    // A limit of 0 means none, so the clock runs on to the timer at 5 s.
    EXPECT_TRUE(NdisWaitEvent(&e, 0));
    EXPECT_EQ(machine.nowNs(), 5000000000ull);
}

TEST_F(TimeTest, WaitAboveDispatchIsAViolation) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    // Set beforehand, so the wait could succeed at once and the IRQL is all that is wrong with it.
    NdisSetEvent(&e);
    KSPIN_LOCK l = 0;
    KIRQL old = KfAcquireSpinLock(&l);
    NdisWaitEvent(&e, 10);
    KfReleaseSpinLock(&l, old);
    expectOnly(Rule::IrqlPlatformCall);
}

using TimeDeathTest = TimeTest;

TEST_F(TimeDeathTest, AWaitNothingCanSatisfyEndsTheRun) {
    // In this style GoogleTest starts the test afresh in a child process, which does not depend on
    // the threads of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    // No limit and no timer that could set the event: the wait could never end.
    EXPECT_DEATH(NdisWaitEvent(&e, 0), "wait-never-satisfied");
    // Waits in 2-second steps inside one host call, as a halt waiting for a
    // completion that never comes would do, end the run once a minute of
    // waiting has passed.
    EXPECT_DEATH(
        {
            HostCall call(machine);
            for (;;)
                NdisWaitEvent(&e, 2000);
        },
        "wait never satisfied");
}

TEST_F(TimeDeathTest, EndOfCallWorkThatNeverRunsOutEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A worker that returns true reports that it did something, so the loop over pending work
    // never finds an idle round.
    machine.addWorker([] { return true; });
    EXPECT_DEATH(machine.runPending(), "runaway-work");
}

TEST_F(TimeTest, TimedWaitsThatTimeOutInSeparateHostCallsNeverAddUp) {
    // A driver sleeping at PASSIVE_LEVEL: 2 s per call, 100 calls.
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    for (int i = 0; i < 100; ++i) {
        // Each pass is a host call of its own, so its 2 s are counted afresh. In a single call the
        // total of 200 s would pass the one-minute limit.
        HostCall call(machine);
        EXPECT_FALSE(NdisWaitEvent(&e, 2000));
    }
    EXPECT_EQ(machine.nowNs(), 200000000000ull);
    expectClean();
}

TEST_F(TimeTest, RepeatedTimedWaitsAreFineWhileSomethingIsPending) {
    NDIS_EVENT e;
    NdisInitializeEvent(&e);
    // While this timer is pending the event may still be set, so 44 time-outs, 88 s in all, do not
    // end the run.
    machine.clock().schedulePlatform(90000000000ull, [&] { NdisSetEvent(&e); });  // 90 s
    int waits = 0;
    while (!NdisWaitEvent(&e, 2000))
        ++waits;
    EXPECT_EQ(waits, 44) << "the 45th wait ends at 90 s with the event set";
    expectClean();
}

}  // namespace
}  // namespace emu::test
