// Buffers given back by the stack: where they go on the ring, and the two
// hand-offs the last one makes — to a pending pause and to a pending
// set-power request — made only once the whole returned chain is back.
#include <gtest/gtest.h>

#include "tests/support/receive_stand.h"

namespace {

using gbe8::test::ReceiveStandTest;

class RxReturnTest : public ReceiveStandTest {
protected:
    // Holding the lists lets each test choose when, and in what groups, they go back.
    void BeforeStart() override { binding().setReceivePolicy(emu::ReceivePolicy::hold()); }
    // Reads the back pointer that the driver keeps in the list's first reserved word.
    static RxControlBlock* Owner(PNET_BUFFER_LIST nbl) {
        return static_cast<RxControlBlock*>(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]);
    }
};

class ReturnLevelTest : public RxReturnTest, public ::testing::WithParamInterface<bool> {};

// The frames came from slots 0, 1 and 2, but the lists go back as 2, 0, 1. A slot therefore goes
// to whoever returns first, not to its former owner. The flag runs the same return at passive and
// at dispatch level.
TEST_P(ReturnLevelTest, ReturnedBuffersTakeTheFirstFreeSlotsInTheOrderReturned) {
    Inject(3);
    RunDeferred();
    std::vector<PNET_BUFFER_LIST> held = binding().heldReceives();
    ASSERT_EQ(held.size(), 3u);
    const LONG refs = adapter->RxActivityRefs;
    binding().returnNetBufferLists({held[2], held[0], held[1]}, GetParam());
    EXPECT_EQ(adapter->RxSlots[0], Owner(held[2]));
    EXPECT_EQ(adapter->RxSlots[1], Owner(held[0]));
    EXPECT_EQ(adapter->RxSlots[2], Owner(held[1]));
    EXPECT_EQ(adapter->RxFreeSlotHint, 3);
    EXPECT_EQ(adapter->RxIndicatedCount, 0);
    EXPECT_EQ(adapter->RxActivityRefs, refs - 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(adapter->RxSlots[i]->Flags, kRcbOnRing | kRcbFromBlock);
    ExpectPoolConsistent();
}

INSTANTIATE_TEST_SUITE_P(Levels, ReturnLevelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Dispatch" : "Passive");
                         });

// Three held lists and the running adapter make four references. The pause gives up one and stays
// pending; the returns take the rest from 3 to 0, and reaching 0 completes it.
TEST_F(RxReturnTest, TheLastOfThreeReturnsCompletesThePause) {
    Inject(3);
    RunDeferred();
    ASSERT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    EXPECT_EQ(adapter->RunState, (ULONG)kPausing);
    binding().returnHeld(1);
    binding().returnHeld(1);
    EXPECT_EQ(binding().pauseCompletions(), 0u);
    EXPECT_EQ(adapter->RunState, (ULONG)kPausing);
    binding().returnHeld(1);
    EXPECT_EQ(binding().pauseCompletions(), 1u);
    EXPECT_EQ(adapter->RunState, (ULONG)kPaused);
    EXPECT_EQ(adapter->RxActivityRefs, 0);
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Paused);
}

TEST_F(RxReturnTest, AReturnedChainCompletesThePauseOnceAllOfItIsBack) {
    Inject(3);
    RunDeferred();
    ASSERT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    // Each buffer goes back on the ring with a barrier before OWN: none of
    // them may still be outside the ring when the pause is reported.
    std::size_t barriersSeen = 0;
    machine.setBarrierHook([&] {
        barriersSeen++;
        EXPECT_EQ(binding().pauseCompletions(), 0u);
    });
    EXPECT_EQ(binding().returnHeld(3), 3u);
    machine.setBarrierHook(nullptr);
    // One barrier per buffer, so the check in the hook ran for all three.
    EXPECT_EQ(barriersSeen, 3u);
    EXPECT_EQ(binding().pauseCompletions(), 1u);
    EXPECT_EQ(adapter->RxOnRingCount, 768);
}

// Taking 765 of 768 buffers pushes the last frames into low-resources mode. Their lists come back
// within the indicate call and take no reference, so once the ordinary ones are returned the pause
// succeeds at once, without a separate completion.
TEST_F(RxReturnTest, FramesIndicatedUnderLowResourcesDoNotHoldUpAPause) {
    Inject(768 - 3);
    RunDeferred();
    binding().returnHeld();
    EXPECT_EQ(adapter->RxIndicatedCount, 0);
    ASSERT_EQ(binding().pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(binding().pauseCompletions(), 0u);
    ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
}

class SetPowerTest : public RxReturnTest {
protected:
    // The four bytes are a little-endian 4, the NDIS value for D3.
    emu::OidResult SetD3() { return binding().set(OID_PNP_SET_POWER, {4, 0, 0, 0}); }
};

// Two lists are out, so the request has to wait. Both go back in one chain, and the hook checks at
// each re-arm that no completion has been sent yet.
TEST_F(SetPowerTest, LowPowerIsReportedOnlyAfterTheWholeChainIsBack) {
    Inject(2);
    RunDeferred();
    emu::OidResult result = SetD3();
    ASSERT_EQ(result.status, NDIS_STATUS_PENDING);
    machine.setBarrierHook([&] { EXPECT_TRUE(binding().oidCompletions().empty()); });
    EXPECT_EQ(binding().returnHeld(2), 2u);
    machine.setBarrierHook(nullptr);
    ASSERT_FALSE(result.pending());
    EXPECT_EQ(result.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.completed().bytesRead, 4u);
    // The stored request is cleared on completion, and the count of one below shows that it was
    // completed just once.
    EXPECT_EQ(adapter->PendingOidRequest, nullptr);
    EXPECT_EQ(adapter->RxOnRingCount, 768);
    EXPECT_EQ(binding().oidCompletions().size(), 1u);
}

// Returned one at a time, the first list leaves one outstanding, and only the second may finish
// the request.
TEST_F(SetPowerTest, OneReturnOfTwoLeavesTheRequestPending) {
    Inject(2);
    RunDeferred();
    emu::OidResult result = SetD3();
    ASSERT_EQ(result.status, NDIS_STATUS_PENDING);
    binding().returnHeld(1);
    EXPECT_TRUE(result.pending());
    binding().returnHeld(1);
    EXPECT_EQ(result.finalStatus(), NDIS_STATUS_SUCCESS);
}

}  // namespace
