// Receive resources: the ring block, the buffer block with its halving retry,
// the control blocks in their slots and the ring primitives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "rx/rx.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

// The 1600-byte buffer plus 8 spare bytes. Rounding a piece's start up to 8 moves it by at most 7,
// so the buffer still ends inside its own piece.
constexpr uint32_t kBufferBlockPiece = 1608;

// Works for powers of two only, as the mask clears the low bits: 0x1048 with alignment 256 becomes
// 0x1147, then 0x1100. A value already aligned is unchanged.
uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Follows the list from its head until it comes back to it, so an empty list gives an empty
// vector. Tests compare this order with RxSlots, which must tell the same story.
std::vector<RxControlBlock*> RingOrder(Adapter* a) {
    std::vector<RxControlBlock*> order;
    for (PLIST_ENTRY e = a->RxList.Flink; e != &a->RxList; e = e->Flink) {
        order.push_back(RcbFromLink(e));
    }
    return order;
}

// Compares whole words, so a stale status bit fails as surely as a missing OWN. The last
// descriptor of the ring must also carry EOR.
void ExpectArmed(const HwDescriptor& d, const RxControlBlock* rcb, bool eor) {
    EXPECT_EQ(d.Opts1, kDescOwn | (eor ? kDescEor : 0u) | 0x640u);
    EXPECT_EQ(d.Opts2, 0u);
    EXPECT_EQ(((uint64_t)d.AddrHigh << 32) | d.AddrLow, rcb->DataPa);
}

class RxResourcesTest : public AdapterTest {
protected:
    // Stops before the receive resources so a test can arm a fault first.
    void StartTransmitSide() {
        // Both settings must be in place before the first allocation they are to affect. An offset
        // of 0x48, 72 bytes into a page, is not a multiple of 256, so the ring base has to be
        // rounded up.
        machine.setPhysPlacement(Placement());
        machine.setSharedMemoryPageOffset(0x48);
        ASSERT_EQ(StartUpTo(Step::TxResources), NDIS_STATUS_SUCCESS);
    }
    virtual emu::PhysPlacement Placement() const { return emu::PhysPlacement::Above4G; }
    NDIS_STATUS AllocateRx() {
        emu::HostCall call(machine);
        return AllocateRxResources(adapter);
    }
    // Exactly one event with exactly one value: a failure must not be logged again on the way out.
    void ExpectOneEntry(ULONG detail) {
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].code, (ULONG)NDIS_ERROR_CODE_OUT_OF_RESOURCES);
        EXPECT_EQ(Events()[0].values, std::vector<ULONG>{detail});
    }
    // Refuses every buffer block of more than `entries` entries.
    void RefuseBufferBlocksAbove(uint32_t entries) {
        // Buffer blocks are told apart by size, a multiple of 1608. The ring block's 1,229,056
        // bytes are not one, so it still gets through. With a limit of 192 entries, requests for
        // 768 and 384 are refused and 308,736 bytes are granted.
        machine.faults().failWhen("shared-memory", [entries](const emu::FaultCall& call) {
            return call.size % kBufferBlockPiece == 0 && call.size > entries * kBufferBlockPiece;
        });
    }
};

// The layout again with every block straddling a 4 GiB boundary: buffer
// addresses past it carry into the descriptors' high address word.
class RxLayoutTest : public RxResourcesTest, public ::testing::WithParamInterface<emu::PhysPlacement> {
protected:
    emu::PhysPlacement Placement() const override { return GetParam(); }
};

TEST_P(RxLayoutTest, PlentyOfMemoryArmsEveryDescriptor) {
    StartTransmitSide();
    ASSERT_EQ(AllocateRx(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RxRingAllocSize, 1229056u);
    EXPECT_EQ(adapter->RxRingEntries, 768);
    auto ring = machine.resources().find(emu::ResourceKind::SharedMemory, adapter->RxRingVa);
    auto buffers = machine.resources().find(emu::ResourceKind::SharedMemory, adapter->RxBufferBlockVa);
    ASSERT_TRUE(ring && buffers);
    EXPECT_EQ(ring->size, 1229056u);
    EXPECT_EQ(buffers->size, 768u * kBufferBlockPiece);  // 1,234,944 bytes
    EXPECT_EQ((uint64_t)adapter->RxBufferBlockPa.QuadPart % 4096,
              reinterpret_cast<uintptr_t>(adapter->RxBufferBlockVa) % 4096);
    // The virtual and physical ring bases are rounded by the same rule. If they drifted apart, the
    // driver would write descriptors where the controller does not look.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(adapter->RxRingBase),
              RoundUp(reinterpret_cast<uintptr_t>(adapter->RxRingVa), 256));
    EXPECT_EQ((uint64_t)adapter->Hw.RxRingBasePa.QuadPart, RoundUp((uint64_t)adapter->RxRingPa.QuadPart, 256));
    EXPECT_EQ(adapter->RcbCount, 768);
    EXPECT_EQ(adapter->RxOnRingCount, 768);
    // A full ring brings the hint round to 0 and not to 768, which would lie past the last slot.
    EXPECT_EQ(adapter->RxFreeSlotHint, 0);
    EXPECT_EQ(adapter->RxNextIndex, 0);

    std::vector<RxControlBlock*> order = RingOrder(adapter);
    ASSERT_EQ(order.size(), 768u);
    uintptr_t block = reinterpret_cast<uintptr_t>(adapter->RxBufferBlockVa);
    for (int i = 0; i < 768; i++) {
        RxControlBlock* rcb = adapter->RxSlots[i];
        ASSERT_EQ(rcb, order[i]) << "slot " << i;
        EXPECT_EQ(rcb->Flags, kRcbOnRing | kRcbFromBlock);
        EXPECT_EQ(rcb->Descriptor, adapter->RxRingBase + i);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(rcb->DataVa), RoundUp(block + kBufferBlockPiece * i, 8));
        // A buffer cut from the block has no allocation of its own to free.
        EXPECT_EQ(rcb->AllocVa, nullptr);
        ASSERT_NE(rcb->NetBufferList, nullptr);
        // This back pointer is how a list returned by the stack leads to its control block again.
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(rcb->NetBufferList)[0], rcb);
        EXPECT_EQ(rcb->NetBufferList->SourceHandle, adapter->MiniportAdapterHandle);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(rcb->NetBufferList)), rcb->Mdl);
        ExpectArmed(adapter->RxRingBase[i], rcb, i == 767);
    }
    // Both blocks reach above 4 GiB, so the high address words are exercised.
    EXPECT_GT((uint64_t)adapter->Hw.RxRingBasePa.QuadPart + 768 * 16 - 1, 0xFFFFFFFFull);
    // Control blocks sit in address order, so the last one holds the highest buffer address.
    EXPECT_GT(order.back()->DataPa, 0xFFFFFFFFull);
    if (GetParam() == emu::PhysPlacement::Cross4G) {
        // The block starts below a 4 GiB boundary and its later pieces carry over it.
        EXPECT_NE(order.front()->DataPa >> 32, order.back()->DataPa >> 32);
    }
    EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(Placements, RxLayoutTest,
                         ::testing::Values(emu::PhysPlacement::Above4G, emu::PhysPlacement::Cross4G),
                         [](const ::testing::TestParamInfo<emu::PhysPlacement>& info) {
                             return std::string(info.param == emu::PhysPlacement::Cross4G ? "Cross4G" : "Above4G");
                         });

// The sizes go 768, 384, 192. The ring shrinks with the block, so EOR moves to descriptor 191 and
// slot 192 stays unused.
TEST_F(RxResourcesTest, BufferBlockIsHalvedUntilGranted) {
    StartTransmitSide();
    RefuseBufferBlocksAbove(192);
    ASSERT_EQ(AllocateRx(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RxRingEntries, 192);
    EXPECT_EQ(adapter->RcbCount, 192);
    EXPECT_EQ(adapter->RxFreeSlotHint, 0);
    for (int i = 0; i < 192; i++) {
        ExpectArmed(adapter->RxRingBase[i], adapter->RxSlots[i], i == 191);
    }
    EXPECT_EQ(adapter->RxSlots[192], nullptr);
}

// A limit of 0 refuses all eight sizes from 768 down to 6. Three entries could not give the five
// control blocks needed, so the halving ends there.
TEST_F(RxResourcesTest, BufferBlockRefusedAtEverySize) {
    StartTransmitSide();
    RefuseBufferBlocksAbove(0);
    EXPECT_EQ(AllocateRx(), NDIS_STATUS_RESOURCES);
    ExpectOneEntry(0x402);
    EXPECT_EQ(adapter->RxRingEntries, 3);  // 768, 384, ... 6 were tried; 3 never is
    EXPECT_EQ(adapter->RcbCount, 0);
    EXPECT_TRUE(RingOrder(adapter).empty());
}

// The ring block is the first shared memory requested, so failing the first call hits it. It logs
// the same detail as a refused buffer block.
TEST_F(RxResourcesTest, RingBlockRefused) {
    StartTransmitSide();
    machine.faults().failNth("shared-memory", 1);
    EXPECT_EQ(AllocateRx(), NDIS_STATUS_RESOURCES);
    ExpectOneEntry(0x402);
    EXPECT_EQ(adapter->RxRingVa, nullptr);
}

// A failed entry uses up neither a slot nor a piece of the block. The 767 control blocks close up
// at the front, and the hint points at the one gap, slot 767.
TEST_F(RxResourcesTest, AMissingMdlLeavesOneSlotEmptyAtTheEnd) {
    StartTransmitSide();
    machine.faults().failNth("mdl", 11);  // entry 10
    ASSERT_EQ(AllocateRx(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RcbCount, 767);
    EXPECT_EQ(adapter->RxFreeSlotHint, 767);
    uintptr_t block = reinterpret_cast<uintptr_t>(adapter->RxBufferBlockVa);
    for (int i = 0; i < 767; i++) {
        // The pieces of the block are used in order whatever entries failed.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(adapter->RxSlots[i]->DataVa), RoundUp(block + kBufferBlockPiece * i, 8));
        ExpectArmed(adapter->RxRingBase[i], adapter->RxSlots[i], false);
    }
    EXPECT_EQ(adapter->RxSlots[767], nullptr);
    // The empty last descriptor must still carry EOR, or the controller would run on past the end
    // of the ring. Without OWN and with a zero address it offers no buffer.
    const HwDescriptor& last = adapter->RxRingBase[767];
    EXPECT_EQ(last.Opts1, kDescEor);  // not the controller's
    EXPECT_EQ(last.AddrLow | last.AddrHigh, 0u);
}

// Pairs the allocation that runs dry with the value the event log entry must then carry.
struct ShortageCase {
    const char* site;
    ULONG detail;
};

void PrintTo(const ShortageCase& c, std::ostream* os) {
    *os << c.site;
}

class ShortageTest : public RxResourcesTest, public ::testing::WithParamInterface<ShortageCase> {};

// Four control blocks are one too few. Call numbers keep counting from before this test's own
// step, so the limit is relative: had a site been called 10 times already, calls 11 to 14 would
// succeed and the rest fail.
TEST_P(ShortageTest, FewerThanFiveControlBlocksFailWithTheLastEntrysDetail) {
    StartTransmitSide();
    // Only the first four entries get what they need.
    const uint64_t before = machine.faults().calls(GetParam().site);
    machine.faults().failWhen(GetParam().site,
                              [before](const emu::FaultCall& call) { return call.index > before + 4; });
    EXPECT_EQ(AllocateRx(), NDIS_STATUS_RESOURCES);
    ExpectOneEntry(GetParam().detail);
    EXPECT_EQ(adapter->RcbCount, 4);
    EXPECT_EQ(RingOrder(adapter).size(), 4u);  // left for FreeAdapter
}

INSTANTIATE_TEST_SUITE_P(Sites, ShortageTest,
                         ::testing::Values(ShortageCase{"mdl", 0x405}, ShortageCase{"nbl", 0x407},
                                           ShortageCase{"lookaside", 0x408}));

// Starts each test with a full ring of 768 armed descriptors, then works on the ring primitives
// directly.
class RingTest : public RxResourcesTest {
protected:
    void SetUp() override {
        RxResourcesTest::SetUp();
        StartTransmitSide();
        ASSERT_EQ(AllocateRx(), NDIS_STATUS_SUCCESS);
    }
    // Takes the control block at RxNextIndex off the ring, as receive processing does.
    RxControlBlock* TakeNext() {
        // The caller holds RxLock. The slot is cleared before the index moves on, since both use
        // RxNextIndex. OWN is not checked, so this also takes descriptors the controller never
        // completed, and rcb->Descriptor still points at the old place.
        RxControlBlock* rcb = adapter->RxSlots[adapter->RxNextIndex];
        RemoveEntryList(&rcb->Link);
        adapter->RxSlots[adapter->RxNextIndex] = nullptr;
        AdvanceRxIndex(adapter);
        adapter->RxOnRingCount--;
        rcb->Flags &= ~kRcbOnRing;
        return rcb;
    }
    // Returns the previous IRQL, which must be handed back to Unlock.
    KIRQL Lock() { return KfAcquireSpinLock(&adapter->RxLock.SpinLock); }
    void Unlock(KIRQL irql) { KfReleaseSpinLock(&adapter->RxLock.SpinLock, irql); }
};

TEST_F(RingTest, AFullRingHasNoSlotAndArmsNothing) {
    emu::HostCall call(machine);
    KIRQL irql = Lock();
    RxControlBlock extra{};
    // An address no real buffer here should have: had it been written to a descriptor, ExpectArmed
    // below would see it in place of the owner's.
    extra.DataPa = 0x123456789000ull;
    LONG hint = adapter->RxFreeSlotHint;
    // A failed search must leave no trace, neither in the hint nor in the control block.
    EXPECT_EQ(AssignRxSlot(adapter, &extra), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter->RxFreeSlotHint, hint);
    EXPECT_EQ(extra.Descriptor, nullptr);

    // A control block recycled from slot 5 must not be written into slot 5's
    // descriptor again once another control block owns it.
    RxControlBlock* owner = adapter->RxSlots[5];
    extra.Descriptor = adapter->RxRingBase + 5;
    EXPECT_EQ(PutRcbOnRing(adapter, &extra), STATUS_UNSUCCESSFUL);
    ExpectArmed(adapter->RxRingBase[5], owner, false);
    EXPECT_EQ(adapter->RxOnRingCount, 768);
    EXPECT_EQ(RingOrder(adapter).size(), 768u);
    EXPECT_EQ(extra.Flags & kRcbOnRing, 0u);
    Unlock(irql);
}

// If OWN became visible before the address words, the controller could write a frame to a stale
// address. The hook looks at the descriptor at the barrier, the point between the two stores.
TEST_F(RingTest, OwnIsStoredLastAfterTheAddressWords) {
    emu::HostCall call(machine);
    KIRQL irql = Lock();
    RxControlBlock* rcb = TakeNext();
    HwDescriptor* d = adapter->RxRingBase + 0;
    ASSERT_EQ(rcb->Descriptor, d);
    // Left as the controller leaves a completed descriptor.
    d->Opts1 = 0x30000000u | 60;
    // Junk in the address words makes sure that the right values seen at the barrier were freshly
    // written.
    d->AddrLow = d->AddrHigh = 0xDEADBEEF;
    int barriers = 0;
    machine.setBarrierHook([&] {
        barriers++;
        // The volatile view forces real reads of memory at this moment.
        volatile const HwDescriptor* seen = d;
        EXPECT_EQ(seen->Opts1, 0x640u);  // no OWN yet
        EXPECT_EQ(seen->Opts2, 0u);
        EXPECT_EQ(((uint64_t)seen->AddrHigh << 32) | seen->AddrLow, rcb->DataPa);
    });
    ASSERT_EQ(PutRcbOnRing(adapter, rcb), STATUS_SUCCESS);
    machine.setBarrierHook(nullptr);
    // Shows that the hook ran; without it the checks inside could pass by never being reached.
    EXPECT_EQ(barriers, 1);
    ExpectArmed(*d, rcb, false);
    Unlock(irql);
}

// The step follows the EOR bit of the current descriptor: 766 goes to 767, which carries EOR, and
// then to 0. Marking descriptor 100 makes the index wrap from there as well.
TEST_F(RingTest, AdvanceRxIndexWrapsAtTheLastEntry) {
    adapter->RxNextIndex = 766;
    AdvanceRxIndex(adapter);
    EXPECT_EQ(adapter->RxNextIndex, 767);
    AdvanceRxIndex(adapter);
    EXPECT_EQ(adapter->RxNextIndex, 0);
    // An EOR bit met earlier ends the ring there too.
    adapter->RxRingBase[100].Opts1 |= kDescEor;
    adapter->RxNextIndex = 100;
    AdvanceRxIndex(adapter);
    EXPECT_EQ(adapter->RxNextIndex, 0);
    adapter->RxRingBase[100].Opts1 &= ~kDescEor;
}

// The 232 returned blocks fill slots 0 to 231, so the list runs from slot 300 to 767 and then from
// 0 to 231. After the reset, slot 300's block sits at 0, slot 767's at 467, slot 0's at 468 and
// slot 231's at 699.
TEST_F(RingTest, ResetRxRingRearmsTheRunFromDescriptorZero) {
    emu::HostCall call(machine);
    KIRQL irql = Lock();
    // 300 frames taken, 232 of them back on the ring, 68 held by the stack:
    // the 700 on the ring form a run that starts at descriptor 300.
    std::vector<RxControlBlock*> taken;
    for (int i = 0; i < 300; i++) taken.push_back(TakeNext());
    for (int i = 0; i < 232; i++) ASSERT_EQ(PutRcbOnRing(adapter, taken[i]), STATUS_SUCCESS);
    std::vector<RxControlBlock*> held(taken.begin() + 232, taken.end());
    for (RxControlBlock* rcb : held) {
        // Puts the 68 in the state of buffers lent to the stack, which the reset must leave alone.
        rcb->Flags |= kRcbIndicated;
        InsertTailList(&adapter->RxIndicatedList, &rcb->Link);
    }
    ASSERT_EQ(adapter->RxOnRingCount, 700);
    ASSERT_EQ(adapter->RxNextIndex, 300);
    std::vector<RxControlBlock*> before = RingOrder(adapter);

    ResetRxRing(adapter);

    EXPECT_EQ(adapter->RxOnRingCount, 700);
    EXPECT_EQ(adapter->RxNextIndex, 0);
    // The first empty slot, straight after the 700 packed to the front.
    EXPECT_EQ(adapter->RxFreeSlotHint, 700);
    EXPECT_EQ(RingOrder(adapter), before);
    for (int i = 0; i < 700; i++) {
        ASSERT_EQ(adapter->RxSlots[i], before[i]) << "slot " << i;
        EXPECT_EQ(before[i]->Descriptor, adapter->RxRingBase + i);
        EXPECT_TRUE(before[i]->Flags & kRcbOnRing);
        ExpectArmed(adapter->RxRingBase[i], before[i], false);
    }
    // The empty slots hand the controller no buffer, least of all one the stack holds.
    for (int i = 700; i < 768; i++) {
        EXPECT_EQ(adapter->RxSlots[i], nullptr);
        const HwDescriptor& d = adapter->RxRingBase[i];
        EXPECT_EQ(d.Opts1 & kDescOwn, 0u) << "descriptor " << i;
        EXPECT_EQ(d.AddrLow | d.AddrHigh, 0u) << "descriptor " << i;
        EXPECT_EQ(d.Opts1 & kDescEor, i == 767 ? kDescEor : 0u);
    }

    // The held ones come back and take the free slots.
    for (RxControlBlock* rcb : held) {
        // Link serves both lists, so a control block must leave the indicated list before it can
        // join the ring.
        RemoveEntryList(&rcb->Link);
        rcb->Flags &= ~kRcbIndicated;
        ASSERT_EQ(PutRcbOnRing(adapter, rcb), STATUS_SUCCESS);
    }
    // 700 + 68: the returned blocks filled slots 700 to 767 and the ring is complete again.
    EXPECT_EQ(adapter->RxOnRingCount, 768);
    Unlock(irql);
}

}  // namespace
