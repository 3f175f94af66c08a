// Pool memory, shared memory (synchronous and asynchronous), MDLs and their
// mapping.
#include <cstring>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Both helpers open a HostCall of their own, so the tests that use them hold none themselves;
// tests that call NDIS directly open one first.
class MemoryTest : public PlatformTest {
protected:
    // Holds everything NdisMFreeSharedMemory must be told again: the length and cache attribute
    // asked for, and the two addresses handed back. A null va means the allocation was refused.
    struct Block {
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        ULONG len = 0;
        BOOLEAN cached = FALSE;
    };
    Block allocShared(Binding& b, ULONG len, BOOLEAN cached = TRUE) {
        HostCall call(machine);
        Block blk;
        blk.len = len;
        blk.cached = cached;
        NdisMAllocateSharedMemory(b.handle(), len, cached, &blk.va, &blk.pa);
        return blk;
    }
    // Takes the block by const reference and leaves it unchanged, so a test can still use its
    // addresses after the free to show that the device no longer reaches them.
    void freeShared(Binding& b, const Block& blk) {
        HostCall call(machine);
        NdisMFreeSharedMemory(b.handle(), blk.len, blk.cached, blk.va, blk.pa);
    }
    static PhysAddr pa(const Block& b) { return static_cast<PhysAddr>(b.pa.QuadPart); }
};

// The counts are exact, so nothing else in this test may hold pool memory. Filling all 1000 bytes
// touches the whole block before it goes back.
TEST_F(MemoryTest, PoolAllocationsAreUsableAndReleased) {
    HostCall call(machine);
    auto* p = static_cast<std::uint8_t*>(NdisAllocateMemoryWithTagPriority(nullptr, 1000, kTag, LowPoolPriority));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x11, 1000);
    EXPECT_EQ(machine.resources().count(ResourceKind::PoolMemory), 1u);
    NdisFreeMemory(p, 0, 0);
    EXPECT_EQ(machine.resources().count(ResourceKind::PoolMemory), 0u);
}

TEST_F(MemoryTest, TheExpectedTagCanBeChanged) {
    machine.setExpectedPoolTag(0x64636261);
    HostCall call(machine);
    // The result goes straight into the free, so nothing stays allocated. This pair uses the newly
    // expected tag and is clean; the same pair with kTag below is the one reported.
    NdisFreeMemory(NdisAllocateMemoryWithTagPriority(nullptr, 8, 0x64636261, LowPoolPriority), 0, 0);
    expectClean();
    NdisFreeMemory(NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, LowPoolPriority), 0, 0);
    expectOnly(Rule::BadTag);
}

TEST_F(MemoryTest, SharedMemoryIsAboveFourGigabytesAndAgreesWithItsVaModuloAPage) {
    Binding& b = bound();
    // An offset applies to allocations made after it is set. The last length is 300 pages and 256
    // bytes, so agreement modulo a page is checked on a block much larger than one page as well as
    // on 16 bytes.
    for (std::uint32_t offset : {0u, 8u, 0x7F0u}) {
        machine.setSharedMemoryPageOffset(offset);
        for (ULONG len : {16u, 4096u, 1229056u}) {
            Block blk = allocShared(b, len);
            ASSERT_NE(blk.va, nullptr);
            EXPECT_GT(pa(blk), 0xFFFFFFFFull) << "len " << len;
            EXPECT_EQ(pa(blk) % 4096, reinterpret_cast<std::uintptr_t>(blk.va) % 4096);
            EXPECT_EQ(pa(blk) % 4096, offset);
            freeShared(b, blk);
        }
    }
}

TEST_F(MemoryTest, SharedMemoryIsOneContiguousRangeTheDeviceSees) {
    Binding& b = bound();
    Block blk = allocShared(b, 3 * 4096 + 100, FALSE);
    auto* va = static_cast<std::uint8_t*>(blk.va);
    for (ULONG i = 0; i < blk.len; ++i)
        va[i] = static_cast<std::uint8_t>(i * 3);
    std::vector<std::uint8_t> seen(blk.len);
    // The 12388 bytes touch at least four pages, and a single transfer from one start address
    // covers them all, so the pages have to follow each other physically as well as virtually.
    ASSERT_TRUE(device.dmaRead(pa(blk), seen.data(), seen.size())) << "one read across every page";
    EXPECT_EQ(0, std::memcmp(seen.data(), va, blk.len));
    std::uint8_t mark[4] = {9, 8, 7, 6};
    // Lands on bytes 4095 to 4098 of the block, so the 9 is expected at the first and the 6 at the
    // last. In a block that starts on a page boundary this straddles the first two pages.
    ASSERT_TRUE(device.dmaWrite(pa(blk) + 4095, mark, sizeof mark));
    EXPECT_EQ(va[4095], 9);
    EXPECT_EQ(va[4098], 6);
    // Two of the four bytes lie inside the block and two beyond it; a partly valid transfer is
    // refused as a whole.
    EXPECT_FALSE(device.dmaRead(pa(blk) + blk.len - 2, seen.data(), 4)) << "past the end";
    expectOnly(Rule::DmaOutsideMapping);
    freeShared(b, blk);
    EXPECT_FALSE(device.dmaRead(pa(blk), seen.data(), 4)) << "after the free";
    expectOnly(Rule::DmaOutsideMapping);
}

TEST_F(MemoryTest, ADeviceReachesOnlyItsOwnAdaptersMemory) {
    FakeDevice other;
    Binding& mine = bound();
    Binding& theirs = ndis.bind(other);
    Block blk = allocShared(mine, 64);
    std::uint8_t buf[8];
    EXPECT_TRUE(device.dmaRead(pa(blk), buf, sizeof buf));
    EXPECT_FALSE(other.dmaRead(pa(blk), buf, sizeof buf));
    expectOnly(Rule::DmaOutsideMapping);
    freeShared(mine, blk);
    // The second device is a local of this test and is destroyed when the body ends, before the
    // fixture's TearDown, so its binding has to be undone here.
    ndis.unbind(theirs);
}

TEST_F(MemoryTest, CrossingPlacementPutsAFourGigabyteBoundaryInsideEachBlock) {
    Binding& b = bound();
    machine.setPhysPlacement(PhysPlacement::Cross4G);
    Block big = allocShared(b, 3 * 4096);
    // end is the last byte, not one past it. A block that merely stopped at the boundary would
    // otherwise seem to cross it: one past 0xFFFFFFFF already has a different high half.
    PhysAddr start = pa(big), end = start + big.len - 1;
    EXPECT_NE(start >> 32, end >> 32) << "the high half changes inside the block";
    // 0xF00 + 256 is exactly 0x1000, so this block fills its page to the end and has no page
    // boundary inside. The nearest it can come to crossing is to end at the 4 GiB line.
    machine.setSharedMemoryPageOffset(0xF00);
    Block page = allocShared(b, 256);
    EXPECT_EQ((pa(page) + 256) % (1ull << 32), 0u) << "a block within one page ends at the boundary";
    // 0xF08 + 256 is 0x1008, so 248 bytes lie below the boundary and 8 above. With a low half of
    // 0xFFFFFF08, adding 255 gives 7 with a carry, and masking to a multiple of 256 leaves the
    // boundary itself, whose high half is one greater.
    machine.setSharedMemoryPageOffset(0xF08);
    Block small = allocShared(b, 256);
    EXPECT_EQ(((pa(small) + 255) & ~0xFFull) >> 32, (pa(small) >> 32) + 1) << "rounding up to 256 carries";
    freeShared(b, page);
    freeShared(b, big);
    freeShared(b, small);
}

TEST_F(MemoryTest, BelowPlacementGivesLowAddresses) {
    Binding& b = bound();
    machine.setPhysPlacement(PhysPlacement::Below4G);
    Block blk = allocShared(b, 4096);
    EXPECT_LT(pa(blk), 0x100000000ull);
    freeShared(b, blk);
}

TEST_F(MemoryTest, FreeMustRepeatWhatTheAllocationSaid) {
    Binding& b = bound();
    // Each change spoils one field of a copy, so each mismatch is shown to be caught by itself.
    // The virtual address is left alone in all three.
    struct Case {
        const char* what;
        std::function<void(Block&)> change;
    } cases[] = {
        {"length", [](Block& x) { x.len -= 8; }},
        {"cache attribute", [](Block& x) { x.cached = !x.cached; }},
        {"physical address", [](Block& x) { x.pa.QuadPart += 4096; }},
    };
    for (const auto& c : cases) {
        Block blk = allocShared(b, 512);
        Block wrong = blk;
        c.change(wrong);
        // Only the altered copy is freed. The count below shows that the memory is released
        // despite the mismatch, so blk must not be freed again afterwards.
        freeShared(b, wrong);
        expectOnly(Rule::SharedMemoryFreeMismatch);
        EXPECT_EQ(machine.resources().count(ResourceKind::SharedMemory), 0u) << c.what << ": still freed";
    }
}

TEST_F(MemoryTest, ZeroLengthOrRefusedAllocationGivesNull) {
    Binding& b = bound();
    EXPECT_EQ(allocShared(b, 0).va, nullptr);
    // The fault is armed after the zero-length request, so it hits the valid 100-byte one, which
    // would otherwise succeed.
    machine.faults().failNth("shared-memory", 1);
    Block blk = allocShared(b, 100);
    EXPECT_EQ(blk.va, nullptr);
    EXPECT_EQ(blk.pa.QuadPart, 0);
}

// ---- Asynchronous shared memory ------------------------------------------------------------

class AsyncTest : public PlatformTest {
protected:
    // The completion handler is set before the adapter starts. It records what arrived and frees
    // the memory at once, so the addresses kept in done are for comparison only and must not be
    // dereferenced. A null va, as a failed allocation delivers, is recorded but not freed.
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        fake.sharedMemoryComplete = [this](FakeAdapter& a, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID ctx) {
            done.push_back({va, pa->QuadPart, len, ctx, KeGetCurrentIrql()});
            if (va)
                NdisMFreeSharedMemory(a.handle, len, TRUE, va, *pa);
        };
        b = &running(o);
    }
    // The binding is halted before the base class tears down, so the driver is already gone when
    // the fixture's own teardown runs.
    void TearDown() override {
        b->halt();
        PlatformTest::TearDown();
    }
    // The caller must hold a HostCall. Under the default policy the completion comes when that
    // scope closes, which is why the tests put the request in a block and look at done after it.
    NDIS_STATUS request(ULONG len, PVOID ctx) {
        return NdisMAllocateSharedMemoryAsync(fake.adapter->dma, len, TRUE, ctx);
    }
    // The physical address is stored by value because the handler receives only a pointer to it.
    // The IRQL is read inside the handler, the one place where it tells how the completion was
    // delivered.
    struct Done {
        PVOID va;
        LONGLONG pa;
        ULONG len;
        PVOID ctx;
        KIRQL irql;
    };
    std::vector<Done> done;
    Binding* b = nullptr;
};

TEST_F(AsyncTest, CompletesAtTheEndOfTheHostCallByDefault) {
    {
        HostCall call(machine);
        EXPECT_EQ(request(1608, &done), NDIS_STATUS_PENDING);
        EXPECT_TRUE(done.empty()) << "never from inside the request";
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].va, nullptr);
    EXPECT_EQ(done[0].len, 1608u);
    EXPECT_EQ(done[0].ctx, &done);
    EXPECT_EQ(done[0].irql, DISPATCH_LEVEL);
    EXPECT_GT(static_cast<PhysAddr>(done[0].pa), 0xFFFFFFFFull);
}

TEST_F(AsyncTest, CompletesAtPassiveLevelWhenThePolicySaysSo) {
    // The time of completion stays the default; only the IRQL changes from DISPATCH_LEVEL, so the
    // check after the scope is the same as in the test above.
    machine.setAsyncPolicy(AsyncPolicy::endOfHostCall().at(PASSIVE_LEVEL));
    {
        HostCall call(machine);
        request(64, nullptr);
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].irql, PASSIVE_LEVEL);
}

TEST_F(AsyncTest, ZeroLengthIsRefusedLikeTheSynchronousCall) {
    {
        HostCall call(machine);
        EXPECT_EQ(request(0, &done), NDIS_STATUS_FAILURE);
        // Starts out non-null, so that the null check after the call proves the refusal wrote the
        // pointer and did not just leave it alone.
        PVOID va = &done;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(fake.adapter->handle, 0, TRUE, &va, &pa);
        EXPECT_EQ(va, nullptr);
    }
    EXPECT_TRUE(done.empty()) << "no completion for a refused request";
    EXPECT_EQ(machine.pendingAsyncAllocations(), 0u);
}

TEST_F(AsyncTest, AfterDelayCompletesOnceTheClockHasMoved) {
    machine.setAsyncPolicy(AsyncPolicy::afterDelay(5000000));
    {
        HostCall call(machine);
        request(64, nullptr);
    }
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(machine.pendingAsyncAllocations(), 1u);
    // Leaves the clock short of the 5000000 delay. The next step brings the sum to exactly
    // 5000000, and reaching the delay is enough to complete.
    machine.advance(4000000);
    EXPECT_TRUE(done.empty());
    machine.advance(1000000);
    EXPECT_EQ(done.size(), 1u);
}

TEST_F(AsyncTest, OnDemandWaitsForTheTest) {
    machine.setAsyncPolicy(AsyncPolicy::onDemand());
    {
        HostCall call(machine);
        request(64, nullptr);
        request(64, nullptr);
    }
    // However far the clock moves, nothing completes under this policy. The argument below limits
    // how many requests are completed, no argument takes the rest, and the return value is the
    // number completed: one each time here.
    machine.advance(1000000000);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(machine.completePendingAsync(1), 1u);
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(machine.completePendingAsync(), 1u);
    EXPECT_EQ(done.size(), 2u);
}

TEST_F(AsyncTest, FailWithNullCompletesWithoutMemory) {
    machine.setAsyncPolicy(AsyncPolicy::failWithNull());
    {
        HostCall call(machine);
        request(64, &done);
    }
    ASSERT_EQ(done.size(), 1u);
    // The request is accepted and fails only in its completion, so the context is what tells the
    // driver which request got no memory.
    EXPECT_EQ(done[0].va, nullptr);
    EXPECT_EQ(done[0].ctx, &done);
}

TEST_F(AsyncTest, HaltWaitingOnAnEventSeesTheCompletionArrive) {
    // What a halt does while a growth allocation is out: wait in steps until
    // the completion sets the event.
    machine.setAsyncPolicy(AsyncPolicy::afterDelay(3000000000ull));
    // Replaces the handler from SetUp, so it has to free the memory itself. It sets the event
    // last, once nothing of the allocation is left for the waiting side to race with.
    fake.sharedMemoryComplete = [](FakeAdapter& a, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID) {
        NdisMFreeSharedMemory(a.handle, len, TRUE, va, *pa);
        NdisSetEvent(&a.event);
    };
    HostCall call(machine);
    request(64, nullptr);
    int waits = 0;
    // The delay is three seconds and each wait lasts at most two. The first wait times out at two
    // seconds, the second sees the event at three, hence one failed wait. The host call stays open
    // throughout, so the completion must arrive from within the wait.
    while (!NdisWaitEvent(&fake.adapter->event, 2000))
        ++waits;
    EXPECT_EQ(waits, 1);
}

// ---- MDLs --------------------------------------------------------------------------------

TEST_F(MemoryTest, MdlDescribesTheRange) {
    HostCall call(machine);
    auto* buf = static_cast<std::uint8_t*>(NdisAllocateMemoryWithTagPriority(nullptr, 8192, kTag, LowPoolPriority));
    PMDL mdl = NdisAllocateMdl(nullptr, buf + 100, 3000);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->MappedSystemVa, buf + 100);
    EXPECT_EQ(mdl->ByteCount, 3000u);
    // StartVa is the page start and ByteOffset the rest, so only their sum is fixed. If buf began
    // 4000 bytes into a page, buf + 100 would lie on the next page with a ByteOffset of 4.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mdl->StartVa) % 4096, 0u);
    EXPECT_EQ(static_cast<std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset, buf + 100);
    EXPECT_EQ(mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->Next, nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), buf + 100);
    // The MDL only describes the buffer, so each is freed separately, the MDL first while the
    // memory it describes still exists.
    NdisFreeMdl(mdl);
    NdisFreeMemory(buf, 0, 0);
}

TEST_F(MemoryTest, MappingAnUnmappedStackMdlGivesItsAddress) {
    Binding& b = running();
    b.setSendBufferPageOffset(0x800);
    PVOID mapped = nullptr, expected = nullptr;
    CSHORT flagsBefore = 0, flagsAfter = 0;
    // Everything is read into locals inside the handler, because completing the list returns it
    // and its MDLs to the stack side.
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG f) {
        PMDL mdl = l->FirstNetBuffer->MdlChain;
        flagsBefore = mdl->MdlFlags;
        expected = static_cast<std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
        mapped = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
        flagsAfter = mdl->MdlFlags;
        FakeMiniport::completeAll(a, l, f & NDIS_SEND_FLAGS_DISPATCH_LEVEL, 0);
    };
    b.send({NblLayout{{FrameLayout{bytesOf(100), {}, 0, false}}, nullptr}});
    EXPECT_FALSE(flagsBefore & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_TRUE(flagsAfter & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(mapped, expected);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped) % 4096, 0x800u);
    b.halt();
}

TEST_F(MemoryTest, MappingCanBeRefused) {
    HostCall call(machine);
    char buf[64];
    PMDL mdl = NdisAllocateMdl(nullptr, buf, sizeof buf);
    // Only the first mapping fails. The second call with the same MDL succeeds, so a refusal
    // leaves the MDL usable for another try.
    machine.faults().failNth("map-locked-pages", 1);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), buf);
    NdisFreeMdl(mdl);
}

TEST_F(MemoryTest, MdlFreedTwiceOrForeignIsReported) {
    HostCall call(machine);
    char buf[16];
    PMDL mdl = NdisAllocateMdl(nullptr, buf, sizeof buf);
    NdisFreeMdl(mdl);
    // Nothing is allocated between the two frees, so the address cannot have been reused, and the
    // report has to tell an MDL already freed from one that never came from NdisAllocateMdl, such
    // as local below.
    NdisFreeMdl(mdl);
    expectOnly(Rule::DoubleFree);
    MDL local{};
    NdisFreeMdl(&local);
    expectOnly(Rule::FreeUnknown);
}

// ---- A bus master that addresses 32 bits only ----------------------------------------------

// Registered without NDIS_SG_DMA_64_BIT_ADDRESS: shared memory and every
// scatter/gather element lie below 4 GiB, whatever the placement says.
class Dma32Test : public PlatformTest {
protected:
    // Both handlers feed pieces: shared memory as it completes, and each scatter/gather element of
    // a sent frame. The send handler passes the list itself as context, so processSgList can free
    // the scatter/gather list and only then complete the frame that owns the NET_BUFFER.
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        o.dma64 = false;
        fake.sharedMemoryComplete = [this](FakeAdapter& a, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID) {
            pieces.push_back({static_cast<PhysAddr>(pa->QuadPart), len});
            NdisMFreeSharedMemory(a.handle, len, TRUE, va, *pa);
        };
        fake.send = [this](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
            sgBuffer.resize(a.sgListSize);
            EXPECT_EQ(NdisMAllocateNetBufferSGList(a.dma, l->FirstNetBuffer, l, 0, sgBuffer.data(), a.sgListSize),
                      NDIS_STATUS_SUCCESS);
        };
        fake.processSgList = [this](FakeAdapter& a, PSCATTER_GATHER_LIST list, PVOID ctx) {
            for (ULONG i = 0; i < list->NumberOfElements; ++i)
                pieces.push_back({static_cast<PhysAddr>(list->Elements[i].Address.QuadPart), list->Elements[i].Length});
            auto* nbl = static_cast<PNET_BUFFER_LIST>(ctx);
            NdisMFreeNetBufferSGList(a.dma, list, nbl->FirstNetBuffer);
            FakeMiniport::completeAll(a, nbl, true, NDIS_STATUS_SUCCESS);
        };
        b = &running(o);
    }
    void TearDown() override {
        b->halt();
        PlatformTest::TearDown();
    }
    // The sum is one past the last byte, so equality is allowed: 0xFFFFF000 + 0x1000 gives
    // 0x100000000, yet the last byte is 0xFFFFFFFF. The check for emptiness keeps the loop from
    // passing with nothing recorded.
    void expectAllBelow4G() {
        ASSERT_FALSE(pieces.empty());
        for (const auto& p : pieces)
            EXPECT_LE(p.pa + p.len, 0x100000000ull) << std::hex << p.pa << "+" << p.len;
    }
    std::vector<PhysicalMemory::Piece> pieces;
    // Storage for the scatter/gather list while it is in use. There is one buffer, so one list
    // must be freed before the next is built.
    std::vector<std::uint8_t> sgBuffer;
    // Hands the NET_BUFFER to the processSgList of the pool memory case, which is given a null
    // context.
    PNET_BUFFER ctxNb = nullptr;
    Binding* b = nullptr;
};

TEST_F(Dma32Test, SharedMemoryLiesBelow4GInEveryPlacement) {
    for (PhysPlacement placement : {PhysPlacement::Above4G, PhysPlacement::Cross4G}) {
        machine.setPhysPlacement(placement);
        // Scoped to one pass, so the asynchronous request completes, and its handler records a
        // piece, before the placement changes. Two passes with one synchronous and one
        // asynchronous block each make the four pieces counted below.
        HostCall call(machine);
        PVOID va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{};
        NdisMAllocateSharedMemory(fake.adapter->handle, 3 * 4096, TRUE, &va, &pa);
        ASSERT_NE(va, nullptr);
        pieces.push_back({static_cast<PhysAddr>(pa.QuadPart), 3 * 4096});
        NdisMFreeSharedMemory(fake.adapter->handle, 3 * 4096, TRUE, va, pa);
        EXPECT_EQ(NdisMAllocateSharedMemoryAsync(fake.adapter->dma, 100, TRUE, nullptr), NDIS_STATUS_PENDING);
    }
    expectAllBelow4G();
    EXPECT_EQ(pieces.size(), 4u);
}

TEST_F(Dma32Test, ScatterGatherElementsLieBelow4G) {
    // The stack side's frame pages, split across MDLs and pages.
    b->send({NblLayout{{FrameLayout{bytesOf(6000), {100, 4000}, 0, true}}, nullptr}});
    // Driver pool memory, mapped through fresh ranges.
    HostCall call(machine);
    FakeAdapter& a = *fake.adapter;
    PVOID pool = NdisAllocateMemoryWithTagPriority(a.handle, 5000, kTag, NormalPoolPriority);
    PMDL mdl = NdisAllocateMdl(a.handle, pool, 5000);
    NET_BUFFER_LIST_POOL_PARAMETERS pp{};
    pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
    // NdisAllocateNetBufferAndNetBufferList needs a pool whose lists come with a NET_BUFFER.
    pp.fAllocateNetBuffer = TRUE;
    pp.PoolTag = kTag;
    NDIS_HANDLE nblPool = NdisAllocateNetBufferListPool(a.handle, &pp);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(nblPool, 0, 0, mdl, 0, 5000);
    // Replaces the handler that served the sent frame. This list is the driver's own and was never
    // sent, so it must not be completed, only its scatter/gather list freed.
    fake.processSgList = [this](FakeAdapter& ad, PSCATTER_GATHER_LIST list, PVOID) {
        for (ULONG i = 0; i < list->NumberOfElements; ++i)
            pieces.push_back({static_cast<PhysAddr>(list->Elements[i].Address.QuadPart), list->Elements[i].Length});
        std::uint8_t byte = 7;
        EXPECT_TRUE(device.dmaWrite(list->Elements[0].Address.QuadPart, &byte, 1)) << "the alias reaches the memory";
        NdisMFreeNetBufferSGList(ad.dma, list, ctxNb);
    };
    // Must be set before the call below, since the handler runs inside it and uses this pointer to
    // free the list.
    ctxNb = nbl->FirstNetBuffer;
    sgBuffer.resize(a.sgListSize);
    ASSERT_EQ(NdisMAllocateNetBufferSGList(a.dma, ctxNb, nullptr, 0, sgBuffer.data(), a.sgListSize),
              NDIS_STATUS_SUCCESS);
    // The device wrote 7 through the element's low address, and the driver reads it through its
    // own pointer, so the low range is the same memory and not a copy.
    EXPECT_EQ(*static_cast<std::uint8_t*>(pool), 7);
    // Taken down from user to used: the list before its pool, then the MDL the list pointed to,
    // then the memory the MDL described.
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(nblPool);
    NdisFreeMdl(mdl);
    NdisFreeMemory(pool, 0, 0);
    expectAllBelow4G();
    // A lower bound, because 5000 bytes touch two or three pages depending on where in a page the
    // pool block starts.
    EXPECT_GE(pieces.size(), 4u);
}

}  // namespace
}  // namespace emu::test
