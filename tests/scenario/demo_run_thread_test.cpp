// The demo on the threaded machine: each adapter's sends on a thread of its
// own, with and without processors that only take interrupts and DPCs.
#include <gtest/gtest.h>

#include "tests/scenario/run_capture.h"

namespace {

using gbe8::scenario::RunDemoCaptured;
using gbe8::scenario::ShortDemo;

class DemoThreadTest : public testing::TestWithParam<unsigned> {};

TEST_P(DemoThreadTest, PassesEveryFrameWithTheSendersOnThreadsOfTheirOwn) {
    gbe8sim::DemoOptions options = ShortDemo();
    options.threads = GetParam();
    auto run = RunDemoCaptured(options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("0 -> 1: 300 sent, 300 completed ok, 300 arrived intact"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 -> 0: 300 sent, 300 completed ok, 300 arrived intact"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Processors, DemoThreadTest, testing::Values(2u, 4u));

}  // namespace
