// Another thread sees what a thread holds after that thread released some of
// its locks out of order: a release of one of the rest from elsewhere is a
// release by a thread that does not hold it, not of a lock nobody holds.
#include <future>
#include <string>
#include <thread>

#include "platform_fixture.h"

namespace emu::test {
namespace {

struct FirstRelease {
    const char* name;
    int index;  // of the three locks, taken in order, the one released first
};

void PrintTo(const FirstRelease& c, std::ostream* os) {
    *os << c.name;
}

const FirstRelease kFirst[] = {{"FirstTaken", 0}, {"Middle", 1}};

class LockRecordThreadTest : public PlatformTest, public ::testing::WithParamInterface<FirstRelease> {};

TEST_P(LockRecordThreadTest, AnotherThreadStillFindsTheLastLockHeld) {
    KSPIN_LOCK locks[3] = {};
    std::promise<void> ready, done;
    std::thread owner([&] {
        const KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
        for (KSPIN_LOCK& l : locks)
            KefAcquireSpinLockAtDpcLevel(&l);
        KefReleaseSpinLockFromDpcLevel(&locks[GetParam().index]);
        ready.set_value();
        done.get_future().wait();
        for (int i = 3; i-- > 0;) {
            if (i != GetParam().index)
                KefReleaseSpinLockFromDpcLevel(&locks[i]);
        }
        machine.lowerIrql(old);
    });
    ready.get_future().wait();
    {
        HostCall call(machine);
        const KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
        KefReleaseSpinLockFromDpcLevel(&locks[2]);
        machine.lowerIrql(old);
    }
    expectOnly(Rule::LockReleaseOtherThread);
    done.set_value();
    owner.join();
    expectClean();
    for (KSPIN_LOCK l : locks)
        EXPECT_EQ(l, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, LockRecordThreadTest, ::testing::ValuesIn(kFirst),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
