// The demo end to end, in-process: the run succeeds only when every frame
// arrived intact, the adapters' counters agree and the verifier is clean.
#include <gtest/gtest.h>

#include "tests/scenario/run_capture.h"

namespace {

using gbe8::scenario::RunDemoCaptured;
using gbe8::scenario::ShortDemo;

// Both names must be ones FindVariant knows, because the test dereferences the lookup's result
// directly. The link text is matched as a substring of the captured output.
struct VariantPair {
    const char* first;
    const char* second;
    const char* link;  // what the run reports
};

// GoogleTest finds this overload by argument-dependent lookup and prints the pair's names when a
// case fails, instead of dumping the struct's bytes.
void PrintTo(const VariantPair& c, std::ostream* os) {
    *os << c.first << " and " << c.second;
}

class DemoRunTest : public testing::TestWithParam<VariantPair> {};

TEST_P(DemoRunTest, PassesEveryFrameBothWaysThroughPauseAndFlap) {
    gbe8sim::DemoOptions options = ShortDemo();
    options.first = *gbe8sim::FindVariant(GetParam().first);
    options.second = *gbe8sim::FindVariant(GetParam().second);
    auto run = RunDemoCaptured(options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The 300 here is the frame count ShortDemo sets, so a change there means changing these
    // strings too.
    EXPECT_NE(run.output.find("0 -> 1: 300 sent, 300 completed ok, 300 arrived intact"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 -> 0: 300 sent, 300 completed ok, 300 arrived intact"), std::string::npos);
    EXPECT_NE(run.output.find("paused and restarted"), std::string::npos);
    EXPECT_NE(run.output.find("link: down, reported by both adapters"), std::string::npos);
    EXPECT_NE(run.output.find(GetParam().link), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("verifier: no violations"), std::string::npos);
    // The summary's time and rate, the receive drops, and rows that end where their text does.
    EXPECT_NE(run.output.find("elapsed: "), std::string::npos);
    EXPECT_NE(run.output.find(" machine time), both ways together "), std::string::npos);
    EXPECT_NE(run.output.find("  rcv dropped "), std::string::npos);
    EXPECT_NE(run.output.find("adapter 1: halted\n"), std::string::npos);
    EXPECT_EQ(run.output.find(" \n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Pairs, DemoRunTest,
                         testing::Values(VariantPair{"GE-2C", "GE-1SC", "up at 1000 Mb/s full"},
                                         VariantPair{"GE-1", "FE-1E", "up at 100 Mb/s full"},
                                         VariantPair{"8168", "v14", "up at 100 Mb/s full"}));

TEST(DemoSizes, ShortFramesArrivePaddedAndLongOnesWhole) {
    gbe8sim::DemoOptions options = ShortDemo();
    // Sizes 18 to 59 all lie below Ethernet's 60-byte minimum (checksum not counted), so each of
    // those frames needs padding. 1514 is a 14-byte header plus a full 1500-byte payload, and
    // equal bounds leave no other size. Both passes share one options object and differ only in
    // these bounds.
    for (auto [min, max] : {std::pair<std::size_t, std::size_t>{18, 59}, {1514, 1514}}) {
        options.minSize = min;
        options.maxSize = max;
        auto run = RunDemoCaptured(options);
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
}

}  // namespace
