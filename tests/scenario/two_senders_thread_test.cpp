// Both adapters send at the same time from two host threads, as two
// processors would: frames cross the cable in both directions at once, each
// side's interrupt and DPC run on whichever thread is in the machine, and
// still every frame arrives intact and in order, and the verifier is clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/traffic.h"

namespace {

TEST(TwoSendersThreadTest, EveryFrameArrivesIntactWhileBothAdaptersSendAtOnce) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    {
        gbe8sim::Rig rig(*gbe8sim::FindVariant("GE-2C"), *gbe8sim::FindVariant("GE-2B"), quiet);
        ASSERT_TRUE(rig.loadDriver());
        ASSERT_TRUE(rig.bringUp());
        gbe8sim::Direction ab(rig.binding(0), rig.binding(1), gbe8sim::FrameMaker(rig.mac(0), rig.mac(1), 60, 1514, 7));
        gbe8sim::Direction ba(rig.binding(1), rig.binding(0), gbe8sim::FrameMaker(rig.mac(1), rig.mac(0), 60, 1514, 8));
        constexpr int kBatches = 25;
        auto sender = [](gbe8sim::Direction& d) {
            for (int i = 0; i < kBatches; i++) d.send(16);
        };
        std::thread first(sender, std::ref(ab));
        std::thread second(sender, std::ref(ba));
        first.join();
        second.join();
        rig.machine().advanceMs(1);
        ab.collect();
        ba.collect();
        for (const gbe8sim::Direction* d : {&ab, &ba}) {
            EXPECT_EQ(d->completedOk(), d->sent());
            EXPECT_EQ(d->matched(), d->sent()) << d->firstProblem();
            EXPECT_EQ(d->mismatched() + d->unexpected(), 0u);
        }
        EXPECT_TRUE(rig.shutDown());
        EXPECT_TRUE(rig.verdict()) << rig.machine().verifier().report();
    }
    std::fclose(quiet);
}

}  // namespace
