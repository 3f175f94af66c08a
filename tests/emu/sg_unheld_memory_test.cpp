// A scatter/gather list maps only memory an allocation holds: a NET_BUFFER
// whose MDL describes anything else (never allocated, or freed since) gets
// no list and a violation, while allocated memory outside shared memory and
// stack pages is mapped as before.
#include <ostream>
#include <string>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Runs one 64-byte buffer through the scatter/gather request once per Memory value. The fixture
// starts an adapter with DMA registered; the test wraps the buffer in an MDL and a NET_BUFFER and
// asks for a list. The processSgList hook counts deliveries in delivered, which tells whether the
// request got as far as the driver.
enum class Memory { Allocated, Freed, NeverAllocated };

struct Case {
    const char* name;
    Memory memory;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SgUnheldMemoryTest : public PlatformTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        // The list goes back from inside the callback, with ctx as its NET_BUFFER, so the test can
        // demand a ScatterGatherList count of zero in each case.
        fake.processSgList = [this](FakeAdapter& a, PSCATTER_GATHER_LIST list, PVOID ctx) {
            ++delivered;
            NdisMFreeNetBufferSGList(a.dma, list, static_cast<PNET_BUFFER>(ctx));
        };
        b = &running(o);
    }
    Binding* b = nullptr;
    int delivered = 0;
};

TEST_P(SgUnheldMemoryTest, OnlyHeldMemoryIsMapped) {
    const Memory memory = GetParam().memory;
    HostCall call(machine);
    FakeAdapter& a = *fake.adapter;
    constexpr ULONG kLen = 64;
    // Plain heap memory that NDIS never handed out.
    std::vector<std::uint8_t> unallocated(kLen);
    void* data = memory == Memory::NeverAllocated
                     ? unallocated.data()
                     : NdisAllocateMemoryWithTagPriority(a.handle, kLen, kTag, NormalPoolPriority);
    PMDL mdl = NdisAllocateMdl(a.handle, data, kLen);
    NET_BUFFER_LIST_POOL_PARAMETERS pp{};
    pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
    pp.fAllocateNetBuffer = TRUE;
    pp.PoolTag = kTag;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(a.handle, &pp);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, kLen);
    ASSERT_NE(nbl, nullptr);
    // Freed only once the MDL and the NET_BUFFER describe it, so the request meets a chain that
    // was valid when built.
    if (memory == Memory::Freed)
        NdisFreeMemory(data, 0, 0);
    // Drops what the setup recorded, so the violation counted below comes from the request.
    takeViolations();

    std::vector<std::uint8_t> sg(a.sgListSize);
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    // nb is passed twice: as the buffer to map and as the context the hook gets back.
    const NDIS_STATUS s = NdisMAllocateNetBufferSGList(a.dma, nb, nb, 0, sg.data(), a.sgListSize);
    if (memory == Memory::Allocated) {
        EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(delivered, 1);
        EXPECT_TRUE(takeViolations().empty());
    } else {
        EXPECT_EQ(s, NDIS_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(delivered, 0);
        auto v = takeViolations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].rule, Rule::InvalidParameter);
        EXPECT_NE(v[0].message.find("no allocation holds"), std::string::npos) << v[0].message;
    }
    EXPECT_EQ(machine.resources().count(ResourceKind::ScatterGatherList), 0u);

    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
    NdisFreeMdl(mdl);
    // The freed case gave its memory back earlier and the never-allocated buffer belongs to the
    // vector.
    if (memory == Memory::Allocated)
        NdisFreeMemory(data, 0, 0);
    b->halt();
}

INSTANTIATE_TEST_SUITE_P(Memories, SgUnheldMemoryTest,
                         ::testing::Values(Case{"allocated", Memory::Allocated}, Case{"freed", Memory::Freed},
                                           Case{"never_allocated", Memory::NeverAllocated}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
