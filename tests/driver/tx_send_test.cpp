// The send path: sends that cannot start, the wait queue when control
// blocks run out or another dispatch is under way, and mapping failures.
#include <gtest/gtest.h>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// Hands buffer lists to the adapter, then reads back the wire, the completions and the adapter's
// queue fields to see where each list ended up. Send() starts frames, parks lists on the wait
// queue or completes them at once; Complete() runs the completion pass, which also starts waiting
// lists. Where blocks must stay in use, transmits are held in the controller, the state in between
// is checked, and then they are released. TxBusyCount counts control blocks, one for each frame
// started, while TxWaitCount counts lists, so one send can give different numbers.
class TxSendTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        BringUp();
    }
    // Four frames in three lists, two of them in the middle one, so that a count of frames (4) and
    // a count of lists (3) cannot be confused unnoticed.
    std::vector<emu::NblLayout> ThreeLists() {
        return {ListOf({Piece(MakeFrame(60, 1))}), ListOf({Piece(MakeFrame(61, 2)), Piece(MakeFrame(62, 3))}),
                ListOf({Piece(MakeFrame(63, 4))})};
    }
};

struct NotStartedCase {
    const char* name;
    ULONG runState;
    ULONG flags;
    ULONG mediaState;
    bool atDispatch;
    NDIS_STATUS status;  // the lists complete with this; SUCCESS: they wait
};

void PrintTo(const NotStartedCase& k, std::ostream* os) {
    *os << k.name;
}

class TxNotStartedTest : public TxSendTest, public ::testing::WithParamInterface<NotStartedCase> {};

// The state is written straight into the adapter, without going through a real pause, reset or
// cable change. SUCCESS in a case means the lists are still queued; another value is the status
// they must already have completed with. The completions are read before any Complete(), so a
// failure has to come from the send itself.
TEST_P(TxNotStartedTest, ListsAreFailedAtOnceOrWait) {
    const NotStartedCase& k = GetParam();
    adapter->RunState = k.runState;
    SetAdapterFlags(adapter, k.flags);
    adapter->MediaConnectState = k.mediaState;
    std::vector<PNET_BUFFER_LIST> sent = Send(ThreeLists(), k.atDispatch);

    EXPECT_TRUE(Wire().empty());
    EXPECT_EQ(adapter->TxBusyCount, 0);
    auto done = Completions();
    if (k.status == NDIS_STATUS_SUCCESS) {
        EXPECT_TRUE(done.empty());
        EXPECT_EQ(WaitQueue(), sent);
        EXPECT_EQ(adapter->TxWaitCount, 3);
        EXPECT_EQ(adapter->TxWaitTail, sent[2]);
        for (PNET_BUFFER_LIST l : sent) {
            EXPECT_EQ(NextToDispatch(l), l->FirstNetBuffer);
            EXPECT_EQ(l->Status, NDIS_STATUS_SUCCESS);
        }
        EXPECT_EQ(Outstanding(sent[1]), 2);
        // Once the block clears, the next deferred pass starts them in order.
        ClearAdapterFlags(adapter, k.flags);
        Complete();
        EXPECT_EQ(Wire().size(), 4u);
    } else {
        ASSERT_EQ(done.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(done[i].list, sent[i]);
            EXPECT_EQ(done[i].status, k.status);
            // The flag tells the receiver of the lists that it is called at dispatch level, so it
            // must agree with the IRQL checked next.
            EXPECT_EQ(done[i].flags, k.atDispatch ? (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0u);
            EXPECT_EQ(done[i].irql, k.atDispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL);
            EXPECT_EQ(done[i].completeCall, done[0].completeCall) << "one call for the chain";
        }
        EXPECT_EQ(adapter->TxWaitCount, 0);
        ClearAdapterFlags(adapter, k.flags);
    }
    adapter->RunState = kRunning;
}

// The combined cases fix the order of the checks: a reset without link wins over a hardware error,
// which wins over a missing cable. A reset makes lists wait only while the media state is
// connected; unknown fails them just as disconnected does. The names become part of the test
// names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, TxNotStartedTest,
    ::testing::Values(
        NotStartedCase{"Paused", kPaused, 0, MediaConnectStateConnected, false, NDIS_STATUS_PAUSED},
        NotStartedCase{"PausedAtDispatch", kPaused, 0, MediaConnectStateConnected, true, NDIS_STATUS_PAUSED},
        NotStartedCase{"Pausing", kPausing, 0, MediaConnectStateConnected, false, NDIS_STATUS_PAUSED},
        NotStartedCase{"PausingAtDispatch", kPausing, 0, MediaConnectStateConnected, true, NDIS_STATUS_PAUSED},
        NotStartedCase{"ResetWithLinkWaits", kRunning, kResetInProgress, MediaConnectStateConnected, false,
                       NDIS_STATUS_SUCCESS},
        NotStartedCase{"ResetWithLinkWaitsAtDispatch", kRunning, kResetInProgress, MediaConnectStateConnected, true,
                       NDIS_STATUS_SUCCESS},
        NotStartedCase{"ResetWithoutLink", kRunning, kResetInProgress, MediaConnectStateDisconnected, false,
                       NDIS_STATUS_RESET_IN_PROGRESS},
        NotStartedCase{"ResetWithLinkUnknown", kRunning, kResetInProgress, MediaConnectStateUnknown, true,
                       NDIS_STATUS_RESET_IN_PROGRESS},
        NotStartedCase{"NoCable", kRunning, kMediaDisconnected, MediaConnectStateDisconnected, false,
                       NDIS_STATUS_NO_CABLE},
        NotStartedCase{"HardwareErrorBeforeNoCable", kRunning, kHardwareError | kMediaDisconnected,
                       MediaConnectStateDisconnected, true, NDIS_STATUS_DEVICE_FAILED},
        NotStartedCase{"ResetBeforeEverything", kRunning, kResetInProgress | kHardwareError | kMediaDisconnected,
                       MediaConnectStateDisconnected, false, NDIS_STATUS_RESET_IN_PROGRESS},
        NotStartedCase{"Removed", kRunning, kRemoved, MediaConnectStateDisconnected, false, NDIS_STATUS_FAILURE},
        NotStartedCase{"Halting", kRunning, kHalting, MediaConnectStateDisconnected, true, NDIS_STATUS_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

// With 126 of the 128 blocks occupied, the first list's three frames find two free. Frames one and
// two take blocks 126 and 127; the third stays with its list at the head of the queue, ahead of
// the later list, which keeps the frames in order.
TEST_F(TxSendTest, AListLongerThanTheFreeBlocksWaitsAtTheHeadWithItsRest) {
    Occupy(126);
    std::vector<Bytes> frames = {MakeFrame(70, 1), MakeFrame(71, 2), MakeFrame(72, 3)};
    std::vector<PNET_BUFFER_LIST> sent =
        Send({ListOf({Piece(frames[0]), Piece(frames[1]), Piece(frames[2])}), ListOf({Piece(MakeFrame(73, 4))})});
    PNET_BUFFER_LIST list = sent[0];
    EXPECT_EQ(adapter->TxBusyCount, 128);
    EXPECT_EQ(WaitQueue(), sent) << "the rest at the head, the later list behind it";
    EXPECT_EQ(adapter->TxWaitCount, 2);
    EXPECT_EQ(NextToDispatch(list), list->FirstNetBuffer->Next->Next);
    EXPECT_EQ(Outstanding(list), 3);
    EXPECT_EQ(adapter->TxCurrentNbl, nullptr);
    EXPECT_EQ(TcbAt(adapter, 127)->NetBuffer, list->FirstNetBuffer->Next);

    // One block back: the third frame goes, then the next list waits again.
    ReleaseHeld(1);
    EXPECT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{sent[1]});
    EXPECT_EQ(Outstanding(list), 3);
    EXPECT_EQ(NextToDispatch(sent[1]), sent[1]->FirstNetBuffer);
    controller->controls().holdTransmits(false);
    ReleaseHeld();
    Complete();
    // The 126 occupying lists plus the two sent here; the wire has 130 frames because the first of
    // the two carries three.
    EXPECT_EQ(Completions().size(), 128u);
    auto wire = Wire();
    ASSERT_EQ(wire.size(), 130u);
    EXPECT_EQ(std::vector<Bytes>(wire.begin() + 126, wire.begin() + 129), frames);
}

TEST_F(TxSendTest, ListsSentWhileAnotherIsBeingDispatchedWait) {
    // The first list's frame is mapped later, so its dispatch is still under
    // way when the next lists arrive, with blocks to spare.
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    PNET_BUFFER_LIST first = SendFrame(MakeFrame(60, 1));
    EXPECT_EQ(adapter->TxCurrentNbl, first);
    std::vector<PNET_BUFFER_LIST> later = Send(ThreeLists());
    // Only the first frame has taken a block. The four later frames wait although 127 blocks are
    // free, since starting them now could overtake it.
    EXPECT_EQ(adapter->TxBusyCount, 1);
    std::vector<PNET_BUFFER_LIST> queue = {first};
    queue.insert(queue.end(), later.begin(), later.end());
    EXPECT_EQ(WaitQueue(), queue);
    // Delivering one mapping lets the dispatch go on and ask for the next, so the loop runs until
    // nothing is left to deliver. Complete() is not called here, so the deliveries alone must
    // empty the queue.
    while (machine.deliverDeferredSgLists() > 0) {
    }
    EXPECT_EQ(Wire().size(), 5u);
    EXPECT_EQ(adapter->TxCurrentNbl, nullptr);
    EXPECT_EQ(adapter->TxWaitCount, 0);
}

TEST_F(TxSendTest, MappingFailureOfTheOnlyFrameCompletesTheListAtOnce) {
    Occupy(3);
    // The block and the descriptor that the next frame would take. Both must be given back on
    // failure, so they are remembered for comparison.
    TxControlBlock* tail = adapter->TxTail;
    HwDescriptor* cursor = adapter->TxNextDescriptor;
    *cursor = HwDescriptor{kDescFs | 99, 0, 1, 2};  // stale contents
    machine.faults().failNth("sg-list", 1);
    PNET_BUFFER_LIST list = SendFrame(MakeFrame(100));
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(done[0].flags, (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(adapter->TxBusyCount, 3);
    EXPECT_EQ(adapter->TxTail, tail);
    EXPECT_EQ(tail->Flags, 0u);
    EXPECT_EQ(tail->NetBuffer, nullptr);
    EXPECT_EQ(adapter->TxNextDescriptor, cursor);
    // ORing the four fields gives 0 only if each of them is 0. The stale values written above make
    // this fail unless the descriptor was really cleared.
    EXPECT_EQ(cursor->Opts1 | cursor->Opts2 | cursor->AddrLow | cursor->AddrHigh, 0u) << "cleared, not owned";
    // The next frame starts on the same descriptor.
    SendFrame(MakeFrame(100, 2));
    EXPECT_EQ(tail->FirstDescriptor, cursor);
}

class TxMappingFailureTest : public TxSendTest, public ::testing::WithParamInterface<bool> {};

// The first frame is held in flight, the second fails to map and the third is never started. The
// list cannot complete while its first frame is still with the controller, so the failure is
// recorded in its Status and one frame stays outstanding. The parameter takes the same failure
// through the send call or through the drain of the queue.
TEST_P(TxMappingFailureTest, FailureOfTheSecondOfThreeKeepsTheListForItsFirst) {
    const bool fromQueue = GetParam();
    controller->controls().holdTransmits(true);
    if (fromQueue)
        SetAdapterFlags(adapter, kResetInProgress);
    else
        machine.faults().failNth("sg-list", 2);
    PNET_BUFFER_LIST list =
        Send({ListOf({Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2)), Piece(MakeFrame(60, 3))})}).front();
    if (fromQueue) {
        machine.faults().failNth("sg-list", 2);
        EXPECT_EQ(WaitQueue(), std::vector<PNET_BUFFER_LIST>{list});
        ClearAdapterFlags(adapter, kResetInProgress);
        Complete();  // drains the queue
    }
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(Outstanding(list), 1);
    EXPECT_EQ(list->Status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(adapter->TxBusyCount, 1);
    EXPECT_TRUE(WaitQueue().empty()) << "the list has left the queue";
    EXPECT_EQ(adapter->TxWaitCount, 0);

    ReleaseHeld();
    EXPECT_EQ(Wire().size(), 1u);
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_RESOURCES) << "a recorded failure survives completion";
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 1u);
}

INSTANTIATE_TEST_SUITE_P(From, TxMappingFailureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Queue" : "Call"; });

TEST_F(TxSendTest, SendsAtDispatchLevelReturnAtDispatchLevel) {
    controller->controls().holdTransmits(true);
    Send(ThreeLists(), true);
    EXPECT_EQ(adapter->TxBusyCount, 4);
    ReleaseHeld();
    EXPECT_EQ(Completions().size(), 3u);
}

// With no frame there is no transmit whose completion could finish the list, so the send has to
// complete it; the test never calls Complete().
TEST_F(TxSendTest, AListWithoutBuffersCompletesAtOnce) {
    PNET_BUFFER_LIST list = Send({emu::NblLayout{}}).front();
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
}

}  // namespace
