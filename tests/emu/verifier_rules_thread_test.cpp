// The rule cases whose sequences need a second thread running at once.
#include <future>
#include <thread>

#include "rule_case.h"

namespace emu::test {
namespace {

const std::vector<RuleCase> kThreadCases = {
    {"LockReleaseOtherThread", Rule::LockReleaseOtherThread,
     [](RuleTest& t) {
         KSPIN_LOCK lock = 0;
         std::promise<void> held, released;
         std::thread owner([&] {
             KIRQL old = KfAcquireSpinLock(&lock);
             held.set_value();
             released.get_future().wait();
             KfReleaseSpinLock(&lock, old);
         });
         // Waiting here makes sure the owner already holds the lock. Without it the release below
         // could run first, on a lock nobody holds.
         held.get_future().wait();
         {
             HostCall call(t.m());
             KSPIN_LOCK other = 0;
             // Taking a second lock raises this thread to DISPATCH_LEVEL, as the FromDpcLevel
             // release requires, so ownership is the only thing wrong.
             KIRQL old = KfAcquireSpinLock(&other);
             KefReleaseSpinLockFromDpcLevel(&lock);
             KfReleaseSpinLock(&other, old);
         }
         // The owner blocks until this point, so it is still the holder during the foreign
         // release; join would hang without the signal.
         released.set_value();
         owner.join();
     },
     [](RuleTest&) {
         KSPIN_LOCK lock = 0;
         std::thread owner([&] {
             KIRQL old = KfAcquireSpinLock(&lock);
             KfReleaseSpinLock(&lock, old);
         });
         owner.join();
     }},
};

INSTANTIATE_TEST_SUITE_P(Rules, RuleTest, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
