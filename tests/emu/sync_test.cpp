// IRQL, spin locks and interlocked operations.
#include <thread>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Checks the emulated kernel primitives by comparing IRQL, lock word and return value before and
// after each call. Lock tests hand the IRQL returned by an acquire back to the matching release,
// which is what restores the thread's level. Barrier tests observe calls through hooks on the
// machine, and the interlocked operations share one test body fed from a table.
class SyncTest : public PlatformTest {
protected:
    KSPIN_LOCK lock_ = 0;
};

TEST_F(SyncTest, ThreadsStartAtPassiveLevel) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Starts at a level the new thread should not report, so a store that never happened would
    // fail the test. The join makes reading it afterwards free of a race.
    KIRQL seen = HIGH_LEVEL;
    std::thread([&] { seen = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(seen, PASSIVE_LEVEL);
}

TEST_F(SyncTest, AcquireRaisesToDispatchAndReleaseRestores) {
    KSPIN_LOCK lock = 0;
    KIRQL old = KfAcquireSpinLock(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(lock, 0u) << "a held lock carries its owner";
    KfReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST_F(SyncTest, MemoryBarrierIsCountedAndRunsTheHookAtAnyIrql) {
    int seen = 0;
    machine.setBarrierHook([&] { ++seen; });
    KeMemoryBarrier();
    KIRQL old = KfAcquireSpinLock(&lock_);
    KeMemoryBarrier();
    KfReleaseSpinLock(&lock_, old);
    EXPECT_EQ(machine.barriers(), 2u);
    EXPECT_EQ(seen, 2);
    // With the hook removed, the third barrier must leave seen at 2. Removing it also ends the
    // machine's use of a local captured by reference.
    machine.setBarrierHook(nullptr);
    KeMemoryBarrier();
    EXPECT_EQ(seen, 2);
}

TEST_F(SyncTest, ACallHookOnTheMemoryBarrierRunsInsideIt) {
    int seen = 0;
    const char* inside = nullptr;
    machine.setCallHook("KeMemoryBarrier", [&] {
        ++seen;
        // The current call's name is read while the hook runs, which shows that the hook fires
        // within the barrier and not after it.
        inside = machine.thread().call;
    });
    KeMemoryBarrier();
    machine.setCallHook("KeMemoryBarrier", {});
    KeMemoryBarrier();
    EXPECT_EQ(seen, 1);
    EXPECT_STREQ(inside, "KeMemoryBarrier");
    EXPECT_EQ(machine.barriers(), 2u);
}

TEST_F(SyncTest, AtDpcLevelVariantsKeepTheIrql) {
    KSPIN_LOCK outer = 0, inner = 0;
    // The AtDpcLevel calls neither raise nor restore the IRQL, so the outer lock has to bring the
    // thread to DISPATCH_LEVEL first.
    KIRQL old = KfAcquireSpinLock(&outer);
    KefAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_NE(inner, 0u);
    KefReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(inner, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Acquired at DISPATCH_LEVEL, KfAcquireSpinLock returns DISPATCH_LEVEL.
    EXPECT_EQ(KfAcquireSpinLock(&inner), DISPATCH_LEVEL);
    // Restoring DISPATCH_LEVEL keeps the level the outer lock still needs; only the outer release
    // goes back to PASSIVE_LEVEL.
    KfReleaseSpinLock(&inner, DISPATCH_LEVEL);
    KfReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    expectClean();
}

TEST_F(SyncTest, IrqlIsPerThread) {
    KSPIN_LOCK lock = 0;
    KIRQL old = KfAcquireSpinLock(&lock);
    KIRQL seen = HIGH_LEVEL;
    std::thread([&] { seen = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(seen, PASSIVE_LEVEL);
    KfReleaseSpinLock(&lock, old);
}

TEST_F(SyncTest, UninitialisedLockWordIsReportedInsteadOfHanging) {
    KSPIN_LOCK lock = 0xA5A5A5A4;  // what fresh pool memory holds
    // A nonzero word looks like a held lock that nobody will release, so the acquire has to return
    // for the test to get any further.
    KIRQL old = KfAcquireSpinLock(&lock);
    KfReleaseSpinLock(&lock, old);
    expectOnly(Rule::InvalidParameter);
}

struct InterlockedCase {
    const char* name;
    LONG start;
    std::function<LONG(LONG volatile*)> op;
    // Increment and decrement return the new value, the other operations the value from before,
    // hence a separate field for what is left in memory.
    LONG returns;
    LONG after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// InterlockedCase.
void PrintTo(const InterlockedCase& c, std::ostream* os) {
    *os << c.name;
}

class InterlockedTest : public PlatformTest, public ::testing::WithParamInterface<InterlockedCase> {};

TEST_P(InterlockedTest, ReturnsAndStores) {
    LONG value = GetParam().start;
    EXPECT_EQ(GetParam().op(&value), GetParam().returns);
    EXPECT_EQ(value, GetParam().after);
}

// The compare-exchange cases start from 5: comparand 5 matches and stores 9, comparand 4 does not
// and leaves 5, and both return 5. The LONG casts are needed because 0x80000000 is an unsigned
// literal that brace initialisation would reject as narrowing. Names become test names, so they
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Ops, InterlockedTest,
    ::testing::Values(
        InterlockedCase{"Increment", 1, [](LONG volatile* p) { return InterlockedIncrement(p); }, 2, 2},
        InterlockedCase{"IncrementWraps", 0x7FFFFFFF, [](LONG volatile* p) { return InterlockedIncrement(p); },
                        LONG(0x80000000), LONG(0x80000000)},
        InterlockedCase{"Decrement", 1, [](LONG volatile* p) { return InterlockedDecrement(p); }, 0, 0},
        InterlockedCase{"Exchange", 5, [](LONG volatile* p) { return InterlockedExchange(p, 9); }, 5, 9},
        InterlockedCase{"CompareExchangeHit", 5, [](LONG volatile* p) { return InterlockedCompareExchange(p, 9, 5); },
                        5, 9},
        InterlockedCase{"CompareExchangeMiss", 5, [](LONG volatile* p) { return InterlockedCompareExchange(p, 9, 4); },
                        5, 5},
        InterlockedCase{"Or", 0x0F, [](LONG volatile* p) { return InterlockedOr(p, 0x30); }, 0x0F, 0x3F},
        InterlockedCase{"And", 0x3F, [](LONG volatile* p) { return InterlockedAnd(p, 0x30); }, 0x3F, 0x30}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
