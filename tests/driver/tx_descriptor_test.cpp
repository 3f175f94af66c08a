// Descriptors as the controller finds them: flags, lengths, addresses, the
// staging copy with its padding, and the order in which a frame's
// descriptors are handed over.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// The tests here send one frame while the controller's transmits are held, then read the ring
// exactly as the driver left it, before any descriptor is given back. The barrier hook adds views
// from inside the send, which show the order of the hand-over. Where the bytes themselves matter,
// a test then lets one held transmit go and compares the wire with the frame. The mask below
// strips the flags from Opts1, leaving the length.
constexpr ULONG kFlagMask = kDescOwn | kDescEor | kDescFs | kDescLs;

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// AddrHigh 1 with AddrLow 0x1000 gives 0x100001000.
ULONG64 AddressOf(const HwDescriptor& d) {
    return (ULONG64(d.AddrHigh) << 32) | d.AddrLow;
}

class TxDescriptorTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        sim::ControllerConfig config = DefaultController();
        config.padShortFrames = false;  // what the driver padded shows on the wire as it is
        BringUp(config);
        // Held only after BringUp has made the controller; from here kDescOwn stays set on what a
        // test sends.
        controller->controls().holdTransmits(true);
    }
    // Counts from the ring's base, not from the cursor, and does not wrap. The first frame after
    // BringUp starts at index 0.
    HwDescriptor& Ring(LONG i) { return adapter->TxRingBase[i]; }
};

TEST_F(TxDescriptorTest, AFrameInThreePiecesGetsThreeDescriptorsHandedOverTogether) {
    std::uint64_t pollsBefore = controller->stats().txPolls;
    SendFrame(MakeFrame(300), {14, 34});
    TxControlBlock* block = TcbAt(adapter, 0);
    EXPECT_EQ(block->FirstDescriptor, &Ring(0));
    EXPECT_EQ(block->DescriptorCount, 3u);
    EXPECT_EQ(block->LastDescriptor, &Ring(2));
    EXPECT_EQ(adapter->TxNextDescriptor, &Ring(3));
    EXPECT_EQ(block->State, TcbState::kCommitted);
    EXPECT_EQ(block->Flags, 0u);
    // The cuts at 14 and 34 divide 300 bytes into 14, 34 - 14 = 20 and 300 - 34 = 266. Only the
    // outer two descriptors carry a frame boundary flag.
    EXPECT_EQ(Ring(0).Opts1, kDescOwn | kDescFs | 14);
    EXPECT_EQ(Ring(1).Opts1, kDescOwn | 20);
    EXPECT_EQ(Ring(2).Opts1, kDescOwn | kDescLs | 266);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ring(i).Opts2, 0u);
        EXPECT_EQ(AddressOf(Ring(i)), ULONG64(block->SgList->Elements[i].Address.QuadPart));
    }
    EXPECT_EQ(Ring(3).Opts1, 0u);
    EXPECT_EQ(controller->stats().txPolls - pollsBefore, 1u);
}

TEST_F(TxDescriptorTest, LaterDescriptorsAreOwnedBeforeTheFirstOne) {
    // At each barrier: what a controller walking the ring could see.
    std::vector<std::vector<bool>> owned;
    // The hook captures the local vector by reference, so it has to be removed before the test
    // returns.
    machine.setBarrierHook([&] {
        std::vector<bool> now;
        for (int i = 0; i < 4; ++i)
            now.push_back((__atomic_load_n(&Ring(i).Opts1, __ATOMIC_ACQUIRE) & kDescOwn) != 0);
        owned.push_back(now);
    });
    std::uint64_t before = machine.barriers();
    SendFrame(MakeFrame(400), {100, 200, 300});
    machine.setBarrierHook(nullptr);
    EXPECT_EQ(machine.barriers() - before, 2u);
    ASSERT_EQ(owned.size(), 2u);
    // Addresses and lengths are in place, nothing handed over yet.
    EXPECT_EQ(owned[0], (std::vector<bool>{false, false, false, false}));
    // Read after the send, when the ownership flag is already set, so the flags are masked off to
    // leave the second piece's length, 200 - 100.
    EXPECT_EQ(Ring(1).Opts1 & ~kFlagMask, 100u);
    // The rest of the frame belongs to the controller, its start not yet.
    EXPECT_EQ(owned[1], (std::vector<bool>{false, true, true, true}));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Ring(i).Opts1 & kDescOwn);
}

TEST_F(TxDescriptorTest, AnOffsetIntoTheFirstPieceMovesItsAddress) {
    Bytes frame = MakeFrame(190);
    emu::FrameLayout layout = Piece(frame, {90});
    layout.leadingBytes = 10;  // the first MDL holds 100 bytes, the frame starts 10 in
    Send({ListOf({layout})});
    TxControlBlock* block = TcbAt(adapter, 0);
    // The element covers the whole MDL: 10 bytes before the frame and 90 of it. The driver has to
    // move the address and shorten the length together.
    ASSERT_EQ(block->SgList->Elements[0].Length, 100u);
    EXPECT_EQ(AddressOf(Ring(0)), ULONG64(block->SgList->Elements[0].Address.QuadPart) + 10);
    EXPECT_EQ(Ring(0).Opts1, kDescOwn | kDescFs | 90);
    EXPECT_EQ(Ring(1).Opts1, kDescOwn | kDescLs | 100);
    controller->controls().completeHeldTransmits(1);
    EXPECT_EQ(Wire(), std::vector<Bytes>{frame});
}

struct StagedCase {
    const char* name;
    std::size_t length;
    std::size_t pieces;
    ULONG descriptorLength;
    bool staged;
};

void PrintTo(const StagedCase& k, std::ostream* os) {
    *os << k.name;
}

class TxStagingTest : public TxDescriptorTest, public ::testing::WithParamInterface<StagedCase> {};

TEST_P(TxStagingTest, StagedFramesArePaddedToSixtyAndInPlaceFramesAreNot) {
    const StagedCase& k = GetParam();
    TxStagingBuffer* staging = StagingAt(adapter, 0);
    // The pattern goes in before the send, so that padding must really be written as zeros and a
    // byte written too far shows up.
    std::memset(staging->AlignedVa, 0xAA, 1600);
    Bytes frame = MakeFrame(k.length, 5);
    SendFrame(frame, EvenSplits(k.length, k.pieces));
    TxControlBlock* block = TcbAt(adapter, 0);
    EXPECT_EQ((block->Flags & kTcbStaged) != 0, k.staged);
    EXPECT_EQ(Ring(0).Opts1, kDescOwn | kDescFs | kDescLs | k.descriptorLength);
    Bytes expected = frame;
    if (k.staged) {
        EXPECT_EQ(AddressOf(Ring(0)), staging->AlignedPa);
        // The MDL is cut to the unpadded length: Staged42 has 42 here but 60 in its descriptor.
        EXPECT_EQ(staging->Mdl->ByteCount, k.length);
        const auto* bytes = static_cast<const std::uint8_t*>(staging->AlignedVa);
        Bytes copied(bytes, bytes + k.descriptorLength);
        expected.resize(k.descriptorLength, 0);
        EXPECT_EQ(copied, expected);
        // A frame of 1600 bytes fills the buffer, so there is no byte after it to look at.
        if (k.descriptorLength < 1600) {
            EXPECT_EQ(bytes[k.descriptorLength], 0xAA) << "written beyond the frame";
        }
    }
    controller->controls().completeHeldTransmits(1);
    EXPECT_EQ(Wire(), std::vector<Bytes>{expected});
    Complete();
    EXPECT_EQ(adapter->TxClass.DirectedBytes, k.length) << "padding is not counted";
}

INSTANTIATE_TEST_SUITE_P(Padding, TxStagingTest,
                         ::testing::Values(StagedCase{"Staged42", 42, 9, 60, true},
                                           StagedCase{"Staged59", 59, 20, 60, true},
                                           StagedCase{"Staged60", 60, 9, 60, true},
                                           StagedCase{"Staged1514", 1514, 30, 1514, true},
                                           StagedCase{"Staged1600", 1600, 9, 1600, true},
                                           StagedCase{"InPlace42", 42, 1, 42, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
