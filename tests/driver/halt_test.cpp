// Halt through the stack side: with receives held by the stack, with sends
// on a hung transmitter and on the wait queue, with a scatter/gather list
// not yet delivered, and with an asynchronous buffer allocation outstanding.
// Every list comes back once and nothing is left allocated (the stack side
// checks both when the halt returns).
#include <gtest/gtest.h>

#include "tests/support/live_adapter.h"
#include "tx/tx.h"

namespace {

using gbe8::test::LiveAdapterTest;

TEST_F(LiveAdapterTest, HaltWithReceivesHeldByTheStack) {
    BringUp();
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    InjectFrames(1, 5);
    Run(1);
    ASSERT_EQ(binding().heldReceives().size(), 5u);
    binding().halt();
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Halted);
}

TEST_F(LiveAdapterTest, HaltAfterAHungTransmitterWasResetDuringThePause) {
    BringUp();
    controller->controls().holdTransmits(true);
    const std::size_t blocks = (std::size_t)adapter()->TxCount;
    SendFrames(1, blocks + 2);
    Run(1);
    ASSERT_EQ(binding().pause(), NDIS_STATUS_PENDING);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_FAILURE), 2u);

    // The pause waits for the sends; the periodic check finds them stuck and
    // NDIS resets the adapter, which gives them back and ends the pause.
    bool hung = false;
    for (int i = 0; i < 6 && !hung; i++) {
        Run(2000);
        hung = binding().checkForHang();
    }
    ASSERT_TRUE(hung);
    EXPECT_TRUE(binding().pausePending());
    EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(binding().pausePending());
    EXPECT_EQ(binding().pauseCompletions(), 1u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_REQUEST_ABORTED), blocks);

    binding().halt();
    EXPECT_EQ(Completions(), blocks + 2);
}

TEST_F(LiveAdapterTest, HaltAfterAPauseThatWaitedForAScatterGatherList) {
    BringUp();
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    SendFrames(1, 2);
    ASSERT_GE(machine.deferredSgLists(), 1u);
    ASSERT_EQ(binding().pause(), NDIS_STATUS_PENDING);

    machine.setSgDelivery(emu::SgDelivery::Immediate);
    while (machine.deliverDeferredSgLists() > 0) {
        Run(1);
    }
    Run(1);
    EXPECT_FALSE(binding().pausePending());
    // The second list waited behind the first's mapping: the pause failed it.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 1u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_FAILURE), 1u);
    binding().halt();
}

// An abort on another processor while the send path waits in the mapping
// call: the frame is lost, but its list stays the miniport's until the
// scatter/gather list NDIS still owes for it has come and gone back, and the
// pause waits for that.
TEST_F(LiveAdapterTest, AListWhoseMappingAnAbortOvertookCompletesOnlyAfterItsLateList) {
    BringUp();
    Adapter* a = adapter();
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    bool aborted = false;
    machine.faults().failWhen("sg-list", [&](const emu::FaultCall&) {
        if (!aborted) {
            aborted = true;
            a->TxLock.OldIrql = KfAcquireSpinLock(&a->TxLock.SpinLock);
            AbortInFlightSends(a, a->TxLock.OldIrql);
            KfReleaseSpinLock(&a->TxLock.SpinLock, a->TxLock.OldIrql);
        }
        return false;
    });
    SendFrames(1, 1);
    machine.faults().disarmAll();
    ASSERT_TRUE(aborted);
    ASSERT_EQ(machine.deferredSgLists(), 1u);
    ASSERT_EQ(TcbAt(a, 0)->State, TcbState::kLate);
    EXPECT_EQ(Completions(), 0u);
    ASSERT_EQ(binding().pause(), NDIS_STATUS_PENDING);

    EXPECT_EQ(machine.deliverDeferredSgLists(), 1u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_REQUEST_ABORTED), 1u);
    EXPECT_FALSE(binding().pausePending());
    EXPECT_EQ(TcbAt(a, 0)->Flags, 0u);
    binding().halt();
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Halted);
}

TEST_F(LiveAdapterTest, HaltWaitsForAnOutstandingBufferAllocation) {
    // One buffer short at start, so the pool may grow by one.
    Plug();
    machine.faults().failNth("lookaside", 1);
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    machine.faults().disarmAll();
    RestartWithLinkUp();
    Adapter* a = adapter();
    ASSERT_LT(a->RcbCount, a->RcbLimit);

    // The stack keeps what it is given until fewer than four buffers are left
    // on the ring: the low-resources indication asks for one more buffer.
    machine.setAsyncPolicy(emu::AsyncPolicy::afterDelay(3'000'000'000ull));
    binding().setReceivePolicy(emu::ReceivePolicy::hold());
    for (int i = 0; i < a->RcbCount && machine.pendingAsyncAllocations() == 0; i += 32) {
        InjectFrames((std::uint32_t)i, 32);
        Run(1);
    }
    ASSERT_EQ(machine.pendingAsyncAllocations(), 1u);
    ASSERT_EQ(a->RefCount, 2);

    std::uint64_t before = machine.nowNs();
    binding().halt();
    EXPECT_EQ(machine.pendingAsyncAllocations(), 0u);
    EXPECT_GE(machine.nowNs() - before, 2'000'000'000ull) << "the halt waited for the completion";
}

}  // namespace
