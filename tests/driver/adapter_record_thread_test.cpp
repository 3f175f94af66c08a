// The adapter record's flags changed from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;

TEST_F(AdapterTest, FlagChangesFromTwoThreadsLoseNoBit) {
    Adapter* a = Allocate();
    ASSERT_NE(a, nullptr);
    // Two contexts change different bits of the same word at the same time;
    // a plain read-modify-write would lose one side's changes.
    constexpr int rounds = 20000;
    std::atomic<bool> go{false};
    auto toggle = [&](ULONG bit) {
        while (!go.load()) {
        }
        for (int i = 0; i < rounds; i++) {
            SetAdapterFlags(a, bit);
            ClearAdapterFlags(a, bit);
        }
        SetAdapterFlags(a, bit);
    };
    std::thread first(toggle, kHardwareError);
    std::thread second(toggle, kMediaDisconnected);
    go = true;
    first.join();
    second.join();
    EXPECT_EQ(a->Flags, kHardwareError | kMediaDisconnected);

    ChangeAdapterFlags(a, kHardwareError, kRemoved);
    EXPECT_EQ(a->Flags, kMediaDisconnected | kRemoved);
}

}  // namespace
