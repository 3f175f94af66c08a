// Transmit completion: release in ring order, one completion call per pass,
// counting by destination class, and frames that are delivered but not sent
// (nothing to send, too long, not copyable) finishing in order without a
// stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// Checks what a completion pass does with the transmit ring: it walks from TxHead, stops at the
// first frame the controller still owns, releases the blocks before it and hands their finished
// lists to NDIS. The tests hold frames in the controller, release some of them and run a pass.
// Frames the driver refuses take a block but no descriptor, so they have to be finished by the
// driver itself, in turn with the frames around them.
class TxCompletionTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        BringUp();
    }
    // Scatter/gather lists not yet given back to NDIS. Each frame in flight holds one, so a number
    // above the blocks in use means a leak.
    std::size_t ListsMapped() { return machine.resources().count(emu::ResourceKind::ScatterGatherList); }
};

TEST_F(TxCompletionTest, FinishedFramesAheadOfAnOwnedOneCompleteTogether) {
    std::vector<PNET_BUFFER_LIST> sent = Occupy(3);
    // The controller finishes two of the three held frames before the driver looks, so a single
    // pass finds both.
    ASSERT_EQ(controller->controls().completeHeldTransmits(2), 2u);
    Complete();
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].list, sent[0]);
    EXPECT_EQ(done[1].list, sent[1]);
    EXPECT_EQ(done[0].completeCall, done[1].completeCall) << "one call for the pass";
    EXPECT_EQ(done[0].flags, (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    // The pass stops at block 2, whose frame is still owned by the controller.
    EXPECT_EQ(adapter->TxHead, TcbAt(adapter, 2));
    EXPECT_EQ(adapter->TxBusyCount, 1);
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 2u);
    EXPECT_EQ(ListsMapped(), 1u) << "each released block gave its list back";
    // A released block must carry nothing over to its next frame, neither flags nor a buffer
    // pointer nor the ticks counted towards a hang.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TcbAt(adapter, i)->Flags, 0u);
        EXPECT_EQ(TcbAt(adapter, i)->NetBuffer, nullptr);
        EXPECT_EQ(TcbAt(adapter, i)->HangTicks, 0u);
    }
}

TEST_F(TxCompletionTest, AnOwnedFrameHoldsBackFinishedOnesBehindIt) {
    controller->controls().holdTransmits(true);
    SendFrame(MakeFrame(60, 1));
    SendFrame(MakeFrame(60, 2));
    // The controller has finished the second frame but not the first.
    adapter->TxRingBase[1].Opts1 &= ~kDescOwn;
    // The pass has to stop at the first descriptor, although the second looks finished. Releasing
    // the second block early would break the ring order that TxHead relies on.
    Complete();
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(adapter->TxBusyCount, 2);
    // Gives the descriptor back to the controller, which in truth still holds this frame.
    adapter->TxRingBase[1].Opts1 |= kDescOwn;
}

TEST_F(TxCompletionTest, AListOfTwoFramesCompletesOnceAfterBoth) {
    controller->controls().holdTransmits(true);
    PNET_BUFFER_LIST list = Send({ListOf({Piece(MakeFrame(60, 1)), Piece(MakeFrame(60, 2))})}).front();
    ReleaseHeld(1);
    EXPECT_TRUE(Completions().empty());
    // The first frame's completion lowers the count from 2 to 1; the list goes back when it
    // reaches zero.
    EXPECT_EQ(Outstanding(list), 1);
    ReleaseHeld(1);
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    // A pass that finds nothing finished must not complete the list a second time.
    Complete();
    EXPECT_EQ(Completions().size(), 1u);
}

struct CountCase {
    const char* name;
    Bytes destination;
    std::size_t length;
    // Byte offsets at which the frame is cut into MDLs: {4} on 100 bytes gives pieces of 4 and 96.
    std::vector<std::size_t> splits;
    int kind;  // 0 directed, 1 multicast, 2 broadcast
};

void PrintTo(const CountCase& k, std::ostream* os) {
    *os << k.name;
}

class TxCountTest : public TxCompletionTest, public ::testing::WithParamInterface<CountCase> {};

// The arrays below follow the numbering of kind, so the frame and its bytes must appear in one
// class and the other two must stay at zero.
TEST_P(TxCountTest, SentFramesAreCountedByDestination) {
    const CountCase& k = GetParam();
    SendFrame(MakeFrame(k.length, 1, k.destination), k.splits);
    Complete();
    const ULONG64 frames[3] = {adapter->TxClass.DirectedFrames, adapter->TxClass.MulticastFrames,
                               adapter->TxClass.BroadcastFrames};
    const ULONG64 bytes[3] = {adapter->TxClass.DirectedBytes, adapter->TxClass.MulticastBytes,
                              adapter->TxClass.BroadcastBytes};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i], i == k.kind ? 1u : 0u) << "class " << i;
        EXPECT_EQ(bytes[i], i == k.kind ? k.length : 0u) << "class " << i;
    }
}

// FF:FF:FF:FF:FF:FE has the group bit in its first byte but is not all ones, so it counts as
// multicast. The staged case must add the 42 bytes given, not the 60 of a padded frame. A first
// MDL of six bytes holds just the whole destination address, the least that allows the class to be
// told.
INSTANTIATE_TEST_SUITE_P(
    Classes, TxCountTest,
    ::testing::Values(CountCase{"Broadcast", kBroadcast, 60, {}, 2}, CountCase{"Multicast", kMulticast, 60, {}, 1},
                      CountCase{"Directed", kPeer, 60, {}, 0},
                      CountCase{"AlmostBroadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 100, {}, 1},
                      CountCase{"StagedCountsItsOwnLength", kBroadcast, 42, {6, 9, 12, 15, 18, 21, 24, 27, 30, 33}, 2},
                      // Too few bytes in the first MDL to tell: counted as
                      // directed, nothing read beyond that MDL.
                      CountCase{"HeaderSplitAfterFourBytes", kBroadcast, 100, {4}, 0},
                      CountCase{"HeaderSplitAfterSixBytes", kBroadcast, 100, {6}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxCompletionTest, AFrameWhoseHeaderCannotBeMappedIsNotCounted) {
    emu::FrameLayout layout = Piece(MakeFrame(60, 1, kBroadcast));
    // Without a system address the driver has to map the MDL to read the destination, which it
    // does when the frame completes. The fault is therefore armed after the send and stays on
    // through the pass.
    layout.mappedToSystemVa = false;
    Send({ListOf({layout})});
    machine.faults().failEvery("map-locked-pages");
    Complete();
    machine.faults().disarm("map-locked-pages");
    EXPECT_EQ(adapter->TxClass.BroadcastFrames + adapter->TxClass.DirectedFrames + adapter->TxClass.MulticastFrames,
              0u);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_SUCCESS) << "it was sent";
}

// Frames that get a block and a scatter/gather list but are not sent.
struct DroppedCase {
    const char* name;
    std::size_t length;
    // Offsets of the cuts, as in CountCase. Many pieces make the driver copy the frame into its
    // staging buffer; an unsplit one is sent in place.
    std::vector<std::size_t> splits;
    // False leaves the MDL without a system address, so copying the frame first needs a mapping.
    bool mapped;
    bool failMapping;  // MmMapLockedPagesSpecifyCache fails
    NDIS_STATUS status;
};

void PrintTo(const DroppedCase& k, std::ostream* os) {
    *os << k.name;
}

class TxDroppedFrameTest : public TxCompletionTest, public ::testing::WithParamInterface<DroppedCase> {
protected:
    emu::FrameLayout Dropped() {
        const DroppedCase& k = GetParam();
        emu::FrameLayout layout = Piece(MakeFrame(k.length, 9), k.splits);
        layout.mappedToSystemVa = k.mapped;
        return layout;
    }
    // Armed just around the send, because these frames fail while being dispatched, when the data
    // is to be copied.
    void Arm() {
        if (GetParam().failMapping)
            machine.faults().failEvery("map-locked-pages");
    }
    void Disarm() { machine.faults().disarm("map-locked-pages"); }
};

TEST_P(TxDroppedFrameTest, AloneItCompletesAtOnceAndFreesItsBlock) {
    const DroppedCase& k = GetParam();
    Arm();
    PNET_BUFFER_LIST list = Send({ListOf({Dropped()})}).front();
    Disarm();
    EXPECT_TRUE(Wire().empty());
    // No completion pass has been asked for; the send path itself must finish the frame, or its
    // list would wait for an unrelated interrupt.
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u) << "no interrupt comes for a frame never handed over";
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, k.status);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(adapter->TxBusyCount, 0);
    EXPECT_EQ(adapter->TxHead, adapter->TxTail);
    EXPECT_EQ(ListsMapped(), 0u) << "its scatter/gather list was given back";
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 0u) << "not counted as sent";
    // The next frame goes out normally, from the same descriptor.
    Bytes next = MakeFrame(80, 1);
    SendFrame(next);
    EXPECT_EQ(Wire(), std::vector<Bytes>{next});
    // The dropped frame used up block 0 but no descriptor, so block 1 starts at descriptor 0.
    // Skipping that descriptor would leave a gap at which the controller stops.
    EXPECT_EQ(TcbAt(adapter, 1)->FirstDescriptor, adapter->TxRingBase);
}

TEST_P(TxDroppedFrameTest, BetweenSentFramesItFinishesInRingOrderAndItsListReportsTheFailure) {
    const DroppedCase& k = GetParam();
    controller->controls().holdTransmits(true);
    Bytes first = MakeFrame(60, 1), last = MakeFrame(70, 3);
    Arm();
    // The middle frame fails during the send, while its neighbours go to the controller. It keeps
    // its block, so with the other list's frame four blocks are busy.
    PNET_BUFFER_LIST list = Send({ListOf({Piece(first), Dropped(), Piece(last)})}).front();
    Disarm();
    PNET_BUFFER_LIST other = SendFrame(MakeFrame(90, 4));
    EXPECT_EQ(adapter->TxBusyCount, 4);
    // The failure is noted in the list at once, long before the list completes.
    EXPECT_EQ(list->Status, k.status);
    // Releasing block 0 also lets the pass finish block 1, which has no descriptor to wait for, so
    // the head moves on by two.
    ReleaseHeld(1);
    EXPECT_TRUE(Completions().empty()) << "the list still has a frame in flight";
    EXPECT_EQ(adapter->TxHead, TcbAt(adapter, 2)) << "the dropped frame finished behind the first";
    ReleaseHeld();
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, k.status) << "a list one of whose frames failed never reports success";
    EXPECT_EQ(done[1].list, other);
    EXPECT_EQ(done[1].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Wire(), (std::vector<Bytes>{first, last, MakeFrame(90, 4)}));
    // Three frames were really sent: two from the failed list and one from the other. Counting
    // goes by frame, not by the status of the list.
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 3u);
    EXPECT_EQ(ListsMapped(), 0u);
}

// 1601 is one byte more than a staging buffer holds, and the limit applies even to a frame that
// would not be copied. The last case fits, but its data cannot be reached for the copy, hence a
// shortage status and not a length error.
INSTANTIATE_TEST_SUITE_P(
    Frames, TxDroppedFrameTest,
    ::testing::Values(DroppedCase{"Empty", 0, {}, true, false, NDIS_STATUS_INVALID_LENGTH},
                      DroppedCase{"LongerThanStagingInPlace", 1601, {}, true, false, NDIS_STATUS_INVALID_LENGTH},
                      DroppedCase{"LongerThanStagingStaged", 1700, EvenSplits(1700, 12), true, false,
                                  NDIS_STATUS_INVALID_LENGTH},
                      DroppedCase{"StagedCannotBeMapped", 400, EvenSplits(400, 10), false, true,
                                  NDIS_STATUS_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxCompletionTest, ALongFrameWritesNothingBeyondTheStagingBuffer) {
    TxStagingBuffer* staging = StagingAt(adapter, 0);
    // Two neighbouring buffers of 1600 bytes are filled with a pattern. The 4000-byte frame is
    // longer than both, so a copy started before the length check would show in the count below.
    std::memset(staging->AlignedVa, 0xAA, 3200);  // this buffer and the next record's
    PNET_BUFFER_LIST list = Send({ListOf({Piece(MakeFrame(4000, 1), EvenSplits(4000, 12))})}).front();
    const auto* bytes = static_cast<const std::uint8_t*>(staging->AlignedVa);
    EXPECT_EQ(std::count(bytes, bytes + 3200, 0xAA), 3200);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].list, list);
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_INVALID_LENGTH);
}

}  // namespace

namespace {

using gbe8::test::TxPathTest;

// Does not bring the adapter up in SetUp, because the fault has to be armed before the staging
// records are allocated.
class TxStagingShortageTest : public TxPathTest {};

TEST_F(TxStagingShortageTest, ABlockWithoutAStagingMdlFailsOnlyItsStagedFrames) {
    machine.faults().failNth("mdl", 1);  // staging record 0, and so every record, goes without
    BringUp();
    ASSERT_EQ(StagingAt(adapter, 0)->Mdl, nullptr);
    // Ten pieces need the staging buffer and fail with a resource error, whereas the three pieces
    // of the next frame go out in place and need no staging MDL. The shortage thus costs single
    // frames, not the start-up.
    PNET_BUFFER_LIST staged = Send({ListOf({Piece(MakeFrame(300, 1), EvenSplits(300, 10))})}).front();
    Bytes inPlace = MakeFrame(300, 2);
    SendFrame(inPlace, EvenSplits(300, 3));
    EXPECT_EQ(Wire(), std::vector<Bytes>{inPlace});
    Complete();
    auto done = Completions();
    ASSERT_EQ(done.size(), 2u);
    // The failed frame was sent first and is also reported first.
    EXPECT_EQ(done[0].list, staged);
    EXPECT_EQ(done[0].status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(done[1].status, NDIS_STATUS_SUCCESS);
}

}  // namespace
