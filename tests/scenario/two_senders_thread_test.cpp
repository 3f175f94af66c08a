// Both adapters send at the same time from two host threads, as two
// processors would: frames cross the cable in both directions at once, and
// still every frame arrives intact and in order, and the verifier is clean.
// Once on the deterministic machine entered from two threads (each side's
// interrupt and DPC run on whichever thread is in the machine), and on the
// threaded machine, where they run on the processor the line is routed to.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/traffic.h"

namespace {

struct Machine {
    const char* name;
    unsigned processors;  // 0: the deterministic machine
};

void PrintTo(const Machine& c, std::ostream* os) {
    *os << c.name;
}

class TwoSendersThreadTest : public ::testing::TestWithParam<Machine> {};

TEST_P(TwoSendersThreadTest, EveryFrameArrivesIntactWhileBothAdaptersSendAtOnce) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    {
        gbe8sim::Rig rig(*gbe8sim::FindVariant("GE-2C"), *gbe8sim::FindVariant("GE-2B"), quiet);
        if (GetParam().processors > 0) rig.goThreaded(GetParam().processors);
        ASSERT_TRUE(rig.loadDriver());
        ASSERT_TRUE(rig.bringUp());
        gbe8sim::Direction ab(rig.binding(0), rig.binding(1), gbe8sim::FrameMaker(rig.mac(0), rig.mac(1), 60, 1514, 7));
        gbe8sim::Direction ba(rig.binding(1), rig.binding(0), gbe8sim::FrameMaker(rig.mac(1), rig.mac(0), 60, 1514, 8));
        constexpr int kBatches = 25;
        auto sender = [&rig](gbe8sim::Direction& d, unsigned processor) {
            rig.machine().pinToProcessor(processor);
            for (int i = 0; i < kBatches; i++) d.send(16);
        };
        std::thread first(sender, std::ref(ab), 0u);
        std::thread second(sender, std::ref(ba), 1u);
        first.join();
        second.join();
        EXPECT_TRUE(gbe8sim::SettleBoth(rig.machine(), ab, ba));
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

INSTANTIATE_TEST_SUITE_P(Machines, TwoSendersThreadTest,
                         ::testing::Values(Machine{"DeterministicFromTwoThreads", 0}, Machine{"TwoProcessors", 2},
                                           Machine{"FourProcessors", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
