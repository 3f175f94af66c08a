// Giving up on sends: the wait queue failed for a pause or reset, waiting
// lists cancelled by id, frames in flight aborted after a reset, the queue
// drained, and a reset that meets a dispatch waiting for its mapping.
#include <gtest/gtest.h>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// Drives the ways a send can end without reaching the wire normally, and checks who gets the list
// back, with which status and at which IRQL. The tests first bring lists into a chosen state:
// queued by a blocking flag, partly in flight because the 128 blocks ran out, or stuck in dispatch
// because their mapping is held back. Then they call the driver's fail, cancel, abort or drain
// routine, most of which need the transmit lock held. A list completes once nothing refers to it
// any more, so frames in flight or a dispatch under way postpone its completion, and the tests
// release these last.
class TxAbortTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        BringUp();
    }
    // Lists that wait because sends are blocked for a moment.
    std::vector<PNET_BUFFER_LIST> Queue(std::vector<emu::NblLayout> lists) {
        // The flag makes the driver queue the lists instead of dispatching them. Clearing it
        // afterwards does not start them, so they are still waiting when the test acts, and it
        // leaves no reason in Flags for FailWaitQueue to pick up.
        SetAdapterFlags(adapter, kResetInProgress);
        std::vector<PNET_BUFFER_LIST> sent = Send(std::move(lists));
        ClearAdapterFlags(adapter, kResetInProgress);
        return sent;
    }
    static emu::NblLayout One(std::uint8_t seed, PVOID cancelId = nullptr) {
        return ListOf({Piece(MakeFrame(60, seed))}, cancelId);
    }
    // The status FailWaitQueue returns is also the one it gives the lists, and it is derived from
    // the adapter flags. A test therefore sets the flag for the reason it wants before calling
    // this.
    NDIS_STATUS FailQueue() {
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        WithTxLockRaised([&] { status = FailWaitQueue(adapter); });
        return status;
    }
};

TEST_F(TxAbortTest, FailWaitQueueCompletesEveryWaitingListInOneCall) {
    std::vector<PNET_BUFFER_LIST> sent = Queue({One(1), One(2)});
    // The lists were queued under kResetInProgress, but the status follows the flag set at the
    // time of failing: a missing link gives NDIS_STATUS_NO_CABLE.
    SetAdapterFlags(adapter, kMediaDisconnected);
    EXPECT_EQ(FailQueue(), NDIS_STATUS_NO_CABLE);
    ClearAdapterFlags(adapter, kMediaDisconnected);
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(done[i].list, sent[i]);
        EXPECT_EQ(done[i].status, NDIS_STATUS_NO_CABLE);
        // Equal call numbers show that the lists were chained and handed to NDIS together.
        EXPECT_EQ(done[i].completeCall, done[0].completeCall);
        EXPECT_EQ(done[i].irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(adapter->TxWaitCount, 0);
    EXPECT_EQ(adapter->TxWaitHead, nullptr);
    EXPECT_EQ(adapter->TxWaitTail, nullptr);
    EXPECT_EQ(FailQueue(), NDIS_STATUS_FAILURE) << "an empty queue; nothing set in Flags";
    EXPECT_EQ(Completions().size(), 2u);
}

TEST_F(TxAbortTest, FailWaitQueueLeavesAListWithFramesInFlightToItsLastFrame) {
    // 126 of the 128 blocks are taken, so the four-frame list gets two frames into the ring and
    // keeps waiting with the other two.
    Occupy(126);
    std::vector<emu::FrameLayout> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(Piece(MakeFrame(60, std::uint8_t(i))));
    PNET_BUFFER_LIST list = Send({ListOf(frames)}).front();
    ASSERT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{list});
    SetAdapterFlags(adapter, kResetInProgress);
    EXPECT_EQ(FailQueue(), NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_TRUE(WaitQueue().empty());
    // Failing the queue drops the two unsent frames, but the two in flight still refer to the
    // list, so it must not go back to NDIS yet.
    EXPECT_EQ(Outstanding(list), 2);
    EXPECT_EQ(Completions().size(), 0u);
    ClearAdapterFlags(adapter, kResetInProgress);
    ReleaseHeld();
    auto done = Completions();
    // 126 lists from Occupy and this one make 127 completions, while the wire saw 126 + 2 = 128
    // frames.
    ASSERT_EQ(done.size(), 127u);
    EXPECT_EQ(done.back().list, list);
    EXPECT_EQ(done.back().status, NDIS_STATUS_RESET_IN_PROGRESS) << "the failure survives the completion";
    EXPECT_EQ(Wire().size(), 128u);
}

TEST_F(TxAbortTest, FailWaitQueueLeavesTheListBeingDispatchedAtTheHead) {
    // With delivery on demand, the mapping of the first frame stays pending. The list is then both
    // TxCurrentNbl and the head of the wait queue, and later sends line up behind it.
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    PNET_BUFFER_LIST dispatching = Send({ListOf({Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2))})}).front();
    ASSERT_EQ(adapter->TxCurrentNbl, dispatching);
    std::vector<PNET_BUFFER_LIST> others = Send({One(3), One(4)});
    SetAdapterFlags(adapter, kHardwareError);
    EXPECT_EQ(FailQueue(), NDIS_STATUS_DEVICE_FAILED);
    // The pending mapping callback will come back to this list, so it has to stay queued. Head,
    // tail and count must then all describe a queue of one.
    EXPECT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{dispatching});
    EXPECT_EQ(adapter->TxWaitTail, dispatching);
    EXPECT_EQ(adapter->TxWaitCount, 1);
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].list, others[0]);
    EXPECT_EQ(done[1].list, others[1]);
    EXPECT_EQ(done[0].status, NDIS_STATUS_DEVICE_FAILED);
    ClearAdapterFlags(adapter, kHardwareError);
    // Delivering the first frame's mapping lets the dispatch go on and ask for the second one's,
    // so delivery repeats until a round hands over nothing.
    while (machine.deliverDeferredSgLists() > 0) {
    }
    EXPECT_EQ(Wire().size(), 2u);
    Complete();
    ASSERT_EQ(Completions().size(), 3u);
    EXPECT_EQ(Completions()[2].list, dispatching);
    // The list was skipped altogether, not marked as failed, so it ends as an ordinary successful
    // send.
    EXPECT_EQ(Completions()[2].status, NDIS_STATUS_SUCCESS);
}

struct CancelCase {
    const char* name;
    int cancel;                     // which of three queued lists carries the id (-1: none)
    // Indices into the three queued lists, in queue order. At least one must remain, because the
    // test reads left.back().
    std::vector<int> left;          // what stays queued
    // The IRQL at which the cancel call is made; the completion must come at the same level.
    KIRQL at;
};

void PrintTo(const CancelCase& k, std::ostream* os) {
    *os << k.name;
}

class TxCancelTest : public TxAbortTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(TxCancelTest, CancelledListsLeaveTheQueueAborted) {
    const CancelCase& k = GetParam();
    // The lists that are not to be cancelled carry the ids 1 to 3, none of which equals 0x5A. With
    // cancel at -1 no list matches, and the queue must come through unchanged.
    PVOID id = reinterpret_cast<PVOID>(0x5A);
    std::vector<emu::NblLayout> lists;
    for (int i = 0; i < 3; ++i)
        lists.push_back(One(std::uint8_t(i), i == k.cancel ? id : reinterpret_cast<PVOID>(std::uintptr_t(i + 1))));
    std::vector<PNET_BUFFER_LIST> sent = Queue(std::move(lists));
    binding().cancelSend(id, k.at);
    std::vector<PNET_BUFFER_LIST> left;
    for (int i : k.left)
        left.push_back(sent[i]);
    EXPECT_EQ(WaitQueue(), left);
    // Taking out the last list has to move the tail back to its predecessor: cancelling index 2
    // leaves {0, 1}, with the tail at list 1. A stale tail would link the next send to a list
    // already given back.
    EXPECT_EQ(adapter->TxWaitTail, left.back());
    EXPECT_EQ(adapter->TxWaitCount, LONG(left.size()));
    auto done = Completions();
    ASSERT_EQ(done.size(), k.cancel >= 0 ? 1u : 0u);
    if (k.cancel >= 0) {
        EXPECT_EQ(done[0].list, sent[k.cancel]);
        EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
        EXPECT_EQ(done[0].irql, k.at);
        // The dispatch-level flag tells NDIS the caller's IRQL, so it may be set just when the
        // cancel ran at DISPATCH_LEVEL.
        EXPECT_EQ(done[0].flags, k.at == DISPATCH_LEVEL ? (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0u);
    }
    // The remaining lists are still queued here. The completion pass also restarts the wait queue,
    // which puts them on the wire.
    Complete();
    EXPECT_EQ(Wire().size(), left.size());
}

INSTANTIATE_TEST_SUITE_P(Which, TxCancelTest,
                         ::testing::Values(CancelCase{"First", 0, {1, 2}, PASSIVE_LEVEL},
                                           CancelCase{"Middle", 1, {0, 2}, PASSIVE_LEVEL},
                                           CancelCase{"LastMakesThePreviousTheTail", 2, {0, 1}, PASSIVE_LEVEL},
                                           CancelCase{"MiddleAtDispatch", 1, {0, 2}, DISPATCH_LEVEL},
                                           CancelCase{"NoMatch", -1, {0, 1, 2}, PASSIVE_LEVEL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxAbortTest, CancellingEveryListWithOneIdTakesThemAllInOneCall) {
    PVOID id = reinterpret_cast<PVOID>(0x77);
    // A list with another id sits between the matching ones, so the walk has to unlink on both
    // sides of it and still return the matches in their queue order.
    std::vector<PNET_BUFFER_LIST> sent = Queue({One(1, id), One(2), One(3, id), One(4, id)});
    binding().cancelSend(id);
    EXPECT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{sent[1]});
    auto done = Completions();
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].list, sent[0]);
    EXPECT_EQ(done[1].list, sent[2]);
    EXPECT_EQ(done[2].list, sent[3]);
    EXPECT_EQ(done[2].completeCall, done[0].completeCall);
}

TEST_F(TxAbortTest, CancelOfAListPartlyInFlightDropsItsRestAndCompletesItLater) {
    PVOID id = reinterpret_cast<PVOID>(0x31);
    // One block is left, so the first of the list's three frames goes into the ring and the other
    // two wait.
    Occupy(127);
    std::vector<emu::FrameLayout> frames = {Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2)), Piece(MakeFrame(60, 3))};
    PNET_BUFFER_LIST list = Send({ListOf(frames, id)}).front();
    ASSERT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{list});
    binding().cancelSend(id);
    EXPECT_TRUE(WaitQueue().empty());
    EXPECT_EQ(Outstanding(list), 1);
    EXPECT_TRUE(Completions().empty());
    ReleaseHeld();
    auto done = Completions();
    // 127 lists from Occupy plus this one. The abort status set by the cancel has to last until
    // the frame in flight finishes.
    ASSERT_EQ(done.size(), 128u);
    EXPECT_EQ(done.back().list, list);
    EXPECT_EQ(done.back().status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(Wire().size(), 128u) << "only its first frame went";
}

TEST_F(TxAbortTest, CancelLeavesTheListBeingDispatched) {
    PVOID id = reinterpret_cast<PVOID>(0x42);
    // The held-back mapping keeps the list in dispatch. Cancelling it now would return a list that
    // the mapping callback still uses, so the cancel passes it over and the send succeeds.
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    PNET_BUFFER_LIST list = Send({One(1, id)}).front();
    ASSERT_EQ(adapter->TxCurrentNbl, list);
    binding().cancelSend(id);
    EXPECT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{list});
    EXPECT_TRUE(Completions().empty());
    machine.deliverDeferredSgLists();
    Complete();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_SUCCESS);
}

class TxAbortInFlightTest : public TxAbortTest, public ::testing::WithParamInterface<KIRQL> {};

// Five frames in four lists are held by the controller. The two frames of the second list must
// produce one completion, not two.
TEST_P(TxAbortInFlightTest, EveryBlockInFlightIsReleasedUncounted) {
    const KIRQL at = GetParam();
    controller->controls().holdTransmits(true);
    std::vector<PNET_BUFFER_LIST> sent =
        Send({One(1), ListOf({Piece(MakeFrame(60, 2)), Piece(MakeFrame(60, 3))}), One(4), One(5)});
    ASSERT_EQ(adapter->TxBusyCount, 5);
    {
        emu::HostCall call(machine);
        KIRQL old = machine.raiseIrql(at);
        // Taking the lock raises to DISPATCH_LEVEL, yet the completions below are recorded at the
        // caller's level. AbortInFlightSends therefore needs the old IRQL to let go of the lock
        // around the completion call, and it returns with the lock held again for InitTxRing.
        adapter->TxLock.OldIrql = KfAcquireSpinLock(&adapter->TxLock.SpinLock);
        AbortInFlightSends(adapter, adapter->TxLock.OldIrql);
        EXPECT_EQ(adapter->TxBusyCount, 0);
        EXPECT_EQ(adapter->TxHead, adapter->TxTail);
        InitTxRing(adapter);  // as the reset does next: nothing is left for the controller
        KfReleaseSpinLock(&adapter->TxLock.SpinLock, adapter->TxLock.OldIrql);
        machine.lowerIrql(old);
    }
    auto done = Completions();
    ASSERT_EQ(done.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(done[i].list, sent[i]);
        EXPECT_EQ(done[i].status, NDIS_STATUS_REQUEST_ABORTED);
        EXPECT_EQ(done[i].irql, at);
        EXPECT_EQ(done[i].flags, at == DISPATCH_LEVEL ? (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0u);
    }
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 0u);
    // Each aborted block had a mapping of its own, and all five must have gone back to NDIS.
    EXPECT_EQ(machine.resources().count(emu::ResourceKind::ScatterGatherList), 0u);
}

INSTANTIATE_TEST_SUITE_P(At, TxAbortInFlightTest, ::testing::Values(PASSIVE_LEVEL, DISPATCH_LEVEL),
                         [](const auto& info) { return info.param == PASSIVE_LEVEL ? "Passive" : "Dispatch"; });

TEST_F(TxAbortTest, DrainWaitQueueDoesNothingWhileSendsAreBlocked) {
    std::vector<PNET_BUFFER_LIST> sent = Queue({One(1), One(2), One(3)});
    SetAdapterFlags(adapter, kResetInProgress);
    // Starts as a failure so that the success checked below can come from DrainWaitQueue alone.
    // Being blocked is not an error: the queue just stays as it is.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    WithTxLockAtDpc([&] { status = DrainWaitQueue(adapter); });
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(WaitQueue(), sent);
    EXPECT_EQ(adapter->TxBusyCount, 0);
    ClearAdapterFlags(adapter, kResetInProgress);
}

TEST_F(TxAbortTest, DrainWaitQueueStartsListsInOrderUntilBlocksRunOut) {
    Occupy(126);
    std::vector<PNET_BUFFER_LIST> sent =
        Queue({One(1), ListOf({Piece(MakeFrame(60, 2)), Piece(MakeFrame(60, 3))}), One(4)});
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    WithTxLockAtDpc([&] { status = DrainWaitQueue(adapter); });
    // Two blocks are free. The first list takes one and the first frame of the second list the
    // other, so the drain stops at that list's second frame and reports the shortage.
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(adapter->TxBusyCount, 128);
    EXPECT_EQ(WaitQueue(), (std::vector<PNET_BUFFER_LIST>{sent[1], sent[2]}));
    // The list stays at the head with its position kept, so the next drain goes on with the second
    // frame and does not send the first again.
    EXPECT_EQ(NextToDispatch(sent[1]), sent[1]->FirstNetBuffer->Next);
    controller->controls().holdTransmits(false);
    ReleaseHeld();
    Complete();
    // 126 lists from Occupy and the three queued here.
    EXPECT_EQ(Completions().size(), 129u);
}

// A reset while a dispatch waits for its mapping: the block's list arrives
// after the block was released, goes back to NDIS, and the block carries no
// frame before that.
TEST_F(TxAbortTest, ALateListAfterAnAbortIsGivenBackBeforeItsBlockIsUsedAgain) {
    controller->controls().holdTransmits(true);
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    PNET_BUFFER_LIST list = Send({ListOf({Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2))})}).front();
    TxControlBlock* block = TcbAt(adapter, 0);
    ASSERT_EQ(adapter->TxCurrentNbl, list);
    // Block 0 is already claimed for the first frame, but its scatter/gather list has not arrived.
    ASSERT_EQ(block->State, TcbState::kAwaitingList);

    // The transmit side of the reset.
    SetAdapterFlags(adapter, kResetInProgress);
    // The queue is failed first and passes over the list in dispatch; the abort then releases
    // block 0, which becomes kLate because NDIS still owes it a mapping.
    WithTxLockRaised([&] {
        FailWaitQueue(adapter);
        AbortInFlightSends(adapter, adapter->TxLock.OldIrql);
    });
    EXPECT_EQ(adapter->TxBusyCount, 0);
    EXPECT_EQ(block->State, TcbState::kLate);
    EXPECT_TRUE(Completions().empty()) << "the dispatch still holds the list";
    ClearAdapterFlags(adapter, kResetInProgress);

    // Sends go on around the ring but stop at the block still waiting.
    machine.setSgDelivery(emu::SgDelivery::Immediate);
    std::vector<emu::NblLayout> more;
    for (int i = 0; i < 128; ++i)
        more.push_back(One(std::uint8_t(10 + i)));
    // These lists cannot overtake the one in dispatch, so none gets a block until its late mapping
    // arrives.
    std::vector<PNET_BUFFER_LIST> later = Send(std::move(more));
    EXPECT_EQ(adapter->TxBusyCount, 0) << "queued behind the list being dispatched";
    for (LONG i = 0; i < adapter->TxCount; ++i)
        EXPECT_NE(TcbAt(adapter, i)->NetBufferList, later.front());

    // The list goes back first (a block reused before would have NDIS build
    // a list in a buffer that still holds one); then the dispatch resumes:
    // the list's second frame, then the waiting lists, around the whole ring.
    EXPECT_EQ(machine.deliverDeferredSgLists(), 1u);
    // The second frame of the first list and 127 of the later lists fill the ring. A late mapping
    // that was not given back would make the count below 129.
    EXPECT_EQ(adapter->TxBusyCount, 128);
    EXPECT_EQ(machine.resources().count(emu::ResourceKind::ScatterGatherList), 128u);
    // The resumed dispatch starts at block 1 with the second frame, so later[i] lands in block i +
    // 2: later[125] in block 127 and later[126] in block 0, now free for use again.
    EXPECT_EQ(block->NetBufferList, later[126]);
    // The last of the 128 later lists found no block and is dispatched as blocks come free, still
    // under the hold, so a second release is needed once the hold is off.
    ReleaseHeld();
    controller->controls().holdTransmits(false);
    ReleaseHeld();
    Complete();
    auto done = Completions();
    ASSERT_EQ(done.size(), 129u);
    EXPECT_EQ(done[0].list, list);
    // The second frame was sent, but the first was aborted, and that status stays with the list.
    EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
    for (std::size_t i = 1; i < done.size(); ++i) {
        EXPECT_EQ(done[i].list, later[i - 1]);
        EXPECT_EQ(done[i].status, NDIS_STATUS_SUCCESS);
    }
}

}  // namespace
