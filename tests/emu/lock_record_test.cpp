// What a thread holds stays known to the rest of the machine however its
// locks are released: after releases in any order, freeing the memory of a
// lock still held is reported, its release touches nothing, and every other
// lock is given back clean. Nesting deeper than the machine-wide record
// keeps is no fault either.
#include <algorithm>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

constexpr int kLocks = 4;
constexpr int kFreed = 2;  // the lock that lives in pool memory

struct ReleaseOrder {
    const char* name;
    std::vector<int> before;  // released before the memory of lock kFreed goes
};

void PrintTo(const ReleaseOrder& c, std::ostream* os) {
    *os << c.name;
}

const ReleaseOrder kOrders[] = {
    {"NoneReleased", {}},
    {"LastTakenFirst", {3}},
    {"FirstTakenFirst", {0}},
    {"TheOneBelow", {1}},
    {"TwoOutOfOrder", {1, 0}},
    {"AboveThenBelow", {3, 0}},
    {"AllButIt", {0, 3, 1}},
};

class LockRecordTest : public PlatformTest, public ::testing::WithParamInterface<ReleaseOrder> {};

TEST_P(LockRecordTest, AHeldLockFreedAfterOtherReleasesIsStillFound) {
    HostCall call(machine);
    auto* block = static_cast<KSPIN_LOCK*>(NdisAllocateMemoryWithTagPriority(nullptr, 64, kTag, NormalPoolPriority));
    KSPIN_LOCK live[kLocks] = {};
    std::vector<PKSPIN_LOCK> locks;
    for (int i = 0; i < kLocks; ++i)
        locks.push_back(i == kFreed ? &block[1] : &live[i]);
    *locks[kFreed] = 0;

    const KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
    for (PKSPIN_LOCK lock : locks)
        KefAcquireSpinLockAtDpcLevel(lock);
    std::vector<bool> released(kLocks, false);
    for (int i : GetParam().before) {
        KefReleaseSpinLockFromDpcLevel(locks[i]);
        released[i] = true;
    }
    expectClean();

    NdisFreeMemory(block, 0, 0);
    expectOnly(Rule::FreedWhileLockHeld);

    // The rest, last taken first.
    for (int i = kLocks; i-- > 0;) {
        if (!released[i])
            KefReleaseSpinLockFromDpcLevel(locks[i]);  // under ASan: nothing touches the freed word
    }
    machine.lowerIrql(old);
    expectClean();
    EXPECT_EQ(KeGetCurrentIrql(), old);
    for (int i = 0; i < kLocks; ++i) {
        if (i != kFreed) {
            EXPECT_EQ(live[i], 0u) << "lock " << i << " left taken";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, LockRecordTest, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

class LockNestingTest : public PlatformTest {};

TEST_F(LockNestingTest, NestingBeyondTheRecordReleasesClean) {
    // More than any driver nests, and more than the record lists.
    constexpr int kDeep = 300;
    // One beyond the record, its last slot, and one inside it.
    const std::vector<int> outOfOrder = {kDeep - 10, int(LockTracker::Record::kSlots) - 1, 5};
    std::vector<KSPIN_LOCK> locks(kDeep, 0);
    HostCall call(machine);
    const KIRQL old = KfAcquireSpinLock(&locks[0]);
    for (int i = 1; i < kDeep; ++i)
        KefAcquireSpinLockAtDpcLevel(&locks[i]);
    for (int i : outOfOrder)
        KefReleaseSpinLockFromDpcLevel(&locks[i]);
    for (int i = kDeep; i-- > 1;) {
        if (std::find(outOfOrder.begin(), outOfOrder.end(), i) == outOfOrder.end())
            KefReleaseSpinLockFromDpcLevel(&locks[i]);
    }
    KfReleaseSpinLock(&locks[0], old);
    expectClean();
    for (int i = 0; i < kDeep; ++i)
        EXPECT_EQ(locks[i], 0u) << i;
}

}  // namespace
}  // namespace emu::test
