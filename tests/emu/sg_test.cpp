// Scatter/gather lists built from the NET_BUFFERs the stack side sends: where
// they start, how they split, where they live, and when they are delivered.
#include <cstddef>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Sends frames through a fake miniport that maps each NET_BUFFER, then records what the delivered
// scatter/gather list contains and when it arrived. The send handler counts and maps the buffers;
// the list callback copies the elements, reads their bytes as the device would, frees the list
// and, at the last outstanding delivery, completes the sends. Tests then inspect the recorded
// deliveries, since the lists themselves are gone by that time. Some tests replace one or both
// handlers to see refusal or a leak. A separate fixture feeds the platform a cyclic MDL chain,
// which must be refused.
struct Element {
    PhysAddr pa;
    ULONG len;
};

// A copy taken during the callback, because the list is freed and its pages are unmapped before
// the test body can look.
struct Delivered {
    std::vector<Element> elements;
    std::vector<std::uint8_t> bytes;  // what the device reads through the elements
    bool inCallerBuffer;
    KIRQL irql;
    ULONG currentMdlOffset;
};

class SgTest : public PlatformTest {
protected:
    // The handlers are installed before the adapter is started. They share the outstanding count
    // and the pending lists, which work the same whether delivery happens inside the mapping call
    // or much later.
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        fake.send = [this](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
            // Every buffer is counted before the first is mapped: the last
            // delivery completes the lists, and they must not be touched after.
            std::vector<PNET_BUFFER> nbs;
            for (PNET_BUFFER_LIST nbl = l; nbl; nbl = nbl->Next) {
                pendingLists.push_back(nbl);
                for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb; nb = nb->Next)
                    nbs.push_back(nb);
            }
            outstanding += static_cast<int>(nbs.size());
            for (PNET_BUFFER nb : nbs) {
                // Growing the outer vector moves the inner vectors without moving their storage,
                // so buffers handed over earlier stay valid while their lists wait for delivery.
                buffers.emplace_back(a.sgListSize);
                // The NET_BUFFER is also passed as the context, which is how the callback knows
                // which one the list belongs to.
                NDIS_STATUS s = NdisMAllocateNetBufferSGList(a.dma, nb, nb, NDIS_SG_LIST_WRITE_TO_DEVICE,
                                                             buffers.back().data(), a.sgListSize);
                EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
                lastStatus = s;
            }
            sendReturned = true;
        };
        fake.processSgList = [this](FakeAdapter& a, PSCATTER_GATHER_LIST list, PVOID ctx) {
            auto* nb = static_cast<PNET_BUFFER>(ctx);
            Delivered d;
            d.irql = KeGetCurrentIrql();
            d.currentMdlOffset = nb->CurrentMdlOffset;
            d.inCallerBuffer = false;
            // Searches the buffers handed over so far; a list the platform allocated for itself
            // matches none of them.
            for (auto& b : buffers)
                d.inCallerBuffer |= static_cast<void*>(b.data()) == list;
            for (ULONG i = 0; i < list->NumberOfElements; ++i) {
                Element e{static_cast<PhysAddr>(list->Elements[i].Address.QuadPart), list->Elements[i].Length};
                d.elements.push_back(e);
                std::vector<std::uint8_t> piece(e.len);
                // Must come before the free below, which ends the mapping that lets the device
                // read these pages.
                EXPECT_TRUE(device.dmaRead(e.pa, piece.data(), piece.size()));
                d.bytes.insert(d.bytes.end(), piece.begin(), piece.end());
            }
            // The flag is set as the send handler's last step, so finding it still false means
            // this callback ran from within the mapping call.
            deliveredBeforeReturn = !sendReturned;
            delivered.push_back(d);
            NdisMFreeNetBufferSGList(a.dma, list, nb);
            if (--outstanding == 0) {
                // The links are cut in a separate pass before the first completion, so each list
                // is completed on its own and none is written after it was given back.
                for (PNET_BUFFER_LIST nbl : pendingLists)
                    nbl->Next = nullptr;
                for (PNET_BUFFER_LIST nbl : pendingLists)
                    NdisMSendNetBufferListsComplete(a.handle, nbl, 1);
                pendingLists.clear();
            }
        };
        b = &running(o);
    }
    // A test may already have halted the adapter to see what the halt reports, so a second halt is
    // avoided.
    void TearDown() override {
        if (b->phase() == AdapterPhase::Running)
            b->halt();
        PlatformTest::TearDown();
    }
    void sendFrame(FrameLayout f) {
        sendReturned = false;
        b->send({NblLayout{{std::move(f)}, nullptr}});
    }

    Binding* b = nullptr;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<PNET_BUFFER_LIST> pendingLists;
    std::vector<Delivered> delivered;
    int outstanding = 0;
    // Starts as a failure so that a handler that never ran cannot look like a successful mapping.
    NDIS_STATUS lastStatus = NDIS_STATUS_FAILURE;
    bool sendReturned = false;
    bool deliveredBeforeReturn = false;
};

TEST_F(SgTest, BytesAfterTheFrameInItsLastMdlAreNotMapped) {
    auto frame = bytesOf(100, 5);
    FrameLayout f{frame, {40}, 0, true};
    f.trailingBytes = 24;
    ULONG lastMdlBytes = 0, dataLength = 0;
    // The fixture's handler is kept and called after the fields are read, because it completes the
    // list before it returns. The cut at 40 leaves 60 frame bytes in the last MDL, plus 24
    // trailing ones, so it holds 84 bytes while the data length stays 100.
    auto send = fake.send;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG flags) {
        lastMdlBytes = l->FirstNetBuffer->MdlChain->Next->ByteCount;
        dataLength = l->FirstNetBuffer->DataLength;
        send(a, l, flags);
    };
    sendFrame(f);
    EXPECT_EQ(lastMdlBytes, 60u + 24u);
    EXPECT_EQ(dataLength, 100u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, frame) << "the list covers the data only";
}

// One frame layout and the element lengths it must give. The splits are offsets in the frame, so
// equal neighbours, or a split at 0 with no leading bytes, make an empty MDL.
struct SgCase {
    const char* name;
    std::size_t frameLength;
    std::vector<std::size_t> splits;
    std::size_t leading;
    std::uint32_t pageOffset;
    std::vector<ULONG> lengths;  // the elements expected
    bool leadingInList;          // whether the list starts with the leading bytes
};

void PrintTo(const SgCase& c, std::ostream* os) {
    *os << c.name;
}

class SgShapeTest : public SgTest, public ::testing::WithParamInterface<SgCase> {};

TEST_P(SgShapeTest, ListStartsAtCurrentMdlAndSplitsWherePhysicalMemoryDoes) {
    const SgCase& c = GetParam();
    b->setSendBufferPageOffset(c.pageOffset);
    auto frame = bytesOf(c.frameLength, 3);
    sendFrame(FrameLayout{frame, c.splits, c.leading, true});
    ASSERT_EQ(delivered.size(), 1u);
    const Delivered& d = delivered[0];
    std::vector<ULONG> lengths;
    for (const auto& e : d.elements)
        lengths.push_back(e.len);
    EXPECT_EQ(lengths, c.lengths);
    // The frame starts CurrentMdlOffset bytes into the list.
    ASSERT_GE(d.bytes.size(), d.currentMdlOffset);
    // When the leading bytes share the current MDL they are mapped too, so they are skipped before
    // comparing with the frame.
    std::vector<std::uint8_t> data(d.bytes.begin() + d.currentMdlOffset, d.bytes.end());
    EXPECT_EQ(data, frame);
    EXPECT_EQ(d.currentMdlOffset, c.leadingInList ? c.leading : 0u);
    // An element that began exactly where the previous one ended would be a split that physical
    // memory did not call for.
    for (std::size_t i = 1; i < d.elements.size(); ++i)
        EXPECT_NE(d.elements[i - 1].pa + d.elements[i - 1].len, d.elements[i].pa) << "contiguous pieces are merged";
    // Addresses must lie above 4 GB, so code that kept just the low 32 bits would get a wrong
    // address.
    for (const auto& e : d.elements)
        EXPECT_GT(e.pa, 0xFFFFFFFFull);
}

// At page offset 0xF80, 128 bytes remain in the page, so 1,514 bytes split into 128 and 1,386. In
// the last case the first MDL holds 8 leading and 100 frame bytes; starting at 0xFC0 it gives 64
// and 44, and the second MDL, also starting there, gives 64 and 36. With 14 leading bytes and a
// split at 0, the first MDL holds just those bytes, so the list starts at the second MDL and gives
// one element of 60.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SgShapeTest,
    ::testing::Values(SgCase{"OneMdl", 60, {}, 0, 0, {60}, false},
                      SgCase{"LeadingBytesAreInTheList", 60, {}, 14, 0, {74}, true},
                      SgCase{"EachMdlIsAPiece", 60, {10, 30}, 0, 0, {10, 20, 30}, false},
                      SgCase{"PageBoundarySplitsAnMdl", 1514, {}, 0, 0xF80, {128, 1386}, false},
                      SgCase{"EmptyMdlGivesNoElement", 60, {20, 20}, 0, 0, {20, 40}, false},
                      SgCase{"ListStartsAtCurrentMdlNotAtTheChain", 60, {0}, 14, 0, {60}, false},
                      SgCase{"LeadingAndSplitsAndPages", 200, {100}, 8, 0xFC0, {64, 44, 64, 36}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SgTest, ReportedListSizeFitsALargestFrameAcrossPagesAndSixteenMdls) {
    // The structure ends in an array of elements, so the size is taken up to that array plus 18
    // elements, rather than from the size of the whole structure.
    ULONG expected = static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + 18 * sizeof(SCATTER_GATHER_ELEMENT));
    EXPECT_EQ(fake.adapter->sgListSize, expected);
}

TEST_F(SgTest, ListIsBuiltInTheCallersBufferWhenItFits) {
    sendFrame(FrameLayout{bytesOf(100), {50}, 0, true});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].inCallerBuffer);
}

TEST_F(SgTest, MoreFragmentsThanFitGetAListOfItsOwn) {
    std::vector<std::size_t> splits;
    // Splits from 10 to 290 give 29 cuts and so 30 pieces of 10 bytes, more than the 18 elements
    // the reported size has room for. The mapping must still succeed, with the list placed outside
    // the caller's buffer.
    for (std::size_t s = 10; s < 300; s += 10)
        splits.push_back(s);  // 30 MDLs
    auto frame = bytesOf(300);
    sendFrame(FrameLayout{frame, splits, 0, true});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].elements.size(), 30u);
    EXPECT_FALSE(delivered[0].inCallerBuffer);
    EXPECT_EQ(delivered[0].bytes, frame);
}

TEST_F(SgTest, DeliveredBeforeTheCallReturnsAtDispatchLevel) {
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(deliveredBeforeReturn);
    EXPECT_EQ(delivered[0].irql, DISPATCH_LEVEL);
}

TEST_F(SgTest, DeferredToTheEndOfTheHostCall) {
    // The send's host call ends before sendFrame returns, so the delivery has happened by the next
    // line, though after the miniport's handler returned.
    machine.setSgDelivery(SgDelivery::EndOfHostCall);
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(deliveredBeforeReturn);
    EXPECT_EQ(delivered[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(b->sendCompletions().size(), 1u);
}

TEST_F(SgTest, DeferredUntilTheTestAsks) {
    machine.setSgDelivery(SgDelivery::OnDemand);
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    sendFrame(FrameLayout{bytesOf(70), {}, 0, true});
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(machine.deferredSgLists(), 2u);
    // One delivery leaves one buffer outstanding, so the fixture completes neither send yet; both
    // completions come with the second delivery.
    EXPECT_EQ(machine.deliverDeferredSgLists(1), 1u);
    EXPECT_EQ(delivered.size(), 1u);
    machine.deliverDeferredSgLists();
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(b->sendCompletions().size(), 2u);
}

TEST_F(SgTest, MappedPagesAreVisibleOnlyWhileTheListIsOutstanding) {
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    ASSERT_EQ(delivered.size(), 1u);
    std::uint8_t b1;
    // The address comes from the recorded copy. The callback freed the list, so the read must fail
    // and be recorded as a violation.
    EXPECT_FALSE(device.dmaRead(delivered[0].elements[0].pa, &b1, 1));
    expectOnly(Rule::DmaOutsideMapping);
}

TEST_F(SgTest, RefusedMappingAllocatesNothing) {
    machine.faults().failNth("sg-list", 1);
    // The fixture's handler expects success and completes sends from the list callback. A refused
    // mapping brings no callback, so this handler completes the list itself.
    fake.send = [this](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        buffers.emplace_back(a.sgListSize);
        lastStatus =
            NdisMAllocateNetBufferSGList(a.dma, l->FirstNetBuffer, nullptr, 1, buffers.back().data(), a.sgListSize);
        FakeMiniport::completeAll(a, l, false, NDIS_STATUS_RESOURCES);
    };
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    EXPECT_EQ(lastStatus, NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(machine.resources().count(ResourceKind::ScatterGatherList), 0u);
}

TEST_F(SgTest, ListNeverFreedIsALeakAtHalt) {
    // The send is completed normally but its list is never freed, so the mapping is what remains
    // at the halt.
    fake.processSgList = [](FakeAdapter&, PSCATTER_GATHER_LIST, PVOID) {};
    fake.send = [this](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        buffers.emplace_back(a.sgListSize);
        NdisMAllocateNetBufferSGList(a.dma, l->FirstNetBuffer, nullptr, 1, buffers.back().data(), a.sgListSize);
        FakeMiniport::completeAll(a, l, false, 0);
    };
    sendFrame(FrameLayout{bytesOf(60), {}, 0, true});
    b->halt();
    auto v = takeViolations();
    ASSERT_FALSE(v.empty());
    bool leak = false;
    // Looks for the leak among the violations instead of demanding that it be the sole one.
    for (const auto& x : v)
        leak |= x.rule == Rule::ResourceLeak && x.message.find("scatter/gather list") != std::string::npos;
    EXPECT_TRUE(leak);
}

// A cycle of MDLs (driver input) ends every walk over it with a violation
// instead of a hang.
class MdlCycleTest : public PlatformTest {
protected:
    void SetUp() override {
        FakeMiniport::Options o;
        o.registerDma = true;
        fake.processSgList = [](FakeAdapter&, PSCATTER_GATHER_LIST, PVOID) { ADD_FAILURE() << "no list expected"; };
        b = &running(o);
    }
    Binding* b = nullptr;
};

TEST_F(MdlCycleTest, ListAndScatterGatherRefuseACycle) {
    HostCall call(machine);
    FakeAdapter& a = *fake.adapter;
    PVOID data = NdisAllocateMemoryWithTagPriority(a.handle, 64, kTag, NormalPoolPriority);
    PMDL m1 = NdisAllocateMdl(a.handle, data, 64);
    PMDL m2 = NdisAllocateMdl(a.handle, data, 0);
    m1->Next = m2;
    m2->Next = m1;
    NET_BUFFER_LIST_POOL_PARAMETERS pp{};
    pp.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(pp)};
    pp.fAllocateNetBuffer = TRUE;
    pp.PoolTag = kTag;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(a.handle, &pp);
    // One lap of the cycle holds 64 bytes, so a walk that merely counted bytes would reach the
    // 1,100 needed after 18 laps and accept the chain. The refusal therefore depends on noticing
    // the cycle.
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, 100, 1000), nullptr);
    expectOnly(Rule::InvalidParameter);

    // The cycle is opened so that a valid list can be built, then closed again to test the mapping
    // call separately.
    m2->Next = nullptr;
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, m1, 0, 64);
    ASSERT_NE(nbl, nullptr);
    m2->Next = m1;  // the cycle made after the list was built
    // The 64 bytes in the first MDL would satisfy the original length before the cycle mattered.
    // The huge length forces the walk to follow the links round.
    nbl->FirstNetBuffer->DataLength = 0xFFFFFFFF;
    std::vector<std::uint8_t> sg(a.sgListSize);
    EXPECT_EQ(NdisMAllocateNetBufferSGList(a.dma, nbl->FirstNetBuffer, nullptr, 0, sg.data(), a.sgListSize),
              NDIS_STATUS_INVALID_PARAMETER);
    auto v = takeViolations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rule, Rule::InvalidParameter);
    EXPECT_NE(v[0].message.find("cycle"), std::string::npos) << v[0].message;
    // Opens the cycle again before the list and the MDLs are freed.
    m2->Next = nullptr;
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
    NdisFreeMdl(m1);
    NdisFreeMdl(m2);
    NdisFreeMemory(data, 0, 0);
    b->halt();
}

}  // namespace
}  // namespace emu::test
