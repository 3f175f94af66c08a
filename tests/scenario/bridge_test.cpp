// gbe8sim bridge refuses TAP devices it cannot open with a clear error and
// exit status 2, before anything of the driver runs.
#include <gtest/gtest.h>

#include "tools/gbe8sim/bridge.h"

namespace {

TEST(Bridge, TapsThatCannotBeOpenedAreAClearErrorNotACrash) {
    gbe8sim::BridgeOptions options;
    options.first = *gbe8sim::FindVariant("GE-2C");
    options.second = *gbe8sim::FindVariant("GE-1SC");
    // Longer than any interface name may be: refused wherever this runs.
    options.taps = {"gbe8-name-far-too-long-for-linux", "gbe8b"};
    testing::internal::CaptureStderr();
    int code = gbe8sim::RunBridge(options, stdout);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    EXPECT_NE(said.find("gbe8-name-far-too-long-for-linux"), std::string::npos) << said;
}

}  // namespace
