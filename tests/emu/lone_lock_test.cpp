// A driver's one spin lock taken and dropped at DISPATCH_LEVEL is the
// commonest platform call there is, and the cheapest way through it skips the
// full entry. Everything unusual about such a lock must still meet the rule it
// breaks: each case does one unusual thing to a lone lock and names what the
// verifier must record (nothing, for the plain case).
#include <optional>
#include <string>

#include "platform_fixture.h"

namespace emu::test {
namespace {

struct LoneLock {
    Machine& machine;
    KSPIN_LOCK& lock;      // a word of the test's own
    KSPIN_LOCK& other;     // a second one, never taken unless a case does
    KSPIN_LOCK* inPool;    // a word in pool memory the case may free
};

struct LoneLockCase {
    const char* name;
    void (*run)(LoneLock&);
    std::optional<Rule> rule;  // none: the case is clean
};

void PrintTo(const LoneLockCase& c, std::ostream* os) {
    *os << c.name;
}

const LoneLockCase kCases[] = {
    {"TakenAndDropped",
     [](LoneLock& l) {
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         EXPECT_NE(l.lock, 0u) << "a held lock carries its owner";
         KefReleaseSpinLockFromDpcLevel(&l.lock);
     },
     std::nullopt},
    {"TakenBelowDispatchLevel",
     [](LoneLock& l) {
         l.machine.lowerIrql(PASSIVE_LEVEL);
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         l.machine.raiseIrql(DISPATCH_LEVEL);
         KefReleaseSpinLockFromDpcLevel(&l.lock);
     },
     Rule::IrqlPlatformCall},
    {"DroppedAboveDispatchLevel",
     [](LoneLock& l) {
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         l.machine.raiseIrql(DEVICE_LEVEL);
         KefReleaseSpinLockFromDpcLevel(&l.lock);
         l.machine.lowerIrql(DISPATCH_LEVEL);
     },
     Rule::IrqlPlatformCall},
    {"DroppedWithoutBeingTaken", [](LoneLock& l) { KefReleaseSpinLockFromDpcLevel(&l.lock); },
     Rule::LockReleaseNotHeld},
    {"DroppedTheOneNotHeld",
     [](LoneLock& l) {
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         KefReleaseSpinLockFromDpcLevel(&l.other);
         KefReleaseSpinLockFromDpcLevel(&l.lock);
     },
     Rule::LockReleaseNotHeld},
    {"WordOverwrittenWhileHeld",
     [](LoneLock& l) {
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         l.lock = 0;  // re-initialised by the driver while it holds it
         KefReleaseSpinLockFromDpcLevel(&l.lock);
     },
     Rule::LockReleaseOtherThread},
    {"WordNotFree",
     [](LoneLock& l) {
         l.lock = 0xA5A5A5A4;  // what fresh pool memory holds
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         KefReleaseSpinLockFromDpcLevel(&l.lock);
     },
     Rule::InvalidParameter},
    {"NullLock",
     [](LoneLock&) {
         KefAcquireSpinLockAtDpcLevel(nullptr);
         KefReleaseSpinLockFromDpcLevel(nullptr);
     },
     Rule::InvalidParameter},
    {"InACrashShutdown",
     [](LoneLock& l) {
         l.machine.thread().shutdown = ShutdownKind::BugCheck;
         KefAcquireSpinLockAtDpcLevel(&l.lock);
         KefReleaseSpinLockFromDpcLevel(&l.lock);
         l.machine.thread().shutdown = ShutdownKind::None;
     },
     Rule::ForbiddenInShutdown},
    // Under ASan the release touching the freed word fails the run.
    {"MemoryFreedWhileHeld",
     [](LoneLock& l) {
         KSPIN_LOCK* freed = l.inPool;
         KefAcquireSpinLockAtDpcLevel(freed);
         NdisFreeMemory(freed, 0, 0);
         l.inPool = nullptr;
         KefReleaseSpinLockFromDpcLevel(freed);
     },
     Rule::FreedWhileLockHeld},
};

class LoneLockTest : public PlatformTest, public ::testing::WithParamInterface<LoneLockCase> {
protected:
    // A thread's first lock on a machine takes the long way, which sets up
    // its record: the cases are about every lock after that.
    static void warmUp(KSPIN_LOCK& lock) {
        KefAcquireSpinLockAtDpcLevel(&lock);
        KefReleaseSpinLockFromDpcLevel(&lock);
    }
};

TEST_P(LoneLockTest, MeetsItsRule) {
    HostCall call(machine);
    KSPIN_LOCK lock = 0, other = 0;
    auto* pool = static_cast<KSPIN_LOCK*>(NdisAllocateMemoryWithTagPriority(nullptr, 64, kTag, NormalPoolPriority));
    ASSERT_NE(pool, nullptr);
    *pool = 0;
    LoneLock l{machine, lock, other, pool};
    const KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
    warmUp(lock);
    GetParam().run(l);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(machine.thread().held.empty()) << "the lock stays listed as held";
    machine.lowerIrql(old);
    if (l.inPool)
        NdisFreeMemory(l.inPool, 0, 0);
    if (GetParam().rule)
        expectOnly(*GetParam().rule);
    else
        expectClean();
    if (GetParam().rule != Rule::InvalidParameter) {
        EXPECT_EQ(lock, 0u) << "the word is left taken";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoneLockTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A test's hook on the call runs inside it, the call named, however plain the lock.
TEST_F(LoneLockTest, AHookOnTheCallRunsInsideIt) {
    HostCall call(machine);
    KSPIN_LOCK lock = 0;
    int runs = 0;
    const char* inside = nullptr;
    const KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
    warmUp(lock);
    machine.setCallHook("KefReleaseSpinLockFromDpcLevel", [&] {
        ++runs;
        inside = machine.thread().call;
    });
    KefAcquireSpinLockAtDpcLevel(&lock);
    KefReleaseSpinLockFromDpcLevel(&lock);
    machine.setCallHook("KefReleaseSpinLockFromDpcLevel", {});
    machine.lowerIrql(old);
    EXPECT_EQ(runs, 1);
    EXPECT_STREQ(inside, "KefReleaseSpinLockFromDpcLevel");
    expectClean();
}

}  // namespace
}  // namespace emu::test
