// Frames as the link partner receives them, byte for byte: in place in up to
// 8 pieces, staged and padded beyond that, with offsets, empty and unmapped
// MDLs, pieces across pages and across 4 GiB, around the end of the ring,
// several frames per list and long chains of lists.
#include <gtest/gtest.h>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// Sends frames laid out in memory in different ways and compares the bytes that reach the link
// partner with the bytes put in. The parameterised test sends one frame per case and also checks
// how many descriptors it took and whether it was staged; the other tests cover order across
// frames and lists, the wrap of the ring and physical addresses around 4 GiB. Tests that call
// Wire() more than once rely on it returning only the frames that arrived since the previous call.
struct ShapeCase {
    const char* name;
    std::size_t length;
    // Cut points within the frame, not piece lengths: {14, 34} of 300 bytes gives pieces of 14, 20
    // and 266. A repeated point, 0 or the full length gives an empty MDL.
    std::vector<std::size_t> splits;
    std::size_t leadingBytes = 0;
    bool mapped = true;
    std::uint32_t pageOffset = 0;
    ULONG descriptors;  // built for the frame
    bool staged;
};

void PrintTo(const ShapeCase& k, std::ostream* os) {
    *os << k.name;
}

class TxFrameShapeTest : public TxPathTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TxFrameShapeTest, ReachesTheWireByteForByte) {
    const ShapeCase& k = GetParam();
    BringUp();
    binding().setSendBufferPageOffset(k.pageOffset);
    Bytes frame = MakeFrame(k.length, 3);
    emu::FrameLayout layout = Piece(frame, k.splits);
    layout.leadingBytes = k.leadingBytes;
    layout.mappedToSystemVa = k.mapped;
    PNET_BUFFER_LIST list = Send({ListOf({layout})}).front();

    EXPECT_EQ(Wire(), std::vector<Bytes>{OnWire(frame)});
    TxControlBlock* block = TcbAt(adapter, 0);
    EXPECT_EQ(block->DescriptorCount, k.descriptors);
    EXPECT_EQ((block->Flags & kTcbStaged) != 0, k.staged);
    // The frame is the first one after BringUp(), so the cursor's index equals the number of
    // descriptors it used.
    EXPECT_EQ(DescriptorIndex(adapter->TxNextDescriptor), LONG(k.descriptors));
    Complete();
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 1u);
    // Counts the frame's own length, 42 in ShortStagedIsPadded, without the padding.
    EXPECT_EQ(adapter->TxClass.DirectedBytes, k.length);
}

// The limit of 8 applies to physical pieces, after page splits and without empty MDLs. At page
// offset 4096 - 90, four MDLs of 175 bytes split into 90 and 85 each, making 8 pieces sent in
// place; five of 180 make 10, so that frame is staged into one descriptor. The cuts {10, 10, 10,
// 50, 50} give MDLs of 10, 0, 0, 40, 0 and 50 bytes, hence 3 descriptors.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TxFrameShapeTest,
    ::testing::Values(
        ShapeCase{"OnePiece", 100, {}, 0, true, 0, 1, false},
        ShapeCase{"ShortInPlaceIsNotPadded", 42, {}, 0, true, 0, 1, false},
        ShapeCase{"ThreePieces", 300, {14, 34}, 0, true, 0, 3, false},
        ShapeCase{"EightPiecesInPlace", 800, EvenSplits(800, 8), 0, true, 0, 8, false},
        ShapeCase{"NinePiecesStaged", 900, EvenSplits(900, 9), 0, true, 0, 1, true},
        ShapeCase{"ManyPiecesStaged", 1514, EvenSplits(1514, 40), 0, true, 0, 1, true},
        ShapeCase{"ShortStagedIsPadded", 42, EvenSplits(42, 12), 0, true, 0, 1, true},
        ShapeCase{"CurrentMdlOffsetInPlace", 200, {50}, 14, true, 0, 2, false},
        ShapeCase{"CurrentMdlOffsetStaged", 200, EvenSplits(200, 10), 10, true, 0, 1, true},
        ShapeCase{"DataOffsetFillsTheFirstMdl", 120, {0, 60}, 30, true, 0, 2, false},
        ShapeCase{"DataOffsetFillsTheFirstMdlStaged", 120, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}, 30, true, 0, 1,
                  true},
        ShapeCase{"ZeroLengthMdlsInPlace", 100, {10, 10, 10, 50, 50}, 0, true, 0, 3, false},
        ShapeCase{"ZeroLengthMdlsStaged", 100, {0, 5, 5, 10, 20, 30, 30, 40, 50, 60, 70, 80, 90, 100}, 0, true, 0, 1,
                  true},
        ShapeCase{"UnmappedMdlsInPlace", 100, {50}, 0, false, 0, 2, false},
        ShapeCase{"UnmappedMdlsStaged", 400, EvenSplits(400, 10), 0, false, 0, 1, true},
        ShapeCase{"CrossingAPageMakesTwoPieces", 100, {}, 0, true, 4096 - 40, 2, false},
        ShapeCase{"CrossingPagesInEveryMdl", 700, EvenSplits(700, 4), 0, true, 4096 - 90, 8, false},
        ShapeCase{"CrossingPagesNeedsStaging", 900, EvenSplits(900, 5), 0, true, 4096 - 90, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

class TxWireTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        BringUp();
    }
};

// The middle frame, in 12 pieces, is staged while its neighbours go out in place, so mixing the
// two ways must not change the order.
TEST_F(TxWireTest, SeveralFramesOfOneListGoOutInOrderAndCompleteOnce) {
    std::vector<Bytes> frames = {MakeFrame(60, 1), MakeFrame(1514, 2), MakeFrame(300, 3, kBroadcast)};
    PNET_BUFFER_LIST list =
        Send({ListOf({Piece(frames[0]), Piece(frames[1], EvenSplits(1514, 12)), Piece(frames[2], {100})})}).front();
    EXPECT_EQ(Wire(), frames);
    Complete();
    auto done = Completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].list, list);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->TxClass.DirectedFrames, 2u);
    EXPECT_EQ(adapter->TxClass.BroadcastFrames, 1u);
}

TEST_F(TxWireTest, ALongChainOfListsKeepsItsOrderOnTheWireAndInCompletion) {
    // More frames than control blocks: the chain waits on the queue in parts.
    std::vector<emu::NblLayout> lists;
    std::vector<Bytes> expected;
    // Lists of one, two and three frames in turn make 34 + 66 + 99 = 199 frames. The 128 blocks
    // take lists 0 to 63 whole and the first frame of list 64, so that list is split between the
    // ring and the queue.
    for (int i = 0; i < 100; ++i) {
        std::vector<emu::FrameLayout> frames;
        for (int f = 0; f < 1 + i % 3; ++f) {
            Bytes frame = MakeFrame(60 + i + f, std::uint8_t(i * 3 + f));
            expected.push_back(frame);
            frames.push_back(Piece(frame, i % 5 == 0 ? EvenSplits(frame.size(), 10) : std::vector<std::size_t>{}));
        }
        lists.push_back(ListOf(std::move(frames)));
    }
    controller->controls().holdTransmits(true);
    std::vector<PNET_BUFFER_LIST> sent = Send(std::move(lists));
    EXPECT_EQ(adapter->TxBusyCount, 128);
    EXPECT_GT(adapter->TxWaitCount, 0);
    std::vector<Bytes> wire;
    while (wire.size() < expected.size()) {
        // Releasing at most 37 at a time frees blocks in steps that do not line up with list
        // boundaries; Complete() then refills them from the queue. If none can be released the
        // loop would never end, so the assertion stops it.
        std::size_t n = controller->controls().completeHeldTransmits(37);
        ASSERT_GT(n, 0u) << "stalled after " << wire.size() << " frames";
        Complete();
        for (Bytes& b : Wire())
            wire.push_back(std::move(b));
    }
    EXPECT_EQ(wire, expected);
    auto done = Completions();
    ASSERT_EQ(done.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(done[i].list, sent[i]) << "completion " << i;
        EXPECT_EQ(done[i].status, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(adapter->TxWaitCount, 0);
    EXPECT_EQ(adapter->TxBusyCount, 0);
}

TEST_F(TxWireTest, AFrameAcrossTheEndOfTheRingWrapsAndTheLastDescriptorKeepsEor) {
    // 1020 one-piece frames bring the cursor to descriptor 1020.
    for (int round = 0; round < 10; ++round) {
        std::vector<emu::FrameLayout> frames;
        for (int f = 0; f < 102; ++f)
            frames.push_back(Piece(MakeFrame(60, std::uint8_t(f))));
        Send({ListOf(std::move(frames))});
        // Returns the round's 102 control blocks; without it the second round would run out of the
        // 128.
        Complete();
    }
    ASSERT_EQ(Wire().size(), 1020u);
    ASSERT_EQ(DescriptorIndex(adapter->TxNextDescriptor), 1020);
    Bytes frame = MakeFrame(800, 9);
    SendFrame(frame, EvenSplits(800, 8));
    EXPECT_EQ(Wire(), std::vector<Bytes>{frame});
    // The eight pieces fill descriptors 1020 to 1023 and then 0 to 3, so driver and controller
    // must both stand at 4 next.
    EXPECT_EQ(DescriptorIndex(adapter->TxNextDescriptor), 4);
    EXPECT_EQ(controller->txCursor(), 4u);
    EXPECT_TRUE(adapter->TxRingBase[1023].Opts1 & kDescEor);
    for (int i = 0; i < 1023; ++i)
        ASSERT_FALSE(adapter->TxRingBase[i].Opts1 & kDescEor) << "descriptor " << i;
    Complete();
    EXPECT_EQ(Completions().size(), 11u);
}

class TxAcross4GTest : public TxPathTest {};

TEST_F(TxAcross4GTest, AStagingBufferAcross4GiBSendsItsFrameWhole) {
    // Has to precede BringUp(), so that the staging buffers are allocated under this placement.
    machine.setPhysPlacement(emu::PhysPlacement::Cross4G);
    BringUp();
    // The record whose buffer holds the boundary.
    LONG crossing = -1;
    for (LONG i = 0; i < adapter->TxCount; ++i) {
        const TxStagingBuffer* s = StagingAt(adapter, i);
        // Compares the high halves of the first and last address of a 1600-byte range; they differ
        // only when a 4 GiB boundary lies inside it.
        if ((s->AlignedPa >> 32) != ((s->AlignedPa + 1599) >> 32))
            crossing = i;
    }
    ASSERT_GE(crossing, 0) << "no staging buffer crosses 4 GiB";
    std::vector<Bytes> expected;
    // Each frame takes the next control block and with it the staging buffer of the same index, so
    // frames 0 to crossing are needed to reach the one that holds the boundary.
    for (LONG i = 0; i <= crossing; ++i) {
        Bytes frame = MakeFrame(1514, std::uint8_t(i));
        expected.push_back(frame);
        SendFrame(frame, EvenSplits(1514, 10));
        Complete();
    }
    EXPECT_EQ(Wire(), expected);
    const HwDescriptor& d = *TcbAt(adapter, crossing)->FirstDescriptor;
    EXPECT_EQ((ULONG64(d.AddrHigh) << 32) | d.AddrLow, StagingAt(adapter, crossing)->AlignedPa);
    // In place across the boundary too: each of the frame's two buffers is
    // one physical range that a 4 GiB boundary cuts 6 bytes after the
    // buffer's start, so the 10 leading bytes skipped in the first element
    // carry into the high half of its address.
    machine.physicalMemory().setStackPagesAcross4G(true);
    binding().setSendBufferPageOffset(emu::kPageSize - 6);
    Bytes frame = MakeFrame(300, 77);
    emu::FrameLayout layout = Piece(frame, {100});
    layout.leadingBytes = 10;
    Send({ListOf({layout})});
    EXPECT_EQ(Wire(), std::vector<Bytes>{frame});
    const LONG ring = LONG(adapter->TxRingLast - adapter->TxRingBase) + 1;
    // The frame used two descriptors, so its first lies two behind the cursor. Adding the ring
    // size keeps the index from going negative: cursor 1 gives (1 + 1024 - 2) % 1024 = 1023.
    const HwDescriptor& first = adapter->TxRingBase[(DescriptorIndex(adapter->TxNextDescriptor) + ring - 2) % ring];
    // The element's low half is 0xFFFFFFFA; adding 10 gives 0x100000004, so 4 remains here and the
    // carry belongs in AddrHigh.
    EXPECT_EQ(first.AddrLow, 4u) << "10 bytes into an element that starts 6 bytes below 4 GiB";
}

}  // namespace
