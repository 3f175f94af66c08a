// gbe8sim's command line: what each option sets, and a clear refusal with
// exit status 2 for anything it cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/gbe8sim/command_line.h"

namespace {

gbe8sim::Command Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "gbe8sim");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return gbe8sim::ParseCommandLine(int(argv.size()), argv.data());
}

TEST(CommandLine, DemoIsTheDefaultAndTakesEveryOption) {
    auto none = Parse({});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(none));
    auto c = Parse({"demo", "--variant", "fe-0e,10ec:8168", "--frames", "77", "--size", "100-200", "--threads", "1",
                    "--pcap", "x.pcap", "--seed", "9"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(c));
    const auto& o = std::get<gbe8sim::DemoOptions>(c);
    EXPECT_STREQ(o.first.name, "FE-0E");
    EXPECT_STREQ(o.second.name, "GE-2B");
    EXPECT_EQ(o.frames, 77u);
    EXPECT_EQ(o.minSize, 100u);
    EXPECT_EQ(o.maxSize, 200u);
    EXPECT_EQ(o.pcapFile, "x.pcap");
    EXPECT_EQ(o.seed, 9u);
}

TEST(CommandLine, OptionsWithoutACommandAreTheDemos) {
    auto c = Parse({"--frames", "12", "--pcap", "y.pcap"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(c));
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(c).frames, 12u);
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(c).pcapFile, "y.pcap");
}

TEST(CommandLine, BridgeTakesTwoTaps) {
    auto c = Parse({"bridge", "--tap", "ta", "--tap", "tb"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::BridgeOptions>(c));
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(c).taps, (std::vector<std::string>{"ta", "tb"}));
}

class BadCommandLine : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLine, IsRefusedWithStatusTwo) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto c = Parse(GetParam());
    std::string said = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 2);
    EXPECT_FALSE(said.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    testing::Values(std::vector<std::string>{"demo", "--variant", "GE-2C"},
                    std::vector<std::string>{"demo", "--variant", "GE-2C,GE-9"},
                    std::vector<std::string>{"demo", "--variant", "GE-2C,8139"},
                    std::vector<std::string>{"demo", "--frames", "0"},
                    std::vector<std::string>{"demo", "--frames", "many"},
                    std::vector<std::string>{"demo", "--size", "200-100"},
                    std::vector<std::string>{"demo", "--size", "10-100"},
                    std::vector<std::string>{"demo", "--size", "60-9000"},
                    std::vector<std::string>{"demo", "--size", "60-"},
                    std::vector<std::string>{"demo", "--threads", "0"},
                    std::vector<std::string>{"demo", "--bogus"}, std::vector<std::string>{"fly"},
                    std::vector<std::string>{"bridge", "--tap", "a"},
                    std::vector<std::string>{"bridge", "--tap", "a", "--tap", "a"}));

TEST(CommandLine, HelpListsTheOptionsAndVariantsAndExitsZero) {
    testing::internal::CaptureStdout();
    auto c = Parse({"demo", "--help"});
    std::string help = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 0);
    for (const char* word : {"--variant", "--frames", "--size", "--threads", "--pcap", "--seed", "GE-2C", "FE-0E"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

}  // namespace
