// Receive processing edge cases: passes and their limits, frames that are
// dropped and re-armed, the low-resources mode, the run state and power
// state on entry, restarting the receiver and the per-class counters.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "rig/allocations.h"
#include "tests/support/receive_stand.h"

namespace {

using gbe8::test::Frame;
using gbe8::test::ReceiveStandTest;

// The records hold one entry per list, each with the number of its indication and that
// indication's length. Only the first record of a run of equal numbers adds its count, so 25
// records from two calls become {20, 5}. Records of one indication must be adjacent; empty input
// gives an empty result.
std::vector<std::size_t> IndicationSizes(const std::vector<emu::ReceivedList>& got) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < got.size(); i++) {
        if (i == 0 || got[i].indication != got[i - 1].indication) sizes.push_back(got[i].count);
    }
    return sizes;
}

class RxProcessingTest : public ReceiveStandTest {};

// Holding the lists keeps descriptors 0 to 24 from being re-armed, so after the first pass has
// taken 20 frames the second finds just 5.
TEST_F(RxProcessingTest, TwentyFiveFramesTakeTwoPasses) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    Inject(25);
    RunDeferred();
    std::vector<emu::ReceivedList> got = binding().receives();
    EXPECT_EQ(IndicationSizes(got), (std::vector<std::size_t>{20, 5}));
    EXPECT_EQ(adapter->RxIndicatedCount, 25);
    // One reference belongs to the running adapter and goes away on pause. Each list the stack
    // holds adds another, so 25 held lists make 26.
    EXPECT_EQ(adapter->RxActivityRefs, 1 + 25);
    // The second pass stopped at the first descriptor the controller still owns.
    EXPECT_EQ(adapter->RxNextIndex, 25);
    EXPECT_NE(adapter->RxRingBase[25].Opts1 & kDescOwn, 0u);
    ExpectPoolConsistent();
}

TEST_F(RxProcessingTest, OneCallIndicatesAtMost52PassesOf20) {
    binding().setReceivePolicy(emu::ReceivePolicy::returnInside());
    // The stack gives every list back inside the indication and the partner
    // keeps sending, so the ring never runs dry during the call.
    std::size_t extra = 0;  // some find no armed descriptor and are missed
    // Re-arming a descriptor issues a barrier, so each buffer the stack gives back runs this hook,
    // which sends one more frame while the call is still working. The cap of 600 keeps the supply
    // finite, yet well above the 272 needed on top of the first 768 to reach 1040.
    machine.setBarrierHook([&] {
        if (extra < 600) {
            extra++;
            partner->inject(MakeFrame(64, static_cast<std::uint8_t>(extra)));
        }
    });
    // 768 frames fill the whole ring. Alone they would end after 38 full passes and one of 8,
    // short of the limit.
    Inject(768);
    RunDeferred();
    machine.setBarrierHook(nullptr);
    std::vector<emu::ReceivedList> got = binding().receives();
    EXPECT_EQ(got.size(), 1040u);
    EXPECT_EQ(IndicationSizes(got), std::vector<std::size_t>(52, 20));
    // The rest waits for the next call.
    const std::size_t waiting = controller->stats().framesReceived - 1040;
    // With nothing left over, the second call would prove nothing. The hook is already removed, so
    // that call must deliver exactly this remainder.
    ASSERT_GT(waiting, 0u);
    binding().clearRecords();
    RunDeferred();
    EXPECT_EQ(binding().receives().size(), waiting);
    ExpectPoolConsistent();
}

struct DropCase {
    const char* name;
    // Runs on a started adapter before any frame is sent. It either arms the controller for a
    // number of frames or changes the adapter's state directly.
    std::function<void(sim::Controller&, Adapter*)> arrange;
    std::size_t dropped;  // of the 3 frames sent
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class DropTest : public ReceiveStandTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropTest, DroppedFramesAreReArmedAndNeitherCountedNorIndicated) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    GetParam().arrange(*controller, adapter);
    // Slots change hands during processing, so the owners of the first three are noted before
    // frames arrive.
    std::vector<RxControlBlock*> first(adapter->RxSlots, adapter->RxSlots + 3);
    std::vector<Frame> sent = Inject(3);
    RunDeferred();

    const std::size_t dropped = GetParam().dropped;
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), 3 - dropped);
    // The earliest frames are the ones hit, so the survivors are the tail: with two dropped,
    // got[0] must equal sent[2].
    for (std::size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].bytes, sent[dropped + i]);
    EXPECT_EQ(adapter->RxClass.DirectedFrames, 3 - dropped);
    EXPECT_EQ(adapter->RxIndicatedCount, (LONG)(3 - dropped));
    // Each dropped buffer went straight back, into the first free slot.
    for (std::size_t i = 0; i < dropped; i++) {
        // Slot i is the first free one when frame i is dropped, because the frames before it were
        // dropped too and their slots are filled again. The same control block therefore lands in
        // its old slot.
        RxControlBlock* rcb = first[i];
        EXPECT_EQ(rcb->Flags, kRcbOnRing | kRcbFromBlock);
        EXPECT_EQ(adapter->RxSlots[i], rcb);
        // An exact match, not a mask: 0x640 is the 1600-byte buffer length, and no status bit of
        // the dropped frame may remain.
        EXPECT_EQ(adapter->RxRingBase[i].Opts1, kDescOwn | 0x640u);
        EXPECT_EQ(((ULONG64)adapter->RxRingBase[i].AddrHigh << 32 | adapter->RxRingBase[i].AddrLow), rcb->DataPa);
    }
    // Frames that got through stay with the stack: one survivor of three leaves 767 buffers on the
    // ring.
    EXPECT_EQ(adapter->RxOnRingCount, (LONG)(768 - (3 - dropped)));
    ExpectPoolConsistent();
}

// The lengths probe both ends of the accepted range: 13 is one byte short of an Ethernet header,
// 1601 one more than the buffer holds. The second argument is the number of frames affected. The
// last two cases change adapter state instead, which applies to whatever arrives, so all three
// frames are lost.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropTest,
    ::testing::Values(
        DropCase{"ErrorSummary", [](sim::Controller& c, Adapter*) { c.controls().markNextRxErrors(1); }, 1},
        DropCase{"ZeroLength", [](sim::Controller& c, Adapter*) { c.controls().reportRxLengthBeyondBuffer(0, 1); }, 1},
        DropCase{"ShorterThanAHeader",
                 [](sim::Controller& c, Adapter*) { c.controls().reportRxLengthBeyondBuffer(13, 1); }, 1},
        DropCase{"OneByteBeyondTheBuffer",
                 [](sim::Controller& c, Adapter*) { c.controls().reportRxLengthBeyondBuffer(1601, 2); }, 2},
        DropCase{"LargestReportable",
                 [](sim::Controller& c, Adapter*) { c.controls().reportRxLengthBeyondBuffer(16383, 1); }, 1},
        DropCase{"NoPacketFilter", [](sim::Controller&, Adapter* a) { a->PacketFilter = 0; }, 3},
        DropCase{"LowPower", [](sim::Controller&, Adapter* a) { a->DevicePowerState = 4; }, 3}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// Both limits are inclusive: 14 bytes is a bare Ethernet header, 1600 a full buffer. The delivered
// length follows the descriptor and not the frame that was sent, so the 60-byte frame reported as
// 14 arrives with 14 bytes.
TEST_F(RxProcessingTest, LengthsAtTheLimitsReachTheStack) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    controller->controls().reportRxLengthBeyondBuffer(14, 1);
    partner->inject(MakeFrame(60, 1));
    controller->controls().reportRxLengthBeyondBuffer(1600, 1);
    partner->inject(MakeFrame(1514, 2));
    RunDeferred();
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes.size(), 14u);
    EXPECT_EQ(got[1].bytes.size(), 1600u);
}

struct LowResourcesCase {
    const char* name;
    int missingAtStart;  // control blocks initialisation could not make
    // Growth needs an empty slot to fill, so a pool that already matches the 768 descriptors stays
    // as it is.
    bool growthStarted;
};

void PrintTo(const LowResourcesCase& c, std::ostream* os) {
    *os << c.name;
}

class LowResourcesTest : public ReceiveStandTest, public ::testing::WithParamInterface<LowResourcesCase> {
protected:
    void BeforeStart() override {
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        // Held-back completions let the test look at the adapter while a growth request is still
        // outstanding.
        machine.setAsyncPolicy(emu::AsyncPolicy::onDemand());
        // Must be armed before the adapter starts, because the control blocks and their MDLs are
        // made during initialisation.
        if (GetParam().missingAtStart > 0) machine.faults().failRange("mdl", 600, GetParam().missingAtStart);
    }
};

// Each frame taken lowers the ring count from 6. The first two leave 4 buffers and go up normally;
// the other three would leave fewer, so they go up in a separate indication under low resources.
TEST_P(LowResourcesTest, FiveFramesWithSixBuffersOnTheRing) {
    const LONG rcbs = 768 - GetParam().missingAtStart;
    ASSERT_EQ(adapter->RcbCount, rcbs);
    // One call can take up to 1040 frames, so a single run is enough to use up 762 or 760 buffers.
    Inject(rcbs - 6);
    RunDeferred();
    ASSERT_EQ(adapter->RxOnRingCount, 6);
    binding().clearRecords();
    // A nonzero start makes the reset to 0 below visible.
    adapter->RxSurplusAge = 7;

    std::vector<Frame> sent = Inject(5);
    RunDeferred();
    std::vector<emu::ReceivedList> got = binding().receives();
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].bytes, sent[i]);
        // 0x1 is the NDIS dispatch-level flag. 0x3 adds the resources flag, under which the driver
        // owns the lists again as soon as the indicate call returns.
        EXPECT_EQ(got[i].flags, i < 2 ? 0x1u : 0x3u) << "frame " << i;
        EXPECT_EQ(got[i].count, i < 2 ? 2u : 3u) << "frame " << i;
        EXPECT_EQ(got[i].indication, got[0].indication + (i < 2 ? 0 : 1));
    }
    // The three copied by the stack are back on the ring before the call returned.
    EXPECT_EQ(adapter->RxOnRingCount, 1 + 3);
    // Only the two ordinary lists are still out. Those lent under low resources add neither to
    // this count nor to the activity references.
    EXPECT_EQ(adapter->RxIndicatedCount, rcbs - 6 + 2);
    EXPECT_EQ(adapter->RxActivityRefs, 1 + rcbs - 6 + 2);
    EXPECT_EQ(adapter->RxSurplusAge, 0);
    EXPECT_EQ(adapter->RxGrowPending, GetParam().growthStarted ? 1 : 0);
    // An outstanding allocation holds an adapter reference of its own until its completion has
    // run.
    EXPECT_EQ(adapter->RefCount, GetParam().growthStarted ? 2 : 1);
    ExpectPoolConsistent();

    machine.completePendingAsync();
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
    // One growth makes one control block: with two missing, the pool goes from 766 to 767 and the
    // new buffer joins the four on the ring.
    EXPECT_EQ(adapter->RcbCount, GetParam().growthStarted ? rcbs + 1 : rcbs);
    EXPECT_EQ(adapter->RxOnRingCount, GetParam().growthStarted ? 5 : 4);
    ExpectPoolConsistent();
}

INSTANTIATE_TEST_SUITE_P(Pools, LowResourcesTest,
                         ::testing::Values(LowResourcesCase{"FullPoolDoesNotGrow", 0, false},
                                           LowResourcesCase{"EmptySlotIsRefilled", 2, true}),
                         [](const ::testing::TestParamInfo<LowResourcesCase>& info) {
                             return std::string(info.param.name);
                         });

// Initialisation could not make one control block: growth may refill its slot.
class OneSlotEmptyTest : public ReceiveStandTest {
protected:
    void BeforeStart() override {
        binding().setReceivePolicy(emu::ReceivePolicy::hold());
        machine.faults().failNth("mdl", 600);
    }
};

// Taking 764 of the 767 buffers creates the shortage that asks for growth. The refusal must clear
// the pending flag and give back the adapter reference; the second half shows that nothing left
// behind stops a new attempt.
TEST_F(OneSlotEmptyTest, ARefusedGrowthIsUndoneAndTriedAgain) {
    ASSERT_EQ(adapter->RcbCount, 767);
    Inject(767 - 3);
    machine.faults().failNth("shared-memory-async", 1);
    RunDeferred();
    EXPECT_EQ(machine.faults().injected("shared-memory-async"), 1u);
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
    EXPECT_EQ(adapter->RcbCount, 767);
    ExpectPoolConsistent();

    // The held buffers go back first, so the same number of frames can bring about a second
    // shortage.
    binding().returnHeld();
    Inject(767 - 3);
    RunDeferred();  // tried again; the allocation completes at the end of the call
    EXPECT_EQ(adapter->RcbCount, 768);
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
    ExpectPoolConsistent();
}

// The control block is obtained before its buffer is requested: when the lookaside list refuses,
// the count of asynchronous allocation calls does not move, and neither the pending flag nor a
// reference is left over.
TEST_F(OneSlotEmptyTest, NoControlBlockForGrowthSkipsIt) {
    Inject(767 - 3);
    machine.faults().failNth("lookaside", 1);
    const std::uint64_t asyncCalls = machine.faults().calls("shared-memory-async");
    RunDeferred();
    EXPECT_EQ(machine.faults().calls("shared-memory-async"), asyncCalls);
    EXPECT_EQ(adapter->RxGrowPending, 0);
    EXPECT_EQ(adapter->RefCount, 1);
}

TEST_F(RxProcessingTest, NothingIsProcessedUnlessRunning) {
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    // Pausing succeeds at once because no list is held, and giving up the running adapter's
    // reference takes the count to 0.
    ASSERT_EQ(binding().pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->RunState, (ULONG)kPaused);
    EXPECT_EQ(adapter->RxActivityRefs, 0);
    // The controller still fills armed descriptors while the driver is paused. The unchanged
    // RxNextIndex shows that none was consumed.
    Inject(3);
    RunDeferred();
    EXPECT_TRUE(binding().receives().empty());
    EXPECT_EQ(adapter->RxNextIndex, 0);
    // Set by hand, since a pause with nothing outstanding does not stay in this state. It is put
    // back below because NDIS restarts an adapter from the paused state.
    UnderRxLock([&] { adapter->RunState = kPausing; });
    RunDeferred();
    EXPECT_TRUE(binding().receives().empty());
    UnderRxLock([&] { adapter->RunState = kPaused; });
    // Frames that arrived while paused go up after the restart.
    ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
    RunDeferred();
    EXPECT_EQ(binding().receives().size(), 3u);
}

// With the receiver already on there is no drain: the two waiting frames are left for normal
// processing.
TEST_F(RxProcessingTest, RestartReceiverWithTheReceiverOnDoesNothing) {
    Inject(2);
    NDIS_STATUS status = 0;
    UnderRxLock([&] { status = RestartReceiver(adapter); });
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(binding().receives().empty());
}

// No deferred work runs here, so the two lists must come from RestartReceiver itself, called with
// the receive lock held.
TEST_F(RxProcessingTest, RestartReceiverDrainsThenEnables) {
    Inject(2);
    UnderRxLock([&] { HwCommand(&adapter->Hw, HwCmdRxDisable); });
    NDIS_STATUS status = 0;
    UnderRxLock([&] { status = RestartReceiver(adapter); });
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(binding().receives().size(), 2u);
    UnderRxLock([&] { EXPECT_NE(ReceiverEnabled(&adapter->Hw), 0); });
}

// NDIS numbers D3 as 4 and D0 as 1. The ring is still drained, so RxNextIndex moves to 2, but both
// frames are dropped and the caller gets an error.
TEST_F(RxProcessingTest, RestartReceiverAboveD0DropsWhatWaitsAndStaysOff) {
    Inject(2);
    UnderRxLock([&] {
        HwCommand(&adapter->Hw, HwCmdRxDisable);
        adapter->DevicePowerState = 4;
    });
    NDIS_STATUS status = 0;
    UnderRxLock([&] { status = RestartReceiver(adapter); });
    EXPECT_EQ(status, NDIS_STATUS_HARD_ERRORS);
    EXPECT_TRUE(binding().receives().empty());
    EXPECT_EQ(adapter->RxNextIndex, 2);  // drained
    UnderRxLock([&] { EXPECT_EQ(ReceiverEnabled(&adapter->Hw), 0); });
    adapter->DevicePowerState = 1;
}

struct ClassCase {
    const char* name;
    std::array<std::uint8_t, 6> destination;
    int kind;  // 0 directed, 1 multicast, 2 broadcast
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.name;
}

class CountRxFrameTest : public ReceiveStandTest, public ::testing::WithParamInterface<ClassCase> {};

// The two lengths differ so that the byte total, 100 + 200 = 300, can only come from adding up
// both frames. The other two classes must stay at zero.
TEST_P(CountRxFrameTest, DestinationDecidesTheClass) {
    partner->inject(MakeFrame(100, 1, GetParam().destination.data()));
    partner->inject(MakeFrame(200, 2, GetParam().destination.data()));
    RunDeferred();
    ASSERT_EQ(binding().receives().size(), 2u);
    const ULONG64 frames[3] = {adapter->RxClass.DirectedFrames, adapter->RxClass.MulticastFrames,
                               adapter->RxClass.BroadcastFrames};
    const ULONG64 bytes[3] = {adapter->RxClass.DirectedBytes, adapter->RxClass.MulticastBytes,
                              adapter->RxClass.BroadcastBytes};
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(frames[k], k == GetParam().kind ? 2u : 0u) << k;
        EXPECT_EQ(bytes[k], k == GetParam().kind ? 300u : 0u) << k;
    }
}

// The lowest bit of the first address byte marks a group address. AllButOneBit has it set but ends
// in 0xFE, so it counts as multicast: broadcast needs all 48 bits.
INSTANTIATE_TEST_SUITE_P(
    Classes, CountRxFrameTest,
    ::testing::Values(ClassCase{"Broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2},
                      ClassCase{"AllButOneBit", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 1},
                      ClassCase{"Multicast", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 1},
                      ClassCase{"Directed", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// Four rounds of 200 make 800 frames, more than the 768 descriptors, so the ring has gone round
// once before the call counts are noted.
TEST_F(RxProcessingTest, NothingIsAllocatedPerFrameOnceWarm) {
    for (int i = 0; i < 4; i++) {
        Inject(200);
        RunDeferred();
    }
    // Every allocating call, and the mapping of a buffer's pages.
    std::vector<std::string_view> sites(gbe8::rig::AllocationSites().begin(), gbe8::rig::AllocationSites().end());
    sites.push_back("map-locked-pages");
    std::vector<std::uint64_t> before;
    for (std::string_view site : sites) before.push_back(machine.faults().calls(site));
    const std::size_t resources = machine.resources().all().size();
    for (int i = 0; i < 10; i++) {
        Inject(200);
        RunDeferred();
    }
    for (std::size_t i = 0; i < std::size(sites); i++) EXPECT_EQ(machine.faults().calls(sites[i]), before[i]) << sites[i];
    EXPECT_EQ(machine.resources().all().size(), resources);
    // Fourteen rounds of 200, warm-up included: the measured rounds really carried traffic.
    EXPECT_EQ(binding().receives().size(), 2800u);
}

}  // namespace
