// Spin locks and interlocked operations between threads running at once.
#include <atomic>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

using SyncThreadTest = PlatformTest;

// The thread's flag tells whether the second acquire got through: it is set only after that
// acquire returns, so it must stay false until this thread releases the lock.
TEST_F(SyncThreadTest, ContendedAcquireWaitsForTheOwner) {
    KSPIN_LOCK lock = 0;
    std::atomic<bool> taken{false};
    KIRQL old = KfAcquireSpinLock(&lock);
    std::thread other([&] {
        KIRQL o = KfAcquireSpinLock(&lock);
        taken = true;
        KfReleaseSpinLock(&lock, o);
    });
    // The yields give the other thread time to reach the lock, but do not prove that it has.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(taken.load()) << "the lock was taken while held";
    KfReleaseSpinLock(&lock, old);
    other.join();
    EXPECT_TRUE(taken.load());
    expectClean();
}

TEST_F(SyncThreadTest, InterlockedIncrementIsAtomicAcrossThreads) {
    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads of 10000 increments must give exactly 40000; two threads reading the
            // same old value would lose one.
            for (int i = 0; i < 10000; ++i)
                InterlockedIncrement(&counter);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace emu::test
