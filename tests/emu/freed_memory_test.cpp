// Driver memory given back while something still refers to it: a live
// scatter/gather mapping over it, or a spin lock inside it that is held. The
// platform reports it and lets go, so no device write and no later lock
// release reaches the freed memory.
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Two ways a driver obtains and gives back memory it may map for DMA.
struct MemoryKind {
    const char* name;
    // Both kinds share these signatures so that the tests can use either one blindly: the pool
    // kind ignores the list, the lookaside kind ignores the adapter.
    PVOID (*obtain)(NDIS_HANDLE adapter, PNPAGED_LOOKASIDE_LIST list);
    void (*giveBack)(PNPAGED_LOOKASIDE_LIST list, PVOID va);
};

void PrintTo(const MemoryKind& c, std::ostream* os) {
    *os << c.name;
}

// One size for the pool block, the lookaside entries and the MDL, so that the mapping covers the
// memory exactly whichever kind is tested.
constexpr ULONG kSize = 256;

const MemoryKind kKinds[] = {
    {"Pool",
     [](NDIS_HANDLE a, PNPAGED_LOOKASIDE_LIST) {
         return NdisAllocateMemoryWithTagPriority(a, kSize, kTag, NormalPoolPriority);
     },
     [](PNPAGED_LOOKASIDE_LIST, PVOID va) { NdisFreeMemory(va, 0, 0); }},
    {"LookasideEntry", [](NDIS_HANDLE, PNPAGED_LOOKASIDE_LIST l) { return ExAllocateFromNPagedLookasideList(l); },
     [](PNPAGED_LOOKASIDE_LIST l, PVOID va) { ExFreeToNPagedLookasideList(l, va); }},
};

class FreedWhileMappedTest : public PlatformTest, public ::testing::WithParamInterface<MemoryKind> {
protected:
    // Leaves each test with a live mapping over va. From there the test must both give va back and
    // call freeList(), in the order it wants to examine; TearDown() does neither.
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        // Keeps the list instead of freeing it, which is what holds the mapping open after the
        // handler returns.
        fake.processSgList = [this](FakeAdapter&, PSCATTER_GATHER_LIST l, PVOID) { list = l; };
        b = &running(o);
        HostCall call(machine);
        FakeAdapter& a = *fake.adapter;
        ExInitializeNPagedLookasideList(&lookaside, nullptr, nullptr, 0, kSize, kTag, 0);
        va = GetParam().obtain(a.handle, &lookaside);
        mdl = NdisAllocateMdl(a.handle, va, kSize);
        NET_BUFFER_LIST_POOL_PARAMETERS pp{};
        pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
        pp.fAllocateNetBuffer = TRUE;
        pp.PoolTag = kTag;
        pool = NdisAllocateNetBufferListPool(a.handle, &pp);
        nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, kSize);
        sgBuffer.resize(a.sgListSize);
        ASSERT_EQ(NdisMAllocateNetBufferSGList(a.dma, nbl->FirstNetBuffer, nullptr, 0, sgBuffer.data(), a.sgListSize),
                  NDIS_STATUS_SUCCESS);
        ASSERT_NE(list, nullptr);
        // The address the device uses for the first element. The tests write 16 bytes there.
        pa = static_cast<PhysAddr>(list->Elements[0].Address.QuadPart);
    }
    void freeList() {
        HostCall call(machine);
        NdisMFreeNetBufferSGList(fake.adapter->dma, list, nbl->FirstNetBuffer);
    }
    void TearDown() override {
        {
            // The scope ends the host call before the halt. The list goes before the pool it came
            // from, and the lookaside list goes last, after the test has returned its entry.
            HostCall call(machine);
            NdisFreeNetBufferList(nbl);
            NdisFreeNetBufferListPool(pool);
            NdisFreeMdl(mdl);
            ExDeleteNPagedLookasideList(&lookaside);
        }
        b->halt();
        PlatformTest::TearDown();
    }

    Binding* b = nullptr;
    NPAGED_LOOKASIDE_LIST lookaside{};
    PVOID va = nullptr;
    PMDL mdl = nullptr;
    NDIS_HANDLE pool = nullptr;
    PNET_BUFFER_LIST nbl = nullptr;
    std::vector<std::uint8_t> sgBuffer;
    PSCATTER_GATHER_LIST list = nullptr;
    PhysAddr pa = 0;
};

TEST_P(FreedWhileMappedTest, FreeingMappedMemoryIsReportedAndUnmapsIt) {
    {
        HostCall call(machine);
        GetParam().giveBack(&lookaside, va);
    }
    expectOnly(Rule::FreedWhileMapped);
    std::uint8_t junk[16] = {};
    // The refused write is a violation of its own, which is why a second expectOnly() follows with
    // a different rule.
    EXPECT_FALSE(device.dmaWrite(pa, junk, sizeof junk)) << "the freed memory is no longer DMA-visible";
    expectOnly(Rule::DmaOutsideMapping);
    // The platform dropped the mapping, but the list structure is still the driver's to give back.
    freeList();
}

TEST_P(FreedWhileMappedTest, FreeingAfterTheListIsClean) {
    std::uint8_t bytes[16] = {1, 2, 3};
    // Shows that the address is writable while mapped, so the refusal in the test above comes from
    // the free and not from a bad address.
    EXPECT_TRUE(device.dmaWrite(pa, bytes, sizeof bytes));
    freeList();
    HostCall call(machine);
    GetParam().giveBack(&lookaside, va);
}

INSTANTIATE_TEST_SUITE_P(Memory, FreedWhileMappedTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

class FreedLockTest : public PlatformTest {};

TEST_F(FreedLockTest, FreeingAHeldLockIsReportedAndItsReleaseTouchesNothing) {
    HostCall call(machine);
    auto* block = static_cast<KSPIN_LOCK*>(NdisAllocateMemoryWithTagPriority(nullptr, 64, kTag, NormalPoolPriority));
    // The lock is the second one in the block, so its address differs from the one passed to the
    // free. The platform has to find held locks anywhere inside the freed memory.
    block[1] = 0;
    KIRQL old = KfAcquireSpinLock(&block[1]);
    NdisFreeMemory(block, 0, 0);
    expectOnly(Rule::FreedWhileLockHeld);
    KfReleaseSpinLock(&block[1], old);  // under ASan: no access to the freed word
    // The release still restores the IRQL although the lock is gone; otherwise the code would stay
    // at DISPATCH_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), old);
    // The free was reported once; releasing the lock afterwards adds no second report.
    expectClean();
    // A fresh lock at a reused address is a lock of its own.
    KSPIN_LOCK other = 0;
    old = KfAcquireSpinLock(&other);
    KfReleaseSpinLock(&other, old);
}

TEST_F(FreedLockTest, ALockFreedInsideAHandlerIsNotReleasedOnItsReturn) {
    fake.restart = [](FakeAdapter& a) {
        auto* lock =
            static_cast<KSPIN_LOCK*>(NdisAllocateMemoryWithTagPriority(a.handle, 16, kTag, NormalPoolPriority));
        *lock = 0;
        KfAcquireSpinLock(lock);
        NdisFreeMemory(lock, 0, 0);
        return NDIS_STATUS_SUCCESS;  // still at DISPATCH_LEVEL, the lock still listed
    };
    Binding& b = initialized();
    b.restart();
    auto v = takeViolations();
    // An ASSERT, because v[0] is read next. Only the first entry is checked, so the order of
    // reports matters: the free comes before the handler's return.
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].rule, Rule::FreedWhileLockHeld) << "then the IRQL the handler returned at";
    b.halt();
}

}  // namespace
}  // namespace emu::test
