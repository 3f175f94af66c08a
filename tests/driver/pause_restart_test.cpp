// Pause and restart through the stack side: a pause completes exactly once,
// and only after the stack has every indicated list back and the adapter
// owns none of the stack's sends; sends while paused complete as paused; and
// frames keep flowing, none lost or doubled, across repeated cycles.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

// Drives pause and restart through the binding of a started adapter and compares the results the
// stack sees with the driver's own RunState and counters. Held transmits and the receive policy
// decide what is outstanding when pause is called. With nothing outstanding the pause succeeds at
// once; otherwise it returns pending, and the last returned receive or the last finished send
// completes it. Tags carried in the frames let the last test compare whole sequences on the wire
// and at the stack.
class PauseTest : public LiveAdapterTest {
protected:
    void SetUp() override {
        LiveAdapterTest::SetUp();
        BringUp();
    }
    // Tags keep the partner's order, so one comparison with Range catches a lost, doubled or
    // reordered frame.
    std::vector<std::uint32_t> WireTags() {
        std::vector<std::uint32_t> tags;
        for (const auto& f : partner->takeCollected()) {
            tags.push_back(TagOf(f));
        }
        return tags;
    }
    std::vector<std::uint32_t> ReceivedTags() {
        std::vector<std::uint32_t> tags;
        for (const auto& r : binding().receives()) {
            tags.push_back(TagOf(r.bytes));
        }
        return tags;
    }
    // Builds consecutive tags: Range(1, 3) gives 1, 2, 3, and a count of 0 gives an empty vector.
    static std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t count) {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i < count; i++) {
            v.push_back(first + i);
        }
        return v;
    }
};

TEST_F(PauseTest, NothingOutstandingCompletesAtOnce) {
    EXPECT_EQ(binding().pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->RunState, (ULONG)kPaused);
    // A running adapter holds one activity reference, as the check after the restart shows. With
    // no receive out, the pause brings the count to 0.
    EXPECT_EQ(adapter()->RxActivityRefs, 0);
    // A pause that finishes inside the call reports by its return value alone, so no completion
    // may be counted.
    EXPECT_EQ(binding().pauseCompletions(), 0u);

    ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->RunState, (ULONG)kRunning);
    EXPECT_EQ(adapter()->RxActivityRefs, 1);
}

TEST_F(PauseTest, CompletesWithTheLastReturnedReceive) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    InjectFrames(1, 3);
    Run(1);
    ASSERT_EQ(binding().heldReceives().size(), 3u);

    EXPECT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    EXPECT_EQ(binding().returnHeld(1), 1u);
    EXPECT_EQ(binding().returnHeld(1), 1u);
    // Two of the three lists are back; the one still held must keep the adapter in kPausing.
    EXPECT_TRUE(binding().pausePending());
    EXPECT_EQ(adapter()->RunState, (ULONG)kPausing);
    EXPECT_EQ(binding().returnHeld(1), 1u);
    EXPECT_FALSE(binding().pausePending());
    EXPECT_EQ(binding().pauseCompletions(), 1u);
    EXPECT_EQ(adapter()->RunState, (ULONG)kPaused);
}

TEST_F(PauseTest, WaitsForSendsOnTheRingAndRefusesNewOnes) {
    controller->controls().holdTransmits(true);
    SendFrames(1, 2);
    Run(1);
    // Without both sends on the ring the pause could succeed at once and the wait below would go
    // untested.
    ASSERT_EQ(adapter()->TxBusyCount, 2);

    EXPECT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    SendFrames(50, 1);  // while pausing
    // Checked before any Run: the refused send completes within the send call itself.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_PAUSED), 1u);
    Run(1);
    EXPECT_TRUE(binding().pausePending()) << "completed while the adapter still owned two sends";

    controller->controls().holdTransmits(false);
    controller->controls().completeHeldTransmits(2);
    Run(1);
    // Only the two sends from before the pause succeed; the one sent while pausing is already
    // counted as paused.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 2u);
    EXPECT_FALSE(binding().pausePending());
    EXPECT_EQ(binding().pauseCompletions(), 1u);
    EXPECT_EQ(binding().sendsOutstanding(), 0u);
}

TEST_F(PauseTest, FailsTheWaitingSendsAndWaitsForThoseInFlight) {
    controller->controls().holdTransmits(true);
    const std::size_t blocks = (std::size_t)adapter()->TxCount;
    // Every control block is taken, so the last two sends have to queue, which TxWaitCount
    // confirms.
    SendFrames(1, blocks + 2);  // two more than there are control blocks
    Run(1);
    ASSERT_EQ(adapter()->TxWaitCount, 2);

    EXPECT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    // The queued sends never got a control block, so the pause fails them itself instead of
    // waiting for the controller.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_FAILURE), 2u) << "before the pause result came back";
    EXPECT_EQ(adapter()->TxWaitCount, 0);

    controller->controls().holdTransmits(false);
    controller->controls().completeHeldTransmits(blocks);
    Run(1);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), blocks);
    EXPECT_EQ(binding().pauseCompletions(), 1u);
}

TEST_F(PauseTest, RepeatedWhileFramesFlowBothWays) {
    // Lists come back after a delay, so a pause can also find receives outstanding.
    binding().setReceivePolicy(emu::ReceivePolicy::returnLater(3'000'000));
    std::uint32_t sentTag = 1000, paused = 0;
    std::uint32_t rxTag = 1;
    for (int cycle = 0; cycle < 5; cycle++) {
        // Cycles 1 and 3 hold transmits; cycles 0, 2 and 4 let them go.
        controller->controls().holdTransmits(cycle % 2 == 1);  // every other pause finds sends on the ring
        SendFrames(sentTag, 6);
        sentTag += 6;
        InjectFrames(rxTag, 5);
        rxTag += 5;
        Run(1);

        std::size_t before = binding().pauseCompletions();
        NDIS_STATUS status = binding().pause();
        // Both results are valid, as they depend on what is still out at that moment. The status
        // is kept because it decides whether a completion is expected below.
        ASSERT_TRUE(status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING);
        // Tags from 9000 up stay clear of the 1000 series, so a refused send that reached the wire
        // would break the WireTags comparison.
        SendFrames(9000 + paused, 2);
        paused += 2;
        InjectFrames(rxTag, 3);  // stay on the ring until the restart
        rxTag += 3;
        controller->controls().holdTransmits(false);
        controller->controls().completeHeldTransmits(SIZE_MAX);
        Run(5);
        ASSERT_FALSE(binding().pausePending()) << "cycle " << cycle;
        EXPECT_EQ(binding().pauseCompletions(), before + (status == NDIS_STATUS_PENDING ? 1 : 0));
        ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
        Run(5);
    }
    InjectFrames(rxTag, 1);  // the frames left on the ring come with the next interrupt
    rxTag += 1;
    Run(5);

    // Five cycles of 6 sends leave sentTag at 1030, so the wire must show 1000 to 1029. Five
    // cycles of 8 injected frames plus the final one must arrive as 1 to 41. With 10 paused sends,
    // completions total 40.
    EXPECT_EQ(WireTags(), Range(1000, sentTag - 1000));
    EXPECT_EQ(ReceivedTags(), Range(1, rxTag - 1));
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_PAUSED), paused);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), sentTag - 1000);
    EXPECT_EQ(Completions(), sentTag - 1000 + paused);
}

}  // namespace
