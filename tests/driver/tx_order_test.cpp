// Order and exactly-once: long chains through control-block exhaustion,
// under every scatter/gather delivery policy, with mapping failures at
// chosen frames; and nothing allocated per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "rig/completion_order.h"
#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

// The order test works out in advance which mapping requests will fail, and from that which frames
// reach the wire and which status each list gets. It then sends all lists in one call and frees
// control blocks a few at a time, so that waiting lists restart again and again. The allocation
// test takes the counts of calls and held resources after one warm-up frame and compares them
// after five rounds of sending. Both rely on the machine's fault and resource records, which also
// see what the driver does internally.
struct OrderCase {
    const char* name;
    emu::SgDelivery delivery;
    std::set<std::uint64_t> failCalls;  // mapping requests that fail, counted from 1
};

void PrintTo(const OrderCase& k, std::ostream* os) {
    *os << k.name;
}

class TxOrderTest : public TxPathTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TxOrderTest, EveryListCompletesOnceAndFramesKeepTheirOrder) {
    const OrderCase& k = GetParam();
    BringUp();
    machine.setSgDelivery(k.delivery);
    if (!k.failCalls.empty()) {
        // Requests made before this point are subtracted, so that the case's numbers start at 1:
        // with a base of 7, the call with index 8 is request 1.
        std::uint64_t base = machine.faults().calls("sg-list");
        auto calls = k.failCalls;
        machine.faults().failWhen("sg-list",
                                  [=](const emu::FaultCall& c) { return calls.count(c.index - base) > 0; });
    }

    // 80 lists of 1 to 3 frames, some staged: 160 frames for 128 blocks.
    std::vector<emu::NblLayout> lists;
    std::vector<Bytes> expected;
    std::vector<bool> failed;
    std::uint64_t call = 0;
    for (int i = 0; i < 80; ++i) {
        std::vector<emu::FrameLayout> frames;
        bool listFailed = false;
        for (int f = 0; f < 1 + i % 3; ++f) {
            Bytes frame = MakeFrame(60 + (i * 13 + f) % 1400, std::uint8_t(i * 3 + f));
            // Eleven pieces are more than go in place, so every fourth combination is staged; the
            // empty split leaves the frame whole.
            frames.push_back(Piece(frame, (i + f) % 4 == 0 ? EvenSplits(frame.size(), 11) : std::vector<std::size_t>{}));
            if (listFailed)
                continue;  // never asked for
            // This counter has to follow the driver's requests exactly. With {2, 3}, request 1 is
            // list 0, request 2 fails the first frame of list 1, whose second frame is never
            // requested, and request 3 fails the first frame of list 2. List 3 then makes request
            // 4.
            if (k.failCalls.count(++call))
                listFailed = true;
            else
                expected.push_back(frame);
        }
        failed.push_back(listFailed);
        lists.push_back(ListOf(std::move(frames)));
    }
    // Set before the send, so that frames finish only in the portions released below.
    controller->controls().holdTransmits(true);
    std::vector<PNET_BUFFER_LIST> sent = Send(std::move(lists));

    std::vector<Bytes> wire;
    for (int round = 0; round < 200 && Completions().size() < sent.size(); ++round) {
        machine.deliverDeferredSgLists();
        // Releasing 23 at a time frees only part of the 128 control blocks in a round, and the
        // waiting lists go on in several steps.
        controller->controls().completeHeldTransmits(23);
        Complete();
        for (Bytes& b : Wire())
            wire.push_back(std::move(b));
    }
    machine.faults().disarm("sg-list");
    EXPECT_EQ(wire, expected);

    auto done = Completions();
    ASSERT_EQ(done.size(), sent.size());
    const gbe8::rig::CompletionOrder order = gbe8::rig::OrderOfCompletions(sent, done);
    // This has to stop the test, because the positions are used below as indexes into the failed
    // flags.
    ASSERT_EQ(order.strangers, 0u) << "a list that was not sent";
    EXPECT_EQ(order.repeats, 0u) << "completed twice";
    std::size_t lastOk = 0;
    for (std::size_t k = 0; k < done.size(); ++k) {
        std::size_t i = order.positions[k];
        EXPECT_EQ(done[k].status, failed[i] ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS) << "list " << i;
        // Failed lists are left out of the order check: they have nothing to wait for on the wire
        // and may complete ahead of lists sent earlier.
        if (!failed[i]) {
            EXPECT_GE(i, lastOk) << "lists that were sent complete in order";
            lastOk = i;
        }
    }
    EXPECT_EQ(adapter->TxBusyCount, 0);
    EXPECT_EQ(adapter->TxWaitCount, 0);
    EXPECT_EQ(adapter->TxCurrentNbl, nullptr);
    EXPECT_EQ(machine.resources().count(emu::ResourceKind::ScatterGatherList), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, TxOrderTest,
    ::testing::Values(OrderCase{"Immediate", emu::SgDelivery::Immediate, {}},
                      OrderCase{"EndOfHostCall", emu::SgDelivery::EndOfHostCall, {}},
                      OrderCase{"OnDemand", emu::SgDelivery::OnDemand, {}},
                      OrderCase{"ImmediateFirstFails", emu::SgDelivery::Immediate, {1}},
                      OrderCase{"ImmediateSeveralFail", emu::SgDelivery::Immediate, {2, 3, 50, 127, 128, 129}},
                      OrderCase{"EndOfHostCallSeveralFail", emu::SgDelivery::EndOfHostCall, {5, 64, 130}},
                      OrderCase{"OnDemandSeveralFail", emu::SgDelivery::OnDemand, {1, 6, 77, 128}}),
    [](const auto& info) { return std::string(info.param.name); });

class TxAllocationTest : public TxPathTest {};

TEST_F(TxAllocationTest, SendingAndCompletingAllocatesNothing) {
    BringUp();
    SendFrame(MakeFrame(60));  // warm-up
    Complete();
    auto before = machine.faults().callCounts();
    const emu::ResourceKind kinds[] = {emu::ResourceKind::PoolMemory, emu::ResourceKind::SharedMemory,
                                       emu::ResourceKind::Mdl, emu::ResourceKind::LookasideEntry,
                                       emu::ResourceKind::NetBufferList};
    // Held counts show what was kept, while the call counts taken above also show memory that was
    // allocated and freed again within a round.
    std::vector<std::size_t> heldBefore;
    for (auto kind : kinds)
        heldBefore.push_back(machine.resources().count(kind));
    // Each round sends 50 lists of two frames, 100 in all, which fit the 128 control blocks. Five
    // rounds and the warm-up make 251 completions.
    for (int round = 0; round < 5; ++round) {
        std::vector<emu::NblLayout> lists;
        for (int i = 0; i < 50; ++i)
            lists.push_back(ListOf({Piece(MakeFrame(100 + i, std::uint8_t(i)), EvenSplits(100 + i, 1 + i % 12)),
                                    Piece(MakeFrame(70, std::uint8_t(i)))}));
        // While transmits are held the blocks stay in use, so the scan below finds their
        // scatter/gather lists still in place.
        controller->controls().holdTransmits(true);
        Send(std::move(lists));
        for (LONG b = 0; b < adapter->TxCount; ++b) {
            TxControlBlock* block = TcbAt(adapter, b);
            if (BlockInUse(block)) {
                ASSERT_EQ(static_cast<void*>(block->SgList), block->SgListBuffer)
                    << "the list is built in the block's own buffer";
            }
        }
        controller->controls().holdTransmits(false);
        for (int i = 0; i < 5; ++i)
            ReleaseHeld();
    }
    EXPECT_EQ(Completions().size(), 251u);
    auto after = machine.faults().callCounts();
    for (const auto& [site, n] : after) {
        if (site == "sg-list" || site == "map-locked-pages")
            continue;  // per frame by design: mapping for DMA, reaching unmapped data
        // A site first reached during the rounds has no earlier entry, so it is compared with 0
        // and fails too.
        EXPECT_EQ(n, before[site]) << site;
    }
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        EXPECT_EQ(machine.resources().count(kinds[i]), heldBefore[i]) << emu::resourceKindName(kinds[i]);
}

}  // namespace
