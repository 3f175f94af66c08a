// A low-power request racing the return of the last held frame, from two
// threads: whichever comes first, the request is finished exactly once and
// never left pending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "oid/oid.h"
#include "tests/driver/oid_fixture.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;
using gbe8::test::U32;

class PowerRaceTest : public LiveAdapterTest {};

TEST_F(PowerRaceTest, LowPowerRacingTheLastReturnIsFinishedOnce) {
    BringUp();
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    // At least kRounds, and on until some requests met held frames: on a
    // loaded machine the returner may not run at all for a while.
    constexpr int kRounds = 150;
    constexpr int kPendedWanted = 10;
    constexpr int kMaxRounds = 20 * kRounds;
    std::atomic<bool> done{false};
    std::atomic<int> pended{0};

    // Frames arrive while the receiver runs and are given back one by one.
    std::thread returner([&] {
        std::uint32_t tag = 1;
        while (!done.load()) {
            if (binding().heldReceives().empty()) {
                partner->inject(FrameToAdapter(tag++));
                machine.runPending();
            } else {
                binding().returnHeld(1, tag % 2 == 0);
            }
        }
    });

    for (int round = 0; round < kRounds || (pended.load() < kPendedWanted && round < kMaxRounds); round++) {
        emu::OidResult r = binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD3));
        if (r.status == NDIS_STATUS_PENDING) {
            pended++;
            for (int spin = 0; spin < 1'000'000 && r.pending(); spin++) {
                std::this_thread::yield();
            }
            ASSERT_FALSE(r.pending()) << "round " << round << ": never finished";
        }
        ASSERT_EQ(r.finalStatus(), NDIS_STATUS_SUCCESS) << "round " << round;
        EXPECT_EQ(adapter()->DevicePowerState, (ULONG)NdisDeviceStateD3);
        ASSERT_EQ(binding().set(OID_PNP_SET_POWER, U32(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    }
    done = true;
    returner.join();
    binding().returnHeld();

    EXPECT_GT(pended.load(), 0) << "the race was never run";
    std::size_t completions = 0;
    for (const auto& c : binding().oidCompletions()) {
        completions += c.oid == OID_PNP_SET_POWER;
    }
    EXPECT_EQ(completions, static_cast<std::size_t>(pended.load()));
}

}  // namespace
