// gbe8sim's command line: what each option sets, and a clear refusal with
// exit status 2 for anything it cannot run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "tools/gbe8sim/command_line.h"

namespace {

// Puts the program name in front, where main would find argv[0], so the tests list only what a
// user types after it. The insertion has to come before the pointers are taken, because it moves
// the strings that argv points into. Those strings belong to this call's own copy of the arguments
// and live until it returns.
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
    // Variant names match whatever their case, and a vendor:device pair is taken in place of a
    // name: fe-0e gives FE-0E and 10ec:8168 gives GE-2B. The order in the list decides which
    // becomes first and which second.
    EXPECT_STREQ(o.first.name, "FE-0E");
    EXPECT_STREQ(o.second.name, "GE-2B");
    EXPECT_EQ(o.frames, 77u);
    // The single value 100-200 is split at the dash into the two limits.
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
    // The vector comparison also checks order: the first --tap stays first.
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(c).taps, (std::vector<std::string>{"ta", "tb"}));
}

// Each parameter is a whole argument list without the program name, which Parse adds.
class BadCommandLine : public testing::TestWithParam<std::vector<std::string>> {};

// Checks only that the command line ends in status 2 and that something was printed; the wording
// is left to RefusedValue below. Both streams are captured, so the message may come out on either.
// The ASSERT on the alternative guards the std::get after it, which would throw if the options had
// been accepted.
TEST_P(BadCommandLine, IsRefusedWithStatusTwo) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto c = Parse(GetParam());
    std::string said = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 2);
    EXPECT_FALSE(said.empty());
}

// The size cases differ in what is wrong with them. The help gives 18 to 1514 as the limits, so
// 10-100 breaks the lower one and 60-9000 the upper one, 200-100 has both ends within the limits
// but reversed, and 60- lacks its upper end. For the bridge, one TAP is too few, and the same name
// given twice does not count as two.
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
                    std::vector<std::string>{"demo", "--pcap", ""},
                    std::vector<std::string>{"demo", "--pcap-clock", "sundial"},
                    std::vector<std::string>{"demo", "--stats", "0"},
                    std::vector<std::string>{"bridge", "--tap", "a", "--tap", "b", "--stats", "x"},
                    std::vector<std::string>{"bridge", "--tap", "a"},
                    std::vector<std::string>{"bridge", "--tap", "a", "--tap", "a"}));

// What a user reads for a value the run cannot take as given: one line
// naming the option, the value and what would do; nothing is clamped.
struct Refusal {
    std::vector<std::string> args;
    // The whole first line of output, without its newline.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal.
// With it, a failing case is shown as the command line that was tried.
void PrintTo(const Refusal& c, std::ostream* os) {
    for (const std::string& a : c.args)
        *os << a << ' ';
}

class RefusedValue : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedValue, SaysExactlyWhy) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto c = Parse(GetParam().args);
    std::string said = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 2);
    // Equality, not a search, so any change of wording in the parser has to be made here too. The
    // text from stderr comes first in the joined string, so its first line is the one compared.
    // Lines after the first are ignored, and output without a newline is compared whole, since
    // substr then gets npos as its length.
    EXPECT_EQ(said.substr(0, said.find('\n')), GetParam().message);
}

// Two kinds of bad number get different messages. Text that is not entirely a number, such as 12x,
// is refused as a whole and not read as 12. A well-formed number beyond the limits is called out
// of range: 10000001 is one past the largest frame count, and 18446744073709551616 is 2^64, one
// more than 64 bits can hold. A negative seed belongs to the second kind and must not wrap round
// to a large positive one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedValue,
    testing::Values(Refusal{{"--frames", "abc"}, "--frames: 'abc' is not a whole number (1 to 10000000)"},
                    Refusal{{"--frames", "12x"}, "--frames: '12x' is not a whole number (1 to 10000000)"},
                    Refusal{{"--frames", "10000001"}, "--frames: 10000001 is out of range (1 to 10000000)"},
                    Refusal{{"--seed", "-1"}, "--seed: -1 is out of range (0 to 18446744073709551615)"},
                    Refusal{{"--seed", "18446744073709551616"},
                            "--seed: 18446744073709551616 is out of range (0 to 18446744073709551615)"},
                    Refusal{{"--threads", "65"}, "--threads: 65 is out of range (1 to 64)"},
                    Refusal{{"--variant", "GE-1,GE-2B,GE-2C"}, "--variant: give exactly two variants, as A,B"},
                    Refusal{{"--variant", "GE-1,GE-9"}, "--variant: unknown variant 'GE-9' (see --help)"},
                    Refusal{{"--pcap", ""}, "--pcap: give a file name"},
                    Refusal{{"--pcap-clock", "sundial"}, "--pcap-clock: 'sundial' is neither wall nor machine"},
                    Refusal{{"bridge", "--tap", "a", "--tap", "b", "--threads", "0"},
                            "--threads: 0 is out of range (1 to 64)"},
                    Refusal{{"bridge", "--tap", "a", "--tap", "b", "--wire", "fast"},
                            "--wire: 'fast' is neither clocked nor unclocked"}));

// The value is 2^64 - 1, the last one accepted before the refused case above. A parser that went
// through a signed 64-bit integer or a double could not keep it exactly.
TEST(CommandLine, TheLargestSeedIsTakenWhole) {
    auto c = Parse({"--seed", "18446744073709551615"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(c));
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(c).seed, 18446744073709551615ull);
}

// An ambiguous id is accepted, not refused: 8168, here without its vendor part, fits two variants,
// the first one listed is taken, and a note on stderr says so.
TEST(CommandLine, APciIdOfSeveralVariantsSaysWhichItTook) {
    testing::internal::CaptureStderr();
    auto c = Parse({"--variant", "8168,GE-1"});
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(c));
    EXPECT_STREQ(std::get<gbe8sim::DemoOptions>(c).first.name, "GE-2B");
    EXPECT_NE(said.find("8168 names GE-2B, GE-2B-12; taking GE-2B"), std::string::npos) << said;
}

// Both commands are tried because each fills an options type of its own. The clock values are
// crossed as well, wall for the demo and machine for the bridge.
TEST(CommandLine, LiveFiguresAndTheCaptureClockAreTaken) {
    auto c = Parse({"--stats", "5", "--pcap-clock", "wall", "--pcap", "z.pcap"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::DemoOptions>(c));
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(c).statsSeconds, 5u);
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(c).pcapClock, gbe8sim::PcapClock::Wall);
    auto b = Parse({"bridge", "--tap", "a", "--tap", "b", "--stats", "2", "--pcap-clock", "machine"});
    ASSERT_TRUE(std::holds_alternative<gbe8sim::BridgeOptions>(b));
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(b).statsSeconds, 2u);
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(b).pcapClock, gbe8sim::PcapClock::Machine);
}

TEST(CommandLine, TheWireIsClockedUnlessAskedOtherwise) {
    using gbe8sim::Wire;
    // No check of the alternative is needed before these: std::get throws if the line was refused,
    // and that fails the test.
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(Parse({})).wire, Wire::Clocked);
    EXPECT_EQ(std::get<gbe8sim::DemoOptions>(Parse({"--wire", "unclocked"})).wire, Wire::Unclocked);
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(Parse({"bridge", "--tap", "a", "--tap", "b"})).wire, Wire::Clocked);
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(Parse({"bridge", "--tap", "a", "--tap", "b", "--wire", "unclocked"})).wire,
              Wire::Unclocked);
    EXPECT_EQ(std::get<gbe8sim::BridgeOptions>(Parse({"bridge", "--tap", "a", "--tap", "b", "--wire", "clocked"})).wire,
              Wire::Clocked);
}

TEST(CommandLine, VersionNamesTheProjectAndTheDriverAndExitsZero) {
    testing::internal::CaptureStdout();
    auto c = Parse({"--version"});
    std::string said = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 0);
    // The expected text is built from the version constants, so a new version number needs no edit
    // here. The comparison covers all of stdout, including the final newline.
    EXPECT_EQ(said, "gbe8sim " GBE8_VERSION " (the gbe8 project), driver version " +
                        std::to_string(kDriverMajorVersion) + "." + std::to_string(kDriverMinorVersion) + "\n");
}

TEST(CommandLine, BridgeHelpSaysWhatItNeedsAndWhichSignalsItAnswers) {
    testing::internal::CaptureStdout();
    auto c = Parse({"bridge", "--help"});
    std::string help = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    // Plain substring searches: they fix what the help must mention but leave its layout and order
    // free.
    for (const char* word :
         {"root", "SIGINT", "SIGTERM", "SIGUSR1", "SIGUSR2", "--stats", "--pcap-clock", "15", "--wire", "unclocked"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

TEST(CommandLine, HelpListsTheOptionsAndVariantsAndExitsZero) {
    testing::internal::CaptureStdout();
    auto c = Parse({"demo", "--help"});
    std::string help = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<gbe8sim::Exit>(c));
    EXPECT_EQ(std::get<gbe8sim::Exit>(c).code, 0);
    // The ranges here are user-visible limits. 1 to 10000000 also appears in the --frames refusals
    // above, so a new limit means changing both places.
    for (const char* word : {"--variant", "--frames", "--size", "--threads", "--pcap", "--seed", "--stats",
                             "--pcap-clock", "GE-2C", "FE-0E", "18 to 1514", "1 to 10000000", "Exit status"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    // Plain words for what an option takes, not the parser's type names.
    for (const char* label : {"UINT", "INT in", "TEXT"}) EXPECT_EQ(help.find(label), std::string::npos) << label;
}

}  // namespace
