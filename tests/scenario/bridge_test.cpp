// gbe8sim bridge refuses TAP devices it cannot open with a clear error and
// exit status 2, before anything of the driver runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/gbe8sim/bridge.h"

namespace {

struct BadTap {
    const char* name;
    const char* said;  // what stderr must say
    bool needsRoot;    // the kernel looks at the device only for one allowed to attach
};

void PrintTo(const BadTap& c, std::ostream* os) {
    *os << c.name;
}

class BridgeTapTest : public testing::TestWithParam<BadTap> {};

TEST_P(BridgeTapTest, IsAClearErrorNotACrash) {
    if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to reach the kernel's check";
    gbe8sim::BridgeOptions options;
    options.first = *gbe8sim::FindVariant("GE-2C");
    options.second = *gbe8sim::FindVariant("GE-1SC");
    options.taps = {GetParam().name, "gbe8b"};
    testing::internal::CaptureStderr();
    int code = gbe8sim::RunBridge(options, stdout);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_NE(said.find(GetParam().said), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Names, BridgeTapTest,
    testing::Values(
        // Longer than any interface name may be: refused wherever this runs.
        BadTap{"gbe8-name-far-too-long-for-linux",
               "TAP device name 'gbe8-name-far-too-long-for-linux' is too long: at most 15 characters", false},
        BadTap{"lo", "lo is not a TAP device", true}),
    [](const auto& info) { return std::string(info.param.needsRoot ? "NotATap" : "TooLong"); });

}  // namespace
