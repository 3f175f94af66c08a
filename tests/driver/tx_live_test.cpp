// The transmit path inside the whole driver: completions come from the
// controller's interrupt and the deferred procedure, under every
// scatter/gather delivery policy, with more frames than control blocks.
#include <gtest/gtest.h>

#include "tests/support/live_adapter.h"
#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// These tests run sends through the whole driver and let the machine's clock, not a direct call,
// bring the completions. Mappings that are delivered late are handed over between short runs, so
// that freed control blocks can take up waiting frames. The link partner collects what was sent,
// and its frames are compared one by one with the list built beside the chains. A last test resets
// the adapter while a mapping is still outstanding.
class TxLiveTest : public LiveAdapterTest, public ::testing::WithParamInterface<emu::SgDelivery> {};

TEST_P(TxLiveTest, ChainsOfListsOfEveryShapeLeaveInOrderAndCompleteFromTheInterrupt) {
    BringUp();
    machine.setSgDelivery(GetParam());
    std::vector<Bytes> expected;
    std::size_t lists = 0;
    for (int call = 0; call < 6; ++call) {
        std::vector<emu::NblLayout> chain;
        for (int i = 0; i < 50; ++i) {
            std::vector<emu::FrameLayout> frames;
            for (int f = 0; f < 1 + (call + i) % 3; ++f) {
                // Lengths run from 42 to 42 + 1472 = 1514.
                Bytes frame = MakeFrame(42 + (call * 131 + i * 17 + f) % 1473, std::uint8_t(call * 50 + i));
                expected.push_back(frame);
                // From 1 to 14 pieces, so both in-place and staged frames occur within a chain.
                frames.push_back(Piece(frame, EvenSplits(frame.size(), 1 + (i + f) % 14)));
            }
            chain.push_back(ListOf(std::move(frames)));
        }
        // Counted before the chain is moved into the send.
        lists += chain.size();
        binding().send(std::move(chain), call % 2 == 1);
        machine.deliverDeferredSgLists();
    }
    // Bounded, so a lost completion ends in a failed expectation and not in an endless loop.
    // Mappings are delivered on each pass because completions can start further frames that need
    // one.
    for (int i = 0; i < 100 && Completions() < lists; ++i) {
        machine.deliverDeferredSgLists();
        Run(1);
    }
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), lists);
    std::vector<Bytes> wire = partner->takeCollected();
    ASSERT_EQ(wire.size(), expected.size());
    for (std::size_t i = 0; i < wire.size(); ++i)
        ASSERT_EQ(wire[i], OnWire(expected[i])) << "frame " << i;
    EXPECT_EQ(adapter()->TxBusyCount, 0);
    EXPECT_EQ(adapter()->TxWaitCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Delivery, TxLiveTest,
                         ::testing::Values(emu::SgDelivery::Immediate, emu::SgDelivery::EndOfHostCall,
                                           emu::SgDelivery::OnDemand),
                         [](const auto& info) {
                             switch (info.param) {
                             case emu::SgDelivery::Immediate:
                                 return "Immediate";
                             case emu::SgDelivery::EndOfHostCall:
                                 return "EndOfHostCall";
                             default:
                                 return "OnDemand";
                             }
                         });

}  // namespace

namespace {

using namespace gbe8::test;

TEST_F(LiveAdapterTest, AResetWhileAMappingIsOutstandingGivesItsListBackAndSendsOn) {
    BringUp();
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    PNET_BUFFER_LIST waiting =
        binding().send({ListOf({Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2))})}).front();
    // The first frame's mapping is still pending, so this list stays current and the next one has
    // to queue behind it.
    ASSERT_EQ(adapter()->TxCurrentNbl, waiting);
    PNET_BUFFER_LIST queued = binding().send({ListOf({Piece(MakeFrame(60, 3))})}).front();

    ASSERT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    // The reset cannot take the block back while its mapping is outstanding; the block is marked
    // and waits for the late delivery.
    EXPECT_EQ(TcbAt(adapter(), 0)->State, TcbState::kLate);
    while (machine.deliverDeferredSgLists() > 0)
        Run(1);
    Run(10);
    machine.setSgDelivery(emu::SgDelivery::Immediate);
    SendFrames(10, 3);
    Run(1);
    EXPECT_EQ(machine.resources().count(emu::ResourceKind::ScatterGatherList), 0u);
    auto done = binding().sendCompletions();
    // Two lists from before the reset and three sent after it.
    ASSERT_EQ(done.size(), 5u);
    // The queued list had no mapping under way and comes back first, although it was sent second.
    EXPECT_EQ(done[0].list, queued);
    EXPECT_EQ(done[0].status, NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(done[1].list, waiting);
    EXPECT_EQ(done[1].status, NDIS_STATUS_REQUEST_ABORTED) << "its first frame was lost to the reset";
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(done[i].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->TxBusyCount, 0);
    EXPECT_EQ(adapter()->TxCurrentNbl, nullptr);
}

}  // namespace
