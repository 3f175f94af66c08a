// NET_BUFFER_LIST pools and lists, and non-paged lookaside lists.
#include <cstring>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Checks NET_BUFFER_LIST pools and lists, then non-paged lookaside lists, both for what they hand
// out and for the violations recorded on misuse. NblTest builds a pool with makePool, and its
// tests carve lists from it over MDLs that describe the fixture's data arrays. LookasideTest
// initialises one list per test and takes entries from it, with either the built-in allocator or a
// driver's own counting pair. Tests that provoke a violation consume it at once through expectOnly
// or takeViolations, so the next check starts from an empty record.
class NblTest : public PlatformTest {
protected:
    NDIS_HANDLE makePool(BOOLEAN withBuffers = TRUE, ULONG tag = kTag) {
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
        p.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
        p.fAllocateNetBuffer = withBuffers;
        p.PoolTag = tag;
        return NdisAllocateNetBufferListPool(nullptr, &p);
    }
    // A member, so it is constructed before the test body and destroyed after it: the NDIS calls
    // of a whole test run inside one host call.
    HostCall call{machine};
    char data[3][100] = {};
};

TEST_F(NblTest, ListCarriesOneBufferOverTheGivenChain) {
    NDIS_HANDLE pool = makePool();
    ASSERT_NE(pool, nullptr);
    PMDL m1 = NdisAllocateMdl(nullptr, data[0], 100);
    PMDL m2 = NdisAllocateMdl(nullptr, data[1], 100);
    // The 150 bytes asked for below need both MDLs: 100 from m1 and 50 from m2.
    m1->Next = m2;
    PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, 0, 150);
    ASSERT_NE(l, nullptr);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(l);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->Next, nullptr);
    EXPECT_EQ(l->Next, nullptr);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), m1);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), m1);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 0u);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 150u);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 0u);
    EXPECT_EQ(l->NdisPoolHandle, pool);
    EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(l)[0], nullptr);
    NdisFreeNetBufferList(l);
    // Freeing the list leaves its MDLs alone. The test frees both itself, and expectClean would
    // show a double free or a leftover violation.
    NdisFreeMdl(m1);
    NdisFreeMdl(m2);
    NdisFreeNetBufferListPool(pool);
    expectClean();
}

TEST_F(NblTest, CurrentMdlIsWhereTheDataOffsetLands) {
    NDIS_HANDLE pool = makePool();
    PMDL m1 = NdisAllocateMdl(nullptr, data[0], 100);
    PMDL m2 = NdisAllocateMdl(nullptr, data[1], 100);
    m1->Next = m2;
    struct {
        ULONG offset;
        PMDL mdl;
        // The offset that remains once the MDLs before it are used up. 130 skips the 100 bytes of
        // m1 and lands at 30 in m2; 100 is already past m1's last byte, so it gives m2 at 0, not
        // m1 at 100.
        ULONG within;
    } cases[] = {{14, m1, 14}, {100, m2, 0}, {130, m2, 30}};
    for (const auto& c : cases) {
        PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, c.offset, 10);
        EXPECT_EQ(l->FirstNetBuffer->CurrentMdl, c.mdl) << c.offset;
        EXPECT_EQ(l->FirstNetBuffer->CurrentMdlOffset, c.within) << c.offset;
        NdisFreeNetBufferList(l);
    }
    NdisFreeMdl(m1);
    NdisFreeMdl(m2);
    NdisFreeNetBufferListPool(pool);
}

TEST_F(NblTest, PoolParametersAreChecked) {
    NDIS_HANDLE badTag = makePool(TRUE, 0x12345678);
    expectOnly(Rule::BadTag);
    // A bad tag is recorded but the pool is still made, so it has to be freed like any other.
    NdisFreeNetBufferListPool(badTag);
    NDIS_HANDLE noBuffers = makePool(FALSE);
    // A pool made with fAllocateNetBuffer false cannot supply the NET_BUFFER half, so the combined
    // call returns null and records a violation.
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(noBuffers, 0, 0, nullptr, 0, 0), nullptr);
    expectOnly(Rule::InvalidParameter);
    NdisFreeNetBufferListPool(noBuffers);
}

TEST_F(NblTest, ListsAndPoolsFreedTwiceAreReported) {
    NDIS_HANDLE pool = makePool();
    PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    NdisFreeNetBufferList(l);
    NdisFreeNetBufferList(l);
    // Clears the record as well, so the same rule expected after the pool's second free cannot be
    // satisfied by the list's.
    expectOnly(Rule::DoubleFree);
    NdisFreeNetBufferListPool(pool);
    NdisFreeNetBufferListPool(pool);
    expectOnly(Rule::DoubleFree);
}

TEST_F(NblTest, ListsStillOutAtTeardownAreLeaks) {
    NDIS_HANDLE pool = makePool();
    PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    // Run by hand while both the pool and its list are still out; each is a leak of its own, with
    // the pool reported first.
    auto v = machine.verifier().checkTeardown();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_NE(v[0].message.find("NET_BUFFER_LIST pool"), std::string::npos);
    EXPECT_NE(v[1].message.find("NET_BUFFER_LIST"), std::string::npos);
    // Empties the record of the leaks made on purpose before the list and pool are given back.
    takeViolations();
    NdisFreeNetBufferList(l);
    NdisFreeNetBufferListPool(pool);
}

// ---- Lookaside lists ---------------------------------------------------------------------

class LookasideTest : public PlatformTest {
protected:
    HostCall call{machine};
    NPAGED_LOOKASIDE_LIST list{};
};

TEST_F(LookasideTest, EntriesHaveTheListsSizeAndAreReused) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 200, kTag, 0);
    EXPECT_EQ(list.Size, 200u);
    EXPECT_EQ(list.Tag, kTag);
    auto* e = static_cast<std::uint8_t*>(ExAllocateFromNPagedLookasideList(&list));
    ASSERT_NE(e, nullptr);
    // Writes the entry to its last byte, so memory shorter than the list's size would be overrun
    // here.
    std::memset(e, 0x5A, 200);
    EXPECT_EQ(machine.resources().count(ResourceKind::LookasideEntry), 1u);
    ExFreeToNPagedLookasideList(&list, e);
    // Only entries in the driver's hands count; one the list keeps for reuse does not.
    EXPECT_EQ(machine.resources().count(ResourceKind::LookasideEntry), 0u);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), e) << "a freed entry is handed out again";
    ExFreeToNPagedLookasideList(&list, e);
    // Totals count calls, not fresh memory: the reused entry adds a second allocation and a second
    // free.
    EXPECT_EQ(list.TotalAllocates, 2u);
    EXPECT_EQ(list.TotalFrees, 2u);
    ExDeleteNPagedLookasideList(&list);
    expectClean();
}

TEST_F(LookasideTest, TheListsTagIsChecked) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 16, 0x11111111, 0);
    expectOnly(Rule::BadTag);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(LookasideTest, EntriesStillOutWhenDeletedAreLeaks) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
    void* kept = ExAllocateFromNPagedLookasideList(&list);
    void* returned = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, returned);
    // Deleting the list does not forgive the entry in kept. It stays on record for checkTeardown,
    // while the returned one does not.
    ExDeleteNPagedLookasideList(&list);
    auto v = machine.verifier().checkTeardown();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message.find("lookaside entry"), std::string::npos);
    // The message gives the entry size the list was initialised with.
    EXPECT_NE(v[0].message.find("64 bytes"), std::string::npos);
    (void)kept;
    takeViolations();
}

TEST_F(LookasideTest, ForeignAndRepeatedFreesAreReported) {
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    void* e = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, e);
    ExFreeToNPagedLookasideList(&list, e);
    expectOnly(Rule::DoubleFree);
    char local[32];
    // A stack address that never came from the list, so it is told apart from an entry freed
    // twice.
    ExFreeToNPagedLookasideList(&list, local);
    expectOnly(Rule::FreeUnknown);
    ExDeleteNPagedLookasideList(&list);
    // The list's storage is still a valid member here; what is reported is its use after deletion.
    ExAllocateFromNPagedLookasideList(&list);
    expectOnly(Rule::InvalidHandle);
}

PVOID NTAPI countingAllocate(POOL_TYPE, SIZE_T size, ULONG tag);
void NTAPI countingFree(PVOID p);
// The callbacks are plain functions with no context argument, so their counts have to live in
// globals.
int g_allocs = 0;
int g_frees = 0;
PVOID NTAPI countingAllocate(POOL_TYPE, SIZE_T size, ULONG tag) {
    ++g_allocs;
    return NdisAllocateMemoryWithTagPriority(nullptr, static_cast<UINT>(size), tag, NormalPoolPriority);
}
void NTAPI countingFree(PVOID p) {
    ++g_frees;
    NdisFreeMemory(p, 0, 0);
}

TEST_F(LookasideTest, TheDriversOwnAllocatorIsUsed) {
    // Globals outlive a test, so a repeated run would otherwise start from the old counts.
    g_allocs = g_frees = 0;
    ExInitializeNPagedLookasideList(&list, countingAllocate, countingFree, 0, 48, kTag, 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    // Taken before a is freed: a freed entry could be handed out again without calling the
    // allocator, and the count would stay at 1.
    void* b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(g_allocs, 2);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    // Checked only after the delete, since the list may hold returned entries until then. By now
    // each of the two allocations must have met its free.
    EXPECT_EQ(g_frees, 2);
    expectClean();
}

}  // namespace
}  // namespace emu::test
