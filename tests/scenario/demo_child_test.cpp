// The demo as a shell runs it, output on a pipe: each line arrives while
// the run goes on, --stats lines come every interval, and SIGINT or SIGTERM
// in the middle of the traffic halts, unloads and gives the verdict with
// the documented status (128 plus the signal) instead of killing the run.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "tests/scenario/child_run.h"

namespace {

using gbe8::scenario::ChildRun;

// More frames than any run here reaches before it is stopped.
const std::vector<std::string> kLongDemo = {"demo", "--frames", "10000000", "--threads", "2"};

TEST(DemoChild, PipedOutputArrivesWhileTheRunGoesOn) {
    ChildRun run(kLongDemo);
    ASSERT_TRUE(run.waitForLine("link: up")) << run.output();
    EXPECT_TRUE(run.running()) << "the lines came only at the end:\n" << run.output();
    run.signal(SIGTERM);
    run.finish();
}

TEST(DemoChild, StatsPrintsALinePerDirectionEachInterval) {
    std::vector<std::string> args = kLongDemo;
    args.insert(args.end(), {"--stats", "1"});
    ChildRun run(args);
    ASSERT_TRUE(run.waitForLine("stats: 1 -> 0: ")) << run.output();
    EXPECT_NE(run.output().find("stats: 0 -> 1: "), std::string::npos);
    EXPECT_NE(run.output().find(" frames/s, "), std::string::npos);
    EXPECT_NE(run.output().find(" Mbit/s; lost: 0 sends failed, 0 altered, 0 unknown"), std::string::npos)
        << run.output();
    run.signal(SIGTERM);
    run.finish();
}

struct Stop {
    int signal;
    const char* name;
};

void PrintTo(const Stop& c, std::ostream* os) {
    *os << c.name;
}

class DemoStopTest : public testing::TestWithParam<Stop> {};

TEST_P(DemoStopTest, HaltsUnloadsAndGivesTheVerdictWithTheDocumentedStatus) {
    ChildRun run(kLongDemo);
    ASSERT_TRUE(run.waitForLine("link: up")) << run.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the traffic
    run.signal(GetParam().signal);
    EXPECT_EQ(run.finish(), 128 + GetParam().signal) << run.output();
    const std::string& said = run.output();
    EXPECT_NE(said.find(std::string("traffic: stopped by ") + GetParam().name), std::string::npos) << said;
    for (const char* line : {"adapter 0: halted\n", "adapter 1: halted\n", "driver: unloaded, deregistered",
                             "verifier: no violations", "result: everything held that was sent before the stop"}) {
        EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoStopTest, testing::Values(Stop{SIGINT, "SIGINT"}, Stop{SIGTERM, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
