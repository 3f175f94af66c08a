// Transmit resources: the layout of control blocks, staging buffers, the
// ring and the tally area, and the ring-cursor operations.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/driver.h"
#include "rx/rx.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

// The adapter is started just far enough to allocate its transmit resources, and the tests then
// work out each address and size again and compare. Shared memory is placed off alignment first,
// so a missing round-up cannot pass by luck. The layout tests run once with blocks above 4 GiB and
// once with blocks crossing that boundary; the last two tests start one step earlier and call the
// allocation themselves, to see it refused or only partly met. The rounding below needs a power of
// two as alignment: 0x48 rounded to 64 gives 0x80.
uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}
uintptr_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

class TxResourcesTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        machine.setPhysPlacement(Placement());
        // Blocks whose addresses are not 256-byte aligned, so every round-up is real.
        machine.setSharedMemoryPageOffset(0x48);
        // Placement and offset must be set before this step allocates. The offset 0x48 is 72,
        // which is 8 past a multiple of 16 or 64 and 72 past a multiple of 256.
        ASSERT_EQ(StartUpTo(Step::TxResources), NDIS_STATUS_SUCCESS);
    }
    // SetUp runs after construction, so its call reaches the override and the parameter decides
    // the placement.
    virtual emu::PhysPlacement Placement() const { return emu::PhysPlacement::Above4G; }
};

// The layout figures again with every block straddling a 4 GiB boundary, so
// addresses past it carry into the high half.
class TxLayoutTest : public TxResourcesTest, public ::testing::WithParamInterface<emu::PhysPlacement> {
protected:
    emu::PhysPlacement Placement() const override { return GetParam(); }
    // The block's physical range reaches above 4 GiB (placed there, or crossing into it).
    static bool ReachesHighHalf(NDIS_PHYSICAL_ADDRESS pa, uint64_t size) {
        // Looks at the last byte, not one past it: a block of 0x1000 bytes at 0xFFFFF000 ends at
        // 0xFFFFFFFF and does not count.
        return ((uint64_t)pa.QuadPart + size - 1) > 0xFFFFFFFFull;
    }
};

TEST_P(TxLayoutTest, RingLayoutFor128ControlBlocks) {
    EXPECT_EQ(adapter->TxCount, 128);
    EXPECT_EQ(adapter->TxDescriptorCount, 1024);
    // 1024 descriptors of 16 bytes are 16384, and 256 more leave room to move the base up to its
    // alignment.
    EXPECT_EQ(adapter->TxRingSize, 16640u);
    // If the raw block were already aligned, the comparisons with the rounded address would prove
    // nothing.
    ASSERT_NE(Address(adapter->TxRingVa) % 256, 0u);
    ASSERT_NE((uint64_t)adapter->TxRingPa.QuadPart % 256, 0u);
    EXPECT_EQ(Address(adapter->TxRingBase), RoundUp(Address(adapter->TxRingVa), 256));
    EXPECT_EQ((uint64_t)adapter->Hw.TxRingBasePa.QuadPart, RoundUp((uint64_t)adapter->TxRingPa.QuadPart, 256));
    EXPECT_TRUE(ReachesHighHalf(adapter->Hw.TxRingBasePa, 1024 * sizeof(HwDescriptor)));  // the high half is exercised
    // Only the last descriptor has the end-of-ring flag, which sends the controller back to the
    // start.
    for (LONG i = 0; i < adapter->TxDescriptorCount; i++) {
        const HwDescriptor& d = adapter->TxRingBase[i];
        EXPECT_EQ(d.Opts1, i == 1023 ? kDescEor : 0u) << "descriptor " << i;
        EXPECT_EQ(d.Opts2 | d.AddrLow | d.AddrHigh, 0u) << "descriptor " << i;
    }
    // The ring fits in its block.
    EXPECT_LE(Address(adapter->TxRingBase + 1024), Address(adapter->TxRingVa) + adapter->TxRingSize);
}

TEST_P(TxLayoutTest, StagingRecordsSliceOneCachedBlock) {
    EXPECT_EQ(adapter->StagingAlignment, 16u);
    // 128 records of 1616 bytes. The slices lie 1600 bytes apart, so the 16 spare bytes of each
    // add up at the end of the block, and the first round-up uses at most 15 of them.
    EXPECT_EQ(adapter->StagingBlockSize, 206848u);
    uintptr_t firstAligned = RoundUp(Address(adapter->StagingBlockVa), 16);
    uint64_t firstAlignedPa = RoundUp((uint64_t)adapter->StagingBlockPa.QuadPart, 16);
    for (LONG i = 0; i < adapter->TxCount; i++) {
        const TxStagingBuffer* s = StagingAt(adapter, i);
        EXPECT_EQ(s->AllocSize, 1616u);
        EXPECT_EQ(s->Length, 1600u);
        // Only the start needs rounding: 1600 is a multiple of 16, so every later slice is aligned
        // as well.
        EXPECT_EQ(Address(s->AlignedVa), firstAligned + 1600u * i);
        EXPECT_EQ(s->AlignedPa, firstAlignedPa + 1600u * i);
        ASSERT_NE(s->Mdl, nullptr);
        EXPECT_EQ(s->Mdl->ByteCount, 1600u);
    }
    if (GetParam() == emu::PhysPlacement::Cross4G) {
        // The later staging buffers lie past a 4 GiB boundary the block straddles.
        EXPECT_NE(StagingAt(adapter, 0)->AlignedPa >> 32, StagingAt(adapter, 127)->AlignedPa >> 32);
    }
    EXPECT_LE(Address(StagingAt(adapter, 127)->AlignedVa) + 1600,
              Address(adapter->StagingBlockVa) + adapter->StagingBlockSize);
    // The free list holds every record, the last one first.
    LONG expected = adapter->TxCount - 1;
    for (TxStagingBuffer* s = adapter->StagingFreeList; s != nullptr; s = s->Next, expected--) {
        EXPECT_EQ(s, StagingAt(adapter, expected));
    }
    // The countdown from 127 ends at -1 only if all 128 records were on the list.
    EXPECT_EQ(expected, -1);
}

// The two ends are checked apart from the loop, which therefore skips Prev for block 0 and Next
// for block 127. Head and tail meet at block 0 because nothing has been sent.
TEST_F(TxResourcesTest, InitTxRingLinksTheBlocksIntoACircle) {
    TxControlBlock* first = TcbAt(adapter, 0);
    TxControlBlock* last = TcbAt(adapter, 127);
    EXPECT_EQ(adapter->TxHead, first);
    EXPECT_EQ(adapter->TxTail, first);
    EXPECT_EQ(first->Prev, last);
    EXPECT_EQ(last->Next, first);
    EXPECT_EQ(adapter->TxNextDescriptor, adapter->TxRingBase);
    for (LONG i = 0; i < 128; i++) {
        TxControlBlock* b = TcbAt(adapter, i);
        EXPECT_EQ(b->Staging, StagingAt(adapter, i));
        // SgListSize is a stride in bytes, hence the byte pointer; block 2 starts at twice that
        // size.
        EXPECT_EQ(b->SgListBuffer, (PUCHAR)adapter->SgListArray + (size_t)adapter->SgListSize * i);
        if (i > 0) {
            EXPECT_EQ(b->Prev, TcbAt(adapter, i - 1));
        }
        if (i < 127) {
            EXPECT_EQ(b->Next, TcbAt(adapter, i + 1));
        }
    }
    EXPECT_GT(adapter->SgListSize, 0u);
    // Control blocks and staging records share one allocation.
    EXPECT_EQ(adapter->TcbArraySize, 128 * (sizeof(TxControlBlock) + sizeof(TxStagingBuffer)));
}

TEST_F(TxResourcesTest, NextDescriptorWrapsAtTheEndOfTheRing) {
    HwDescriptor* base = adapter->TxRingBase;
    EXPECT_EQ(NextDescriptor(adapter, base + 1023), base);
    EXPECT_EQ(NextDescriptor(adapter, base), base + 1);
    EXPECT_EQ(NextDescriptor(adapter, base + 1022), base + 1023);
}

TEST_F(TxResourcesTest, TakeDescriptorClearsAllButEorAndLeavesTheCursor) {
    HwDescriptor* last = adapter->TxRingBase + 1023;
    *last = HwDescriptor{kDescOwn | kDescEor | kDescLs | 60, 7, 0x1234, 0x5678};
    adapter->TxNextDescriptor = last;
    HwDescriptor* taken = TakeDescriptor(adapter);
    EXPECT_EQ(taken, last);
    // The flag has to survive reuse, or the controller would walk past the end of the ring. The
    // stale ownership, length and address must go.
    EXPECT_EQ(last->Opts1, kDescEor);
    EXPECT_EQ(last->Opts2 | last->AddrLow | last->AddrHigh, 0u);
    // Taking a descriptor does not advance; moving the cursor on is left to the caller.
    EXPECT_EQ(adapter->TxNextDescriptor, last);

    HwDescriptor* other = adapter->TxRingBase + 5;
    *other = HwDescriptor{kDescOwn | kDescFs | 42, 1, 2, 3};
    adapter->TxNextDescriptor = other;
    TakeDescriptor(adapter);
    // Away from the end everything becomes zero: the end-of-ring flag is kept where it was, not
    // added.
    EXPECT_EQ(other->Opts1 | other->Opts2 | other->AddrLow | other->AddrHigh, 0u);
}

TEST_P(TxLayoutTest, TallyAreaAndReceiveSizing) {
    EXPECT_EQ(adapter->TallyAllocSize, 136u);
    EXPECT_EQ(Address(adapter->Hw.TallyDumpVa), RoundUp(Address(adapter->TallyVa), 64));
    EXPECT_EQ((uint64_t)adapter->Hw.TallyDumpPa.QuadPart, RoundUp((uint64_t)adapter->TallyPa.QuadPart, 64));
    // Rounding to 64 moves the start by at most 63 bytes, and 63 + 64 = 127 still fits in 136.
    EXPECT_LE(Address(adapter->Hw.TallyDumpVa) + 64, Address(adapter->TallyVa) + 136);
    EXPECT_TRUE(adapter->Flags & kSgDmaRegistered);
    EXPECT_TRUE(adapter->Flags & kLookasideReady);
    EXPECT_NE(adapter->DmaHandle, nullptr);
    EXPECT_NE(adapter->NblPool, nullptr);
    EXPECT_EQ(adapter->RcbLimit, 768);
    EXPECT_EQ(adapter->RxBufferAllocSize, 1608u);
    EXPECT_EQ(adapter->RxRingUnit, 1600u);
}

INSTANTIATE_TEST_SUITE_P(Placements, TxLayoutTest,
                         ::testing::Values(emu::PhysPlacement::Above4G, emu::PhysPlacement::Cross4G),
                         [](const ::testing::TestParamInfo<emu::PhysPlacement>& info) {
                             return std::string(info.param == emu::PhysPlacement::Cross4G ? "Cross4G" : "Above4G");
                         });

// Starts only up to the step before the transmit resources, so the count can be changed before
// anything is sized by it. The refusal must also leave exactly one event in the log.
TEST_F(AdapterTest, NonPositiveTransmitCountIsRefused) {
    ASSERT_EQ(StartUpTo(Step::StationAddress), NDIS_STATUS_SUCCESS);
    adapter->TxCount = 0;
    emu::HostCall call(machine);
    EXPECT_EQ(AllocateTxResources(adapter), NDIS_STATUS_RESOURCES);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].code, (ULONG)NDIS_ERROR_CODE_OUT_OF_RESOURCES);
    EXPECT_EQ(Events()[0].values, std::vector<ULONG>{0x401});
}

TEST_F(AdapterTest, StagingRecordsWithoutAnMdlAreNeverStagedInto) {
    ASSERT_EQ(StartUpTo(Step::StationAddress), NDIS_STATUS_SUCCESS);
    // The MDL of record 40 cannot be had: records 40 to 127 are left without.
    machine.faults().failNth("mdl", 41);
    {
        emu::HostCall call(machine);
        ASSERT_EQ(AllocateTxResources(adapter), NDIS_STATUS_SUCCESS);  // not a failure
        InitTxRing(adapter);
    }
    // Missing MDLs are tolerated silently, with success returned and no event written.
    EXPECT_TRUE(Events().empty());
    int listed = 0;
    for (TxStagingBuffer* s = adapter->StagingFreeList; s != nullptr; s = s->Next) listed++;
    // Requests count from 1 and records from 0, so failing request 41 hits record 40 and leaves
    // records 0 to 39 usable.
    EXPECT_EQ(listed, 40);
    for (LONG i = 0; i < adapter->TxCount; i++) {
        TxControlBlock* block = TcbAt(adapter, i);
        if (i < 40) {
            EXPECT_EQ(UsableStaging(block), StagingAt(adapter, i));
        } else {
            EXPECT_EQ(StagingAt(adapter, i)->Mdl, nullptr);
            // Each block keeps its own staging record even when that has no MDL, so code that
            // wants to stage has to ask UsableStaging and cope with null.
            EXPECT_EQ(UsableStaging(block), nullptr) << "block " << i;
        }
    }
}

}  // namespace
