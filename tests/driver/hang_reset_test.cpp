// Hang detection and reset through the stack side: NDIS's own periodic check
// finds a held transmitter on its sixth look and the reset it makes gives
// back every send and cures the transmitter; a hardware error is reported at
// once and cleared by a good reset; six failed resets in a row give the
// adapter up. Tests that count checks themselves stop the platform's timer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "oid/oid.h"
#include "tests/support/live_adapter.h"
#include "tx/tx.h"

namespace {

using gbe8::test::LiveAdapterTest;

// Every test here starts with the adapter brought up. A test either lets the platform's timer make
// the checks or stops it and calls checkForHang itself; with both running, the count of looks
// would be unpredictable.
class HangTest : public LiveAdapterTest {
protected:
    void SetUp() override {
        LiveAdapterTest::SetUp();
        BringUp();
    }
    // Checks made by the test itself, 2 seconds apart, with the platform's
    // timer stopped; the results, in order.
    std::vector<bool> Checks(int n) {
        // The timer stays stopped after this returns, so later Run calls in the same test add no
        // checks.
        binding().setHangCheck(false);
        std::vector<bool> results;
        for (int i = 0; i < n; i++) {
            Run(2000);
            results.push_back(binding().checkForHang());
        }
        return results;
    }
    // Sends three frames and receives two, then looks at the last of each. With tag 5000 the last
    // frame on the wire is 5002 and the last one received is 5001. Successful completions are
    // counted from a baseline, so earlier sends don't matter.
    void ExpectTrafficFlows(std::uint32_t tag) {
        std::size_t done = CompletionsWith(NDIS_STATUS_SUCCESS);
        SendFrames(tag, 3);
        InjectFrames(tag, 2);
        Run(1);
        EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), done + 3);
        auto wire = partner->takeCollected();
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(TagOf(wire.back()), tag + 2);
        ASSERT_FALSE(binding().receives().empty());
        EXPECT_EQ(TagOf(binding().receives().back().bytes), tag + 1);
    }
};

const std::vector<bool> kSixthReports = {false, false, false, false, false, true};

TEST_F(HangTest, PlatformCheckFindsAHeldTransmitterOnItsSixthLookAndTheResetCuresIt) {
    // The hold ends only with a chip reset. The test never lifts it, so traffic flowing later
    // shows that the driver's reset did.
    controller->controls().holdTransmitsUntilChipReset();
    const std::size_t blocks = (std::size_t)adapter()->TxCount;
    SendFrames(1, blocks + 2);  // every block in flight, two lists waiting
    Run(1);
    ASSERT_EQ(adapter()->TxWaitCount, 2);

    // Counted from here, because checks may already have run during bring-up.
    std::size_t checks = binding().hangChecks();
    // The limit of ten checks ends the loop if the driver never reports a hang, and the assertion
    // below then fails.
    while (binding().resets().empty() && binding().hangChecks() - checks < 10) {
        Run(100);
    }
    ASSERT_EQ(binding().resets().size(), 1u);
    EXPECT_EQ(binding().hangChecks() - checks, 6u) << "five checks said no, the sixth yes";
    EXPECT_EQ(binding().resets()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(binding().resets()[0].addressingReset);
    EXPECT_FALSE(binding().resets()[0].pended);

    // The reset gives the two groups different statuses: lists still waiting for a block get
    // RESET_IN_PROGRESS, those in flight REQUEST_ABORTED.
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_RESET_IN_PROGRESS), 2u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_REQUEST_ABORTED), blocks);
    EXPECT_EQ(binding().sendsOutstanding(), 0u);
    Adapter* a = adapter();
    EXPECT_EQ(a->TxBusyCount, 0);
    // Head and tail are also equal when every block is in flight. It is the zero TxBusyCount that
    // says the ring is empty.
    EXPECT_EQ(a->TxHead, TcbAt(a, 0));
    EXPECT_EQ(a->TxTail, TcbAt(a, 0));
    EXPECT_EQ(a->ResetFailures, 0u);
    EXPECT_FALSE(TestAdapterFlags(a, kResetInProgress | kHardwareError));
    // A nonzero mask shows that the reset turned interrupts back on.
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0x006Fu);

    partner->takeCollected();
    ExpectTrafficFlows(5000);
    Run(20000);
    EXPECT_EQ(binding().resets().size(), 1u) << "the cured transmitter is not reported again";
}

TEST_F(HangTest, CountStartsAgainWhenTheOldestBlockCompletes) {
    controller->controls().holdTransmits(true);
    SendFrames(1, 2);
    Run(1);
    // Four looks leave the count two short of a report.
    EXPECT_EQ(Checks(4), std::vector<bool>(4, false));
    controller->controls().completeHeldTransmits(1);
    Run(1);
    ASSERT_EQ(adapter()->TxBusyCount, 1);
    // Had the count carried on, the second of these looks would be the sixth and would report. All
    // six are needed because the remaining block starts from zero.
    EXPECT_EQ(Checks(6), kSixthReports);
    controller->controls().holdTransmits(false);
    controller->controls().completeHeldTransmits(1);
    Run(1);
}

TEST_F(HangTest, HardwareErrorIsReportedAtOnceAndClearedByTheReset) {
    binding().setHangCheck(false);  // it would run, and reset, inside the dump's 2 s wait
    controller->controls().setTallyDumpNeverCompletes(true);
    {
        emu::HostCall call(machine);
        // The dump never finishes, so the driver's wait for it runs out and the hardware error is
        // set.
        RefreshTallyCounters(adapter());
    }
    controller->controls().setTallyDumpNeverCompletes(false);
    EXPECT_TRUE(binding().checkForHang());
    // The first check left the error in place, so a second one, now at DISPATCH_LEVEL, reports it
    // as well. Only the reset clears it.
    EXPECT_TRUE(binding().checkForHang(DISPATCH_LEVEL));

    EXPECT_EQ(binding().reset(nullptr, DISPATCH_LEVEL), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(TestAdapterFlags(adapter(), kHardwareError));
    EXPECT_FALSE(binding().checkForHang());
    ExpectTrafficFlows(7000);
}

TEST_F(HangTest, SixFailedResetsInARowGiveTheAdapterUp) {
    binding().setHangCheck(false);
    // Above D0 the receiver cannot be restarted, so every reset fails.
    const ULONG d3 = NdisDeviceStateD3;
    std::vector<std::uint8_t> state(sizeof(d3));
    std::memcpy(state.data(), &d3, sizeof(d3));
    ASSERT_EQ(binding().set(OID_PNP_SET_POWER, state).finalStatus(), NDIS_STATUS_SUCCESS);

    // Failures one to five only raise the count. The adapter is neither marked removed nor logged,
    // and kResetInProgress is cleared each time so that the next reset can be tried.
    for (ULONG failures = 1; failures <= 5; failures++) {
        EXPECT_EQ(binding().reset(), NDIS_STATUS_HARD_ERRORS);
        EXPECT_EQ(adapter()->ResetFailures, failures);
        EXPECT_FALSE(TestAdapterFlags(adapter(), kRemoved | kResetInProgress));
        EXPECT_TRUE(binding().eventLog().empty());
        EXPECT_EQ(binding().removeRequests(), 0u);
    }
    // The sixth returns the same status as the others. What differs is the removed flag, the
    // single log entry, the removal request and the masked interrupts.
    EXPECT_EQ(binding().reset(), NDIS_STATUS_HARD_ERRORS);
    EXPECT_TRUE(TestAdapterFlags(adapter(), kRemoved));
    EXPECT_FALSE(TestAdapterFlags(adapter(), kResetInProgress));
    auto log = binding().eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, NDIS_ERROR_CODE_HARDWARE_FAILURE);
    EXPECT_EQ(log[0].values, std::vector<ULONG>{0x503});
    EXPECT_EQ(binding().removeRequests(), 1u);
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0u);
}

TEST_F(HangTest, LinkLossTheInterruptMissedIsIndicatedByTheNextCheck) {
    ASSERT_EQ(adapter()->MediaConnectState, (ULONG)MediaConnectStateConnected);
    binding().setHangCheck(false);
    // Drops the link indications made during bring-up, so the count below starts at zero.
    binding().clearRecords();
    controller->controls().overridePhyStatus(0x00);  // no link bit, and no interrupt for it
    // A lost link is not a hang, so the check answers no while still updating the media state and
    // indicating the change.
    EXPECT_FALSE(binding().checkForHang());
    EXPECT_EQ(adapter()->MediaConnectState, (ULONG)MediaConnectStateDisconnected);
    auto states = binding().linkStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].MediaConnectState, MediaConnectStateDisconnected);
    EXPECT_FALSE(binding().checkForHang());
    EXPECT_EQ(binding().linkStates().size(), 1u) << "indicated once";
    controller->controls().overridePhyStatus(std::nullopt);
}

TEST_F(HangTest, ScatterGatherListDeliveredAfterTheResetIsGivenBack) {
    binding().setHangCheck(false);
    machine.setSgDelivery(emu::SgDelivery::OnDemand);
    SendFrames(1, 1);
    // The list must still be owed when the reset runs, or the late delivery would not be tested.
    ASSERT_EQ(machine.deferredSgLists(), 1u);
    EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    // Later sends get their lists at once again, but the one already deferred still has to be
    // delivered by hand.
    machine.setSgDelivery(emu::SgDelivery::Immediate);
    EXPECT_EQ(machine.deliverDeferredSgLists(), 1u);
    Run(1);
    EXPECT_EQ(binding().sendsOutstanding(), 0u);
    // Traffic afterwards shows that the late list did not leave the transmit path stuck.
    ExpectTrafficFlows(8000);
}

}  // namespace
