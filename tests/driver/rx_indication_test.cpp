// Receive processing seen from the stack: frames from the link partner
// arrive byte for byte in batches of 20, under every way the stack may give
// them back, and the pool's books stay straight.
#include <gtest/gtest.h>

#include "tests/support/receive_stand.h"

namespace {

using gbe8::test::Frame;
using gbe8::test::ReceiveStandTest;

struct PolicyCase {
    const char* name;
    emu::ReceivePolicy policy;
};

void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivePolicyTest : public ReceiveStandTest, public ::testing::WithParamInterface<PolicyCase> {
protected:
    void BeforeStart() override { binding().setReceivePolicy(GetParam().policy); }
    // Lets the stack give back whatever its policy still keeps.
    void LetStackReturn() {
        binding().returnHeld();
        machine.advance(2'000'000);
        machine.runPending();
    }
};

TEST_P(ReceivePolicyTest, FramesArriveByteForByteAndEveryListComesBackOnce) {
    std::vector<Frame> sent;
    // Three rounds of 300 frames go round the 768-descriptor ring more than once.
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 300; i++) {
            sent.push_back(MakeFrame(60 + (sent.size() * 37) % 1455, static_cast<std::uint8_t>(sent.size())));
            ASSERT_TRUE(partner->inject(sent.back()));
            if (i % 25 == 24) {
                RunDeferred();
            }
        }
        ExpectPoolConsistent();
        LetStackReturn();
        ExpectPoolConsistent();
        EXPECT_EQ(adapter->RxIndicatedCount, 0);
        EXPECT_EQ(adapter->RxActivityRefs, 1);
        EXPECT_EQ(adapter->RxOnRingCount, 768);
    }
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); i++) {
        ASSERT_EQ(got[i].bytes, sent[i]) << "frame " << i;
        EXPECT_EQ(got[i].flags, (ULONG)NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        EXPECT_EQ(got[i].port, 0u);
    }
    // Batches of 25 completed descriptors: 20 in one call, then 5.
    for (std::size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i].count, i % 25 < 20 ? 20u : 5u) << "frame " << i;
    }
    EXPECT_TRUE(binding().heldReceives().empty());
    EXPECT_EQ(adapter->RxClass.DirectedFrames, sent.size());
}

TEST_F(ReceiveStandTest, ABufferTheStackHoldsIsNeverGivenToTheController) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    Inject(300);
    RunDeferred();
    ASSERT_EQ(binding().heldReceives().size(), 300u);
    // The controller goes round the ring and finds the descriptors of the
    // held buffers empty: those frames are missed, none lands in a held buffer.
    const std::uint64_t missedBefore = controller->stats().rxMissed;
    Inject(500);
    EXPECT_EQ(controller->stats().rxMissed - missedBefore, 500u - 468u);
    binding().returnHeld();
    RunDeferred();
    EXPECT_EQ(binding().receives().size(), 300u + 468u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, ReceivePolicyTest,
    ::testing::Values(PolicyCase{"AtOncePassive", emu::ReceivePolicy::returnAtOnce(false)},
                      PolicyCase{"AtOnceDispatch", emu::ReceivePolicy::returnAtOnce(true)},
                      PolicyCase{"Inside", emu::ReceivePolicy::returnInside()},
                      PolicyCase{"Held", emu::ReceivePolicy::hold()},
                      PolicyCase{"LaterPassive", emu::ReceivePolicy::returnLater(1'000'000, false)},
                      PolicyCase{"LaterDispatch", emu::ReceivePolicy::returnLater(1'000'000, true)}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

}  // namespace
