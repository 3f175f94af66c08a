// Pool growth and shrinking: the asynchronous allocation's completion on
// every path, the reference a halt waits for, the 8-byte round-up of a new
// buffer, and the surplus that ages until a grown buffer is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/receive_stand.h"

namespace {

using gbe8::test::Frame;
using gbe8::test::ReceiveStandTest;

constexpr std::uint64_t kGrownBufferSize = 1608;

// Initialisation could not make one control block, so growth has a slot to
// fill; the stack holds what it is given.
class RxGrowthTest : public ReceiveStandTest {
protected:
    void BeforeStart() override {
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        machine.faults().failNth("mdl", 600);
        Arrange();
    }
    virtual void Arrange() {}

    // Drives the ring low enough for a low-resources indication, which starts growth.
    void RunLow() {
        Inject(adapter->RxOnRingCount - 2);
        RunDeferred();
    }
    RxControlBlock* GrownRcb() {
        RxControlBlock* grown = nullptr;
        for (LONG i = 0; i < adapter->RxRingEntries; i++) {
            RxControlBlock* rcb = adapter->RxSlots[i];
            if (rcb != nullptr && (rcb->Flags & kRcbFromBlock) == 0) grown = rcb;
        }
        return grown;
    }
    std::size_t LiveGrownBuffers() {
        auto all = machine.resources().all();
        return std::count_if(all.begin(), all.end(), [](const emu::Resource& r) {
            return r.kind == emu::ResourceKind::SharedMemory && r.size == kGrownBufferSize;
        });
    }
};

TEST_F(RxGrowthTest, AGrownBufferJoinsTheRingAndCarriesFrames) {
    ASSERT_EQ(adapter->RcbCount, 767);
    RunLow();
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
    EXPECT_EQ(adapter->RcbCount, 768);
    RxControlBlock* grown = GrownRcb();
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->Flags, kRcbOnRing);
    EXPECT_NE(grown->AllocVa, nullptr);
    EXPECT_EQ(LiveGrownBuffers(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(grown->NetBufferList)[0], grown);

    // The next frames reach it, byte for byte.
    binding().returnHeld();
    binding().clearRecords();
    std::vector<Frame> sent = Inject(768);
    RunDeferred();
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), sent.size());
    bool seen = false;
    for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].bytes, sent[i]);
        seen = seen || got[i].list == grown->NetBufferList;
    }
    EXPECT_TRUE(seen);
    ExpectPoolConsistent();
}

struct FailedGrowthCase {
    const char* name;
    std::function<void(emu::Machine&)> arrange;
};

void PrintTo(const FailedGrowthCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedGrowthTest : public RxGrowthTest, public ::testing::WithParamInterface<FailedGrowthCase> {};

TEST_P(FailedGrowthTest, LeavesThePoolAsItWasAndFreesTheReference) {
    GetParam().arrange(machine);
    const std::uint64_t asked = machine.faults().calls("shared-memory-async");
    RunLow();
    EXPECT_EQ(machine.faults().calls("shared-memory-async"), asked + 1);
    EXPECT_EQ(adapter->RcbCount, 767);
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
    EXPECT_EQ(GrownRcb(), nullptr);
    EXPECT_EQ(LiveGrownBuffers(), 0u);
    ExpectPoolConsistent();
}

INSTANTIATE_TEST_SUITE_P(
    Completions, FailedGrowthTest,
    ::testing::Values(
        FailedGrowthCase{"NullAddress", [](emu::Machine& m) { m.setAsyncPolicy(emu::AsyncPolicy::failWithNull()); }},
        FailedGrowthCase{"NoMdl", [](emu::Machine& m) { m.faults().failNth("mdl", 1); }},
        FailedGrowthCase{"NoFrameList", [](emu::Machine& m) { m.faults().failNth("nbl", 1); }}),
    [](const ::testing::TestParamInfo<FailedGrowthCase>& info) { return std::string(info.param.name); });

// NDIS may deliver the completion at PASSIVE_LEVEL or DISPATCH_LEVEL; the
// routine raises for its lock and leaves the IRQL as it found it.
class CompletionLevelTest : public RxGrowthTest, public ::testing::WithParamInterface<KIRQL> {};

TEST_P(CompletionLevelTest, AGrownBufferIsAddedAtEitherLevel) {
    emu::HostCall call(machine);
    RxControlBlock* rcb = static_cast<RxControlBlock*>(ExAllocateFromNPagedLookasideList(&adapter->RcbLookaside));
    ASSERT_NE(rcb, nullptr);
    NdisZeroMemory(rcb, sizeof(*rcb));
    rcb->Flags = kRcbAllocPending;
    InterlockedIncrement(&adapter->RefCount);
    adapter->RxGrowPending = 1;
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    NdisMAllocateSharedMemory(adapter->MiniportAdapterHandle, 1608, TRUE, &va, &pa);
    ASSERT_NE(va, nullptr);

    KSPIN_LOCK raise = 0;
    KIRQL before = PASSIVE_LEVEL;
    if (GetParam() == DISPATCH_LEVEL) before = KfAcquireSpinLock(&raise);
    MiniportAllocateSharedMemoryComplete(adapter, va, &pa, 1608, rcb);
    EXPECT_EQ(KeGetCurrentIrql(), GetParam());
    if (GetParam() == DISPATCH_LEVEL) KfReleaseSpinLock(&raise, before);

    EXPECT_EQ(rcb->Flags, kRcbOnRing);
    EXPECT_EQ(rcb->AllocVa, va);
    EXPECT_EQ(adapter->RcbCount, 768);
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, CompletionLevelTest, ::testing::Values(KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)),
                         [](const ::testing::TestParamInfo<KIRQL>& info) {
                             return std::string(info.param == PASSIVE_LEVEL ? "Passive" : "Dispatch");
                         });

class GrowthDuringHaltTest : public RxGrowthTest {
protected:
    void Arrange() override { machine.setAsyncPolicy(emu::AsyncPolicy::afterDelay(3'000'000)); }
};

TEST_F(GrowthDuringHaltTest, AHaltWaitsForTheOutstandingAllocation) {
    RunLow();
    ASSERT_EQ(adapter->RxGrowPending, 1);
    ASSERT_EQ(adapter->RefCount, 2);
    // The halt gives up the adapter's reference, waits on the halt event
    // until the completion drops the last one, then frees everything.
    binding().halt();
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Halted);
    EXPECT_EQ(LiveGrownBuffers(), 0u);
}

// The buffer block was halved to 192 entries: the pool must never grow past
// the slots the ring has, or a returned buffer would find none.
class HalvedRingTest : public RxGrowthTest {
protected:
    void Arrange() override {
        machine.faults().disarm("mdl");
        machine.faults().failWhen("shared-memory", [](const emu::FaultCall& call) {
            return call.size % kGrownBufferSize == 0 && call.size > 192 * kGrownBufferSize;
        });
    }
};

TEST_F(HalvedRingTest, GrowthStopsAtTheRingsSlots) {
    machine.faults().disarm("shared-memory");
    ASSERT_EQ(adapter->RxRingEntries, 192);
    EXPECT_EQ(adapter->RcbLimit, 192);
    for (int round = 0; round < 3; round++) {
        RunLow();
        binding().returnHeld();
    }
    EXPECT_EQ(adapter->RcbCount, 192);
    EXPECT_EQ(LiveGrownBuffers(), 0u);
    EXPECT_EQ(adapter->RxOnRingCount, 192);
    ExpectPoolConsistent();
}

// Buffers whose shared memory starts 4 bytes past a multiple of 8.
class MisalignedBufferTest : public RxGrowthTest {
protected:
    void Arrange() override { machine.setSharedMemoryPageOffset(0x44); }
};

TEST_F(MisalignedBufferTest, DataAddressesAreRoundedUpTogether) {
    const auto blockVa = reinterpret_cast<std::uintptr_t>(adapter->RxBufferBlockVa);
    const auto blockPa = static_cast<std::uint64_t>(adapter->RxBufferBlockPa.QuadPart);
    ASSERT_EQ(blockVa % 8, 4u);
    RxControlBlock* first = adapter->RxSlots[0];
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->DataVa), blockVa + 4);
    EXPECT_EQ(first->DataPa, blockPa + 4);

    RunLow();
    RxControlBlock* grown = GrownRcb();
    ASSERT_NE(grown, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(grown->AllocVa) % 8, 4u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(grown->DataVa), reinterpret_cast<std::uintptr_t>(grown->AllocVa) + 4);
    EXPECT_EQ(grown->DataPa, grown->AllocPa + 4);

    // Frames land where the driver says they do, in both kinds of buffer.
    binding().returnHeld();
    binding().clearRecords();
    std::vector<Frame> sent = Inject(768, 1514);
    RunDeferred();
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].bytes, sent[i]) << "frame " << i;
}

// The pool carries more buffers than the configured ring size, as it would
// with a smaller ring configured.
class SurplusTest : public RxGrowthTest {
protected:
    void Tick(int n) {
        for (int i = 0; i < n; i++) binding().checkForHang();
    }
};

TEST_F(SurplusTest, AFullPoolNeverAges) {
    RunLow();
    binding().returnHeld();
    Tick(20);
    EXPECT_EQ(adapter->RxSurplusAge, 0);
    EXPECT_EQ(adapter->RcbCount, 768);
}

TEST_F(SurplusTest, AGrownBufferIsFreedOnReturnOnceTheSurplusHasAged) {
    RunLow();
    binding().returnHeld();
    RxControlBlock* grown = GrownRcb();
    ASSERT_NE(grown, nullptr);
    PVOID grownMemory = grown->AllocVa;
    adapter->RxCount = 767;
    Tick(10);
    ASSERT_EQ(adapter->RxSurplusAge, 10);

    // Take frames up to and including the one in the grown buffer.
    while ((grown->Flags & kRcbIndicated) == 0) {
        Inject(1);
        RunDeferred();
    }
    const std::size_t held = binding().heldReceives().size();
    ASSERT_GE(held, 2u);
    binding().returnHeld(held - 1);  // block members go back on the ring
    EXPECT_EQ(adapter->RxSurplusAge, 10);
    EXPECT_EQ(adapter->RcbCount, 768);
    binding().returnHeld(1);  // the grown one is freed
    EXPECT_EQ(adapter->RxSurplusAge, 0);
    EXPECT_EQ(adapter->RcbCount, 767);
    EXPECT_FALSE(machine.resources().find(emu::ResourceKind::SharedMemory, grownMemory).has_value());
    EXPECT_EQ(LiveGrownBuffers(), 0u);
    ExpectPoolConsistent();
    Tick(3);
    EXPECT_EQ(adapter->RxSurplusAge, 0);  // no surplus left to age
}

}  // namespace
