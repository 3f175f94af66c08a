// The transmitter is told to poll once per send call, and once per pass that
// restarts waiting lists or commits a frame whose scatter/gather list came
// late, not once per frame: the controller walks on while it owns
// descriptors. Whatever the shape of the call, every frame reaches the wire
// once and in order, and every list completes once, in order.
#include <gtest/gtest.h>

#include "rig/completion_order.h"
#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

struct KickCase {
    const char* name;
    int lists;
    int framesPerList;
    std::size_t pieces;  // MDLs per frame: up to 8 in place, more staged
    emu::SgDelivery delivery;
    int warmFrames;                   // sent and completed first, moving the ring's cursor
    std::uint64_t pollsInTheCall;     // while MiniportSendNetBufferLists runs
    std::uint64_t pollsUntilAllDone;  // the call and everything after it
};

void PrintTo(const KickCase& k, std::ostream* os) {
    *os << k.name;
}

class TxKickTest : public TxPathTest, public ::testing::WithParamInterface<KickCase> {
protected:
    std::uint64_t Polls() { return controller->stats().txPolls; }

    // Lists of one-piece frames, sent and completed in rounds that fit the
    // control blocks.
    void SendAndComplete(int frames) {
        while (frames > 0) {
            int now = std::min(frames, int(adapter->TxCount));
            std::vector<emu::NblLayout> lists;
            for (int i = 0; i < now; ++i)
                lists.push_back(ListOf({Piece(MakeFrame(60, std::uint8_t(i)))}));
            Send(std::move(lists));
            Complete();
            frames -= now;
        }
        Wire();
        binding().clearRecords();
    }
};

TEST_P(TxKickTest, FramesGoOutOnceAndInOrderWithOnePollPerDispatch) {
    const KickCase& k = GetParam();
    BringUp();
    SendAndComplete(k.warmFrames);
    ASSERT_EQ(adapter->TxBusyCount, 0);
    machine.setSgDelivery(k.delivery);

    std::vector<emu::NblLayout> lists;
    std::vector<Bytes> expected;
    for (int i = 0; i < k.lists; ++i) {
        std::vector<emu::FrameLayout> frames;
        for (int f = 0; f < k.framesPerList; ++f) {
            Bytes frame = MakeFrame(64 + (i * 37 + f * 11) % 1400, std::uint8_t(i * 5 + f));
            frames.push_back(Piece(frame, EvenSplits(frame.size(), k.pieces)));
            expected.push_back(frame);
        }
        lists.push_back(ListOf(std::move(frames)));
    }

    std::uint64_t before = Polls();
    std::vector<PNET_BUFFER_LIST> sent = Send(std::move(lists));
    EXPECT_EQ(Polls() - before, k.pollsInTheCall);

    std::vector<Bytes> wire;
    for (int round = 0; round < 1000 && Completions().size() < sent.size(); ++round) {
        machine.deliverDeferredSgLists();
        Complete();
        for (Bytes& b : Wire())
            wire.push_back(std::move(b));
    }
    for (Bytes& b : Wire())
        wire.push_back(std::move(b));
    EXPECT_EQ(Polls() - before, k.pollsUntilAllDone);
    EXPECT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected) << "every frame once, in the order it was given";

    auto done = Completions();
    ASSERT_EQ(done.size(), sent.size());
    const gbe8::rig::CompletionOrder order = gbe8::rig::OrderOfCompletions(sent, done);
    ASSERT_EQ(order.strangers, 0u) << "a list that was not sent";
    EXPECT_EQ(order.repeats, 0u) << "completed twice";
    EXPECT_TRUE(order.EachOnceInSendOrder(sent.size())) << "lists complete in the order they were given";
    for (const emu::SendCompletion& c : done)
        EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->TxBusyCount, 0);
    EXPECT_EQ(adapter->TxWaitCount, 0);
    EXPECT_EQ(adapter->TxKickOwed, 0);
    if (k.warmFrames > 0) {
        EXPECT_LT(DescriptorIndex(adapter->TxNextDescriptor), k.warmFrames % adapter->TxDescriptorCount)
            << "the frames went on from the start of the ring";
    }
    EXPECT_EQ(controller->stats().framesSent, std::uint64_t(k.warmFrames) + expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TxKickTest,
    ::testing::Values(KickCase{"OneFrame", 1, 1, 1, emu::SgDelivery::Immediate, 0, 1, 1},
                      KickCase{"FortyListsInOneCall", 40, 1, 1, emu::SgDelivery::Immediate, 0, 1, 1},
                      KickCase{"ListsOfThreeFramesInPieces", 20, 3, 5, emu::SgDelivery::Immediate, 0, 1, 1},
                      KickCase{"StagedFrames", 12, 2, 11, emu::SgDelivery::Immediate, 0, 1, 1},
                      // 1000 one-piece frames before: these wrap around the end of the ring.
                      KickCase{"AroundTheEndOfTheRing", 10, 1, 6, emu::SgDelivery::Immediate, 1000, 1, 1},
                      // 128 control blocks: 128 frames go with the call's poll, the other 72
                      // with the poll of the pass that restarts the waiting lists.
                      KickCase{"MoreFramesThanControlBlocks", 200, 1, 1, emu::SgDelivery::Immediate, 0, 1, 2},
                      // Lists delivered after the call: each frame is committed alone, and
                      // polled for as it is.
                      KickCase{"ScatterGatherAtTheEndOfTheCall", 6, 1, 2, emu::SgDelivery::EndOfHostCall, 0, 6, 6},
                      KickCase{"ScatterGatherOnDemand", 5, 2, 1, emu::SgDelivery::OnDemand, 0, 0, 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
