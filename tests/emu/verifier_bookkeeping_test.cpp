// The verifier's own bookkeeping under load: what was handed out is found
// again however many things came and went around it, a second release is
// told from an unknown one long after the first, the host ranges answer
// exactly at their edges, and a lock order learnt for memory that was freed
// is learnt afresh for the new locks at the same addresses.
#include <cstdint>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

class BookkeepingTest : public PlatformTest {
protected:
    void* allocate(ULONG len) { return NdisAllocateMemoryWithTagPriority(nullptr, len, kTag, NormalPoolPriority); }
};

TEST_F(BookkeepingTest, ManyAllocationsComeAndGoAndEachIsFoundAgain) {
    HostCall call(machine);
    constexpr int kBlocks = 5000;  // enough for every shard of the table to grow and to close up after erases
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i)
        blocks.push_back(allocate(16 + i % 200));
    for (int i = 0; i < kBlocks; i += 2)
        NdisFreeMemory(blocks[i], 0, 0);
    expectClean();
    EXPECT_EQ(machine.resources().count(ResourceKind::PoolMemory), std::size_t(kBlocks / 2));
    for (int i = 1; i < kBlocks; i += 2) {
        EXPECT_TRUE(machine.resources().find(ResourceKind::PoolMemory, blocks[i]).has_value()) << i;
        EXPECT_TRUE(machine.resources().containsRange(blocks[i], 16)) << i;
    }
    for (int i = 1; i < kBlocks; i += 2)
        NdisFreeMemory(blocks[i], 0, 0);
    expectClean();
    EXPECT_EQ(machine.resources().count(ResourceKind::PoolMemory), 0u);
    // Long after: a block freed again is a second release, not an unknown one.
    NdisFreeMemory(blocks[0], 0, 0);
    expectOnly(Rule::DoubleFree);
    NdisFreeMemory(reinterpret_cast<void*>(0x5000), 0, 0);
    expectOnly(Rule::FreeUnknown);
}

// Far more releases than the table remembers: the oldest age out, the
// recent ones are still told apart, and the live ones stay found.
TEST(ResourceTableTest, ReleasedKeysAgeOutAndLiveOnesStayFound) {
    ResourceTable table;
    auto key = [](std::uintptr_t i) { return reinterpret_cast<const void*>(0x10000 + i * 8); };
    constexpr std::uintptr_t kLive = 1000, kChurn = 150000;
    for (std::uintptr_t i = 0; i < kLive; ++i)
        table.add(ResourceKind::Mdl, key(i), nullptr, i);
    for (std::uintptr_t i = kLive; i < kLive + kChurn; ++i) {
        table.add(ResourceKind::Mdl, key(i), nullptr, 0);
        ASSERT_EQ(table.release(ResourceKind::Mdl, key(i)), ResourceTable::Release::Released);
    }
    EXPECT_EQ(table.count(ResourceKind::Mdl), kLive);
    for (std::uintptr_t i = 0; i < kLive; ++i) {
        auto r = table.find(ResourceKind::Mdl, key(i));
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->size, i);
    }
    EXPECT_FALSE(table.find(ResourceKind::PoolMemory, key(0)).has_value()) << "another kind, the same address";
    EXPECT_EQ(table.release(ResourceKind::Mdl, key(kLive + kChurn - 1)), ResourceTable::Release::AlreadyReleased);
    EXPECT_EQ(table.release(ResourceKind::Mdl, key(kLive)), ResourceTable::Release::Unknown) << "aged out";
    for (std::uintptr_t i = 0; i < kLive; ++i)
        EXPECT_EQ(table.release(ResourceKind::Mdl, key(i)), ResourceTable::Release::Released) << i;
    EXPECT_TRUE(table.all().empty());
}

TEST_F(BookkeepingTest, HostRangesAnswerExactlyAtTheirEdges) {
    HostCall call(machine);
    struct Case {
        const char* what;
        std::ptrdiff_t from;  // from the block's start
        std::size_t len;
        bool inside;
    };
    for (ULONG size : {48u, 4096u, 3 * 4096u + 100u}) {
        auto* block = static_cast<std::uint8_t*>(allocate(size));
        const Case cases[] = {
            {"the whole block", 0, size, true},
            {"its last byte", std::ptrdiff_t(size) - 1, 1, true},
            {"a piece on its last page", std::ptrdiff_t(size) - 8, 8, true},
            {"nothing at its end", std::ptrdiff_t(size), 0, true},
            {"one byte past its end", std::ptrdiff_t(size), 1, false},
            {"across its end", std::ptrdiff_t(size) - 4, 8, false},
            {"from before its start", -1, 2, false},
        };
        for (const Case& c : cases)
            EXPECT_EQ(machine.resources().containsRange(block + c.from, c.len), c.inside) << size << ": " << c.what;
        NdisFreeMemory(block, 0, 0);
        EXPECT_FALSE(machine.resources().containsRange(block, 1)) << size << ": freed";
    }
    expectClean();
}

// Locks that live in a lookaside entry: freed to the list and taken from it
// again, the entry comes back at the same address, so the locks there are
// new locks at old addresses.
class ReusedLockMemoryTest : public PlatformTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReusedLockMemoryTest, AnOrderLearntBeforeTheFreeIsLearntAgainForTheNewLocks) {
    const bool takenAgainInTheOldOrder = GetParam();
    HostCall call(machine);
    NPAGED_LOOKASIDE_LIST list{};
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 2 * sizeof(KSPIN_LOCK), kTag, 0);
    auto inOrder = [](KSPIN_LOCK* first, KSPIN_LOCK* second) {
        KIRQL old = KfAcquireSpinLock(first);
        KefAcquireSpinLockAtDpcLevel(second);
        KefReleaseSpinLockFromDpcLevel(second);
        KfReleaseSpinLock(first, old);
    };
    auto* locks = static_cast<KSPIN_LOCK*>(ExAllocateFromNPagedLookasideList(&list));
    locks[0] = locks[1] = 0;
    inOrder(&locks[0], &locks[1]);
    ExFreeToNPagedLookasideList(&list, locks);
    auto* again = static_cast<KSPIN_LOCK*>(ExAllocateFromNPagedLookasideList(&list));
    ASSERT_EQ(again, locks) << "the list hands the same entry out again";
    again[0] = again[1] = 0;
    if (takenAgainInTheOldOrder)
        inOrder(&again[0], &again[1]);
    inOrder(&again[1], &again[0]);
    if (takenAgainInTheOldOrder)
        expectOnly(Rule::LockOrderInversion);
    else
        expectClean();  // the old locks' order says nothing about the new ones
    ExFreeToNPagedLookasideList(&list, again);
    ExDeleteNPagedLookasideList(&list);
}

INSTANTIATE_TEST_SUITE_P(Order, ReusedLockMemoryTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "TakenAgainInTheOldOrderThenReversed" : "OnlyReversed");
});

}  // namespace
}  // namespace emu::test
