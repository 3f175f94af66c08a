// The adapter record: allocation, its fresh state, flags, separate adapters.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;

// Compares raw bytes, so it suits arrays and runs of fields alike, but any padding in the range
// must be zero too. A length of 0 gives true.
bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) return false;
    }
    return true;
}

TEST_F(AdapterTest, AllocationFailureGivesResourcesAndTouchesNothing) {
    Plug();
    machine.faults().failNth("pool", 1);
    // The non-null start value shows that a failed allocation really clears the output pointer; it
    // is never dereferenced.
    Adapter* out = reinterpret_cast<Adapter*>(0x1);
    {
        emu::HostCall call(machine);
        EXPECT_EQ(AllocateAdapter(&out, binding().handle()), NDIS_STATUS_RESOURCES);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(Events().empty());
}

TEST_F(AdapterTest, FreshRecordState) {
    Adapter* a = Allocate();
    ASSERT_NE(a, nullptr);
    // The record is born with one reference, which its owner must drop before freeing it, as the
    // two-adapter test does at its end.
    EXPECT_EQ(a->RefCount, 1);
    // An empty list head points to itself in both directions, so zeroed memory alone would not be
    // a valid empty list.
    EXPECT_EQ(a->RxList.Flink, &a->RxList);
    EXPECT_EQ(a->RxList.Blink, &a->RxList);
    EXPECT_EQ(a->RxIndicatedList.Flink, &a->RxIndicatedList);
    EXPECT_EQ(a->RxIndicatedList.Blink, &a->RxIndicatedList);
    EXPECT_EQ(a->TxWaitHead, nullptr);
    EXPECT_EQ(a->TxWaitTail, nullptr);
    EXPECT_EQ(a->TxWaitCount, 0);
    EXPECT_EQ(a->RunState, (ULONG)kPaused);
    EXPECT_EQ(a->Flags, 0u);
    EXPECT_EQ(a->AdapterLock.SpinLock, 0u);
    EXPECT_EQ(a->TxLock.SpinLock, 0u);
    EXPECT_EQ(a->RxLock.SpinLock, 0u);
    EXPECT_EQ(a->Hw.Chip.TableIndex, 0u);
    EXPECT_EQ(a->Hw.Chip.MacVersion, 0u);
    // Every resource field starts empty, so teardown can tell what exists.
    EXPECT_EQ(a->Hw.IoBase, nullptr);
    EXPECT_EQ(a->MappedMemory, nullptr);
    EXPECT_EQ(a->InterruptHandle, nullptr);
    EXPECT_EQ(a->DmaHandle, nullptr);
    EXPECT_EQ(a->TcbArray, nullptr);
    EXPECT_EQ(a->SgListArray, nullptr);
    EXPECT_EQ(a->StagingBlockVa, nullptr);
    EXPECT_EQ(a->TxRingVa, nullptr);
    EXPECT_EQ(a->TallyVa, nullptr);
    EXPECT_EQ(a->RxRingVa, nullptr);
    EXPECT_EQ(a->RxBufferBlockVa, nullptr);
    EXPECT_EQ(a->NblPool, nullptr);
    EXPECT_EQ(a->StagingFreeList, nullptr);
    EXPECT_EQ(a->PendingOidRequest, nullptr);
    EXPECT_TRUE(AllZero(a->RxSlots, sizeof(a->RxSlots)));
    // The length runs from the first byte of TxOkFrames to the last byte of RxOverruns: with
    // offsets 100 and 140 it would be 140 + 4 - 100 = 44 bytes. The check relies on field order,
    // so a counter placed outside these two is not covered.
    EXPECT_TRUE(AllZero(&a->TxOkFrames, offsetof(Adapter, RxOverruns) + sizeof(ULONG) - offsetof(Adapter, TxOkFrames)));
}

// Two adapters in one system: one controller each, nothing shared.
class TwoAdapters : public emu::EmuTest {
protected:
    std::unique_ptr<sim::Controller> controller, second;
};

TEST_F(TwoAdapters, KeepSeparateState) {
    ASSERT_EQ(ndis.loadDriver(&DriverEntry), NDIS_STATUS_SUCCESS);
    controller = std::make_unique<sim::Controller>(gbe8::test::DefaultController());
    second = std::make_unique<sim::Controller>(gbe8::test::DefaultController());
    emu::Binding& b1 = ndis.bind(*controller);
    emu::Binding& b2 = ndis.bind(*second);
    Adapter* a1 = nullptr;
    Adapter* a2 = nullptr;
    {
        emu::HostCall call(machine);
        ASSERT_EQ(AllocateAdapter(&a1, b1.handle()), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(AllocateAdapter(&a2, b2.handle()), NDIS_STATUS_SUCCESS);
    }
    ASSERT_NE(a1, a2);
    // Each value differs from the zero of a fresh record, so state shared between the adapters
    // would show up in the checks on the second one.
    a1->Hw.Chip.MacVersion = 16;
    a1->Hw.Chip.TableIndex = 10;
    a1->TxOkFrames = 5;
    SetAdapterFlags(a1, kHardwareError);
    {
        emu::HostCall call(machine);
        // Acquiring raises the IRQL to DISPATCH_LEVEL and returns the previous level, which the
        // release needs to restore it. While the first lock is held, the second must still read 0,
        // meaning free.
        KIRQL irql = KfAcquireSpinLock(&a1->TxLock.SpinLock);
        EXPECT_EQ(a2->TxLock.SpinLock, 0u);
        KfReleaseSpinLock(&a1->TxLock.SpinLock, irql);
    }
    EXPECT_EQ(a2->Hw.Chip.MacVersion, 0u);
    EXPECT_EQ(a2->Hw.Chip.TableIndex, 0u);
    EXPECT_EQ(a2->TxOkFrames, 0u);
    EXPECT_EQ(a2->Flags, 0u);
    {
        emu::HostCall call(machine);
        for (Adapter* a : {a1, a2}) {
            // Takes the initial reference from 1 to 0 before the record is freed.
            InterlockedDecrement(&a->RefCount);
            FreeAdapter(a);
        }
    }
    // Both records are gone by now, as they must be: FreeAdapter is the driver's own code and has
    // to run before the unload.
    ndis.unloadDriver();
    ndis.unbind(b1);
    ndis.unbind(b2);
}

}  // namespace
