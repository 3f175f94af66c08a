// A reader of a stack side's records (the bridge) sleeps until something is
// recorded: every completion, receive and link change must wake it, so that
// none waits for the next unrelated record.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/traffic.h"

namespace {

using Kind = emu::Binding::RecordKind;

TEST(RecordNotify, EveryCompletionReceiveAndLinkChangeIsAnnounced) {
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_NE(quiet, nullptr);
    {
        gbe8sim::Rig rig(*gbe8sim::FindVariant("GE-2C"), *gbe8sim::FindVariant("GE-1SC"), quiet);
        std::map<Kind, int> heard[2];
        for (int i = 0; i < 2; i++) {
            rig.binding(i).setRecordNotify([&heard, i](Kind kind) { heard[i][kind]++; });
        }
        ASSERT_TRUE(rig.loadDriver());
        ASSERT_TRUE(rig.bringUp());
        EXPECT_GT(heard[0][Kind::Status], 0) << "the link coming up";

        gbe8sim::Direction ab(rig.binding(0), rig.binding(1), gbe8sim::FrameMaker(rig.mac(0), rig.mac(1), 60, 200, 3));
        gbe8sim::Direction ba(rig.binding(1), rig.binding(0), gbe8sim::FrameMaker(rig.mac(1), rig.mac(0), 60, 200, 4));
        ab.send(8);
        ASSERT_TRUE(gbe8sim::SettleBoth(rig.machine(), ab, ba));
        EXPECT_GT(heard[0][Kind::Completion], 0);
        EXPECT_GT(heard[1][Kind::Receive], 0);
        EXPECT_EQ(heard[1][Kind::Completion], 0) << "adapter 1 sent nothing";

        const int statuses = heard[1][Kind::Status];
        ASSERT_TRUE(rig.flapLink());
        EXPECT_GE(heard[1][Kind::Status], statuses + 2) << "down and up again";

        for (int i = 0; i < 2; i++) rig.binding(i).setRecordNotify(nullptr);
        EXPECT_TRUE(rig.shutDown());
        EXPECT_TRUE(rig.verdict());
    }
    std::fclose(quiet);
}

}  // namespace
