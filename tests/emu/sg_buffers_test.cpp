// A list buffer holds one outstanding list at a time and serves again once
// it is freed, and a NET_BUFFER holds one list at a time, however many other
// buffers and NET_BUFFERs came and went in between.
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Maps NET_BUFFERs into caller-supplied list buffers and checks that the platform refuses a buffer
// still in use, and records a violation when a NET_BUFFER gets a second list. The delivery
// callback does nothing, so a mapped list stays outstanding until the test unmaps it, and the test
// controls which lists are live. SetUp makes one pool, one data block and one MDL; each NET_BUFFER
// drawn from them stays allocated until TearDown, so no NET_BUFFER address is reused within a
// test. Mapping, unmapping and drawing a NET_BUFFER need a host call that the caller holds.
class SgBuffersTest : public PlatformTest {
protected:
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        fake.processSgList = [](FakeAdapter&, PSCATTER_GATHER_LIST, PVOID) {};  // freed by the test
        b = &running(o);
        a = fake.adapter;
        NET_BUFFER_LIST_POOL_PARAMETERS pp{};
        pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
        pp.fAllocateNetBuffer = TRUE;
        pp.PoolTag = kTag;
        HostCall call(machine);
        pool = NdisAllocateNetBufferListPool(a->handle, &pp);
        data = NdisAllocateMemoryWithTagPriority(a->handle, kLen, kTag, NormalPoolPriority);
        mdl = NdisAllocateMdl(a->handle, data, kLen);
    }
    // The inner scope ends the host call before the halt. Lists are freed before the pool and the
    // MDL they were built from, and the memory goes last because the MDL describes it.
    void TearDown() override {
        {
            HostCall call(machine);
            for (PNET_BUFFER_LIST l : lists)
                NdisFreeNetBufferList(l);
            NdisFreeNetBufferListPool(pool);
            NdisFreeMdl(mdl);
            NdisFreeMemory(data, 0, 0);
        }
        b->halt();
    }
    // A NET_BUFFER of its own over the same data; caller holds a host call.
    PNET_BUFFER freshBuffer() {
        lists.push_back(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, kLen));
        return lists.back()->FirstNetBuffer;
    }
    // The vector's storage address is the buffer's identity here. Resizing a vector that already
    // has this size neither moves nor clears it, so trying a buffer again leaves the live list
    // inside it intact.
    NDIS_STATUS map(PNET_BUFFER nb, std::vector<std::uint8_t>& buffer) {
        buffer.resize(a->sgListSize);
        return NdisMAllocateNetBufferSGList(a->dma, nb, nb, 0, buffer.data(), a->sgListSize);
    }
    // Takes the start of the buffer as the list itself, which holds because 64 bytes under one MDL
    // need few elements and so fit in the caller's buffer.
    void unmap(PNET_BUFFER nb, std::vector<std::uint8_t>& buffer) {
        NdisMFreeNetBufferSGList(a->dma, reinterpret_cast<PSCATTER_GATHER_LIST>(buffer.data()), nb);
    }
    // Takes the recorded violations away, so a later check for none starts afresh. A failed
    // assertion here leaves this helper but not the test that called it.
    void expectOneViolation(Rule rule, const char* text) {
        auto v = takeViolations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].rule, rule);
        EXPECT_NE(v[0].message.find(text), std::string::npos) << v[0].message;
    }

    static constexpr ULONG kLen = 64;
    Binding* b = nullptr;
    FakeAdapter* a = nullptr;
    NDIS_HANDLE pool = nullptr;
    PVOID data = nullptr;
    PMDL mdl = nullptr;
    std::vector<PNET_BUFFER_LIST> lists;
};

TEST_F(SgBuffersTest, ABufferServesAgainOnceItsListIsFreed) {
    HostCall call(machine);
    std::vector<std::uint8_t> buffer;
    PNET_BUFFER first = freshBuffer();
    PNET_BUFFER second = freshBuffer();
    ASSERT_EQ(map(first, buffer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(map(second, buffer), NDIS_STATUS_INVALID_PARAMETER);
    expectOneViolation(Rule::InvalidParameter, "still holds an outstanding list");
    unmap(first, buffer);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(map(second, buffer), NDIS_STATUS_SUCCESS) << "round " << round;
        unmap(second, buffer);
    }
    EXPECT_TRUE(takeViolations().empty());
}

TEST_F(SgBuffersTest, LiveListsOutlastManyOthersComingAndGoing) {
    HostCall call(machine);
    std::vector<std::uint8_t> kept;
    PNET_BUFFER keptBuffer = freshBuffer();
    ASSERT_EQ(map(keptBuffer, kept), NDIS_STATUS_SUCCESS);
    // More buffers and NET_BUFFERs than the platform keeps idle entries for.
    constexpr int kOthers = 9000;
    // Each pass has its own vector, kept until the test ends, so the 9,000 buffers have distinct
    // addresses and none is a reused allocation.
    std::vector<std::vector<std::uint8_t>> others(kOthers);
    for (int i = 0; i < kOthers; ++i) {
        PNET_BUFFER nb = freshBuffer();
        ASSERT_EQ(map(nb, others[std::size_t(i)]), NDIS_STATUS_SUCCESS) << i;
        unmap(nb, others[std::size_t(i)]);
    }
    ASSERT_TRUE(takeViolations().empty());

    EXPECT_EQ(map(freshBuffer(), kept), NDIS_STATUS_INVALID_PARAMETER);
    expectOneViolation(Rule::InvalidParameter, "still holds an outstanding list");
    std::vector<std::uint8_t> another;
    // Unlike a buffer in use, a second list for the same NET_BUFFER is granted and merely recorded
    // as a violation. The NET_BUFFER then has two lists outstanding, and both must be unmapped.
    EXPECT_EQ(map(keptBuffer, another), NDIS_STATUS_SUCCESS);
    expectOneViolation(Rule::SgListTwice, "still holds a scatter/gather list");
    unmap(keptBuffer, another);
    unmap(keptBuffer, kept);
    EXPECT_TRUE(takeViolations().empty());
}

TEST_F(SgBuffersTest, ManyLiveListsAreEachFoundByBufferAndByNetBufferAfterOthersAmongThemWent) {
    HostCall call(machine);
    constexpr std::size_t kLists = 3000;
    std::vector<std::vector<std::uint8_t>> buffers(kLists);
    std::vector<PNET_BUFFER> nbs(kLists);
    // The extra room is 0, 919, 838, 757 bytes and so on. Reserving it first means the resize in
    // map does not reallocate, so the address stays the one chosen here.
    for (std::size_t i = 0; i < kLists; ++i) {
        // Buffers of unlike sizes: their addresses fall irregularly, as do
        // the places the platform files them under.
        buffers[i].reserve(a->sgListSize + (i * 7919) % 1000);
        nbs[i] = freshBuffer();
        ASSERT_EQ(map(nbs[i], buffers[i]), NDIS_STATUS_SUCCESS) << i;
    }
    auto live = [](std::size_t i) { return i % 2 == 0; };
    // Odd entries are removed from among the even ones, leaving 1,500 live lists whose lookups
    // must still succeed around the gaps.
    for (std::size_t i = 0; i < kLists; ++i)
        if (!live(i))
            unmap(nbs[i], buffers[i]);
    ASSERT_TRUE(takeViolations().empty());

    for (std::size_t i = 0; i < kLists; ++i) {
        // Names the index in failures raised inside the helper, which would otherwise not tell
        // which list was involved.
        SCOPED_TRACE(i);
        PNET_BUFFER other = freshBuffer();
        std::vector<std::uint8_t> fresh;
        if (live(i)) {
            EXPECT_EQ(map(other, buffers[i]), NDIS_STATUS_INVALID_PARAMETER);
            expectOneViolation(Rule::InvalidParameter, "still holds an outstanding list");
            ASSERT_EQ(map(nbs[i], fresh), NDIS_STATUS_SUCCESS);
            expectOneViolation(Rule::SgListTwice, "still holds a scatter/gather list");
            unmap(nbs[i], fresh);
        } else {
            // For a removed entry both keys must be free again: the old buffer takes another
            // NET_BUFFER's list, and the old NET_BUFFER takes a list in another buffer.
            ASSERT_EQ(map(other, buffers[i]), NDIS_STATUS_SUCCESS);
            unmap(other, buffers[i]);
            ASSERT_EQ(map(nbs[i], fresh), NDIS_STATUS_SUCCESS);
            unmap(nbs[i], fresh);
            ASSERT_TRUE(takeViolations().empty());
        }
    }
    for (std::size_t i = 0; i < kLists; ++i)
        if (live(i))
            unmap(nbs[i], buffers[i]);
    EXPECT_TRUE(takeViolations().empty());
}

}  // namespace
}  // namespace emu::test
