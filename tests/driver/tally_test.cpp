// Hardware counters: the dump is copied field by field into the adapter's
// counters, a dump that never completes flags a hardware error and keeps the
// last good values, and resetting zeroes only the driver's copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "driver/driver.h"
#include "oid/oid.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

constexpr std::uint64_t kDumpWaitNs = 100000ull * 20 * 1000;  // every poll stalled

sim::TallyCounters SomeCounters() {
    sim::TallyCounters t;
    t.txOk = 0x1'0000'0003ull;  // beyond 32 bits
    t.rxOk = 0x2'0000'0005ull;
    t.rxMissed = 0xFFFF;  // a 16-bit field at its top: 65535, not -1
    t.alignErrors = 7;
    t.txOneCollision = 11;
    t.txMultiCollision = 13;
    t.txAborted = 17;
    t.txUnderrun = 0xFFFE;
    return t;
}

class TallyTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        ASSERT_EQ(StartUpTo(Step::TxResources), NDIS_STATUS_SUCCESS);
    }

    void Refresh() {
        emu::HostCall call(machine);
        RefreshTallyCounters(adapter);
    }
    void Reset() {
        emu::HostCall call(machine);
        ResetStatistics(adapter);
    }
    // Reads of the dump-status byte since tracing started.
    std::size_t StatusPolls() const {
        std::size_t n = 0;
        for (const auto& e : sim::trace::atPort(controller->trace(), kRegTallyAddrLow)) {
            n += (e.kind == sim::TraceKind::PortRead && e.size == 1) ? 1 : 0;
        }
        return n;
    }
};

TEST_F(TallyTest, RefreshCopiesEveryReportedField) {
    Reset();
    controller->controls().setTallyCounters(SomeCounters());
    Refresh();

    EXPECT_EQ(adapter->TxOkFrames, 0x1'0000'0003ull);
    EXPECT_EQ(adapter->RxOkFrames, 0x2'0000'0005ull);
    EXPECT_EQ(adapter->RxOverruns, 65535u);
    EXPECT_EQ(adapter->RxAlignmentErrors, 7u);
    EXPECT_EQ(adapter->TxOneCollision, 11u);
    EXPECT_EQ(adapter->TxMoreCollisions, 13u);
    EXPECT_EQ(adapter->TxMaxCollisions, 13u);
    EXPECT_EQ(adapter->TxLateCollisions, 13u);
    EXPECT_EQ(adapter->TxCarrierErrors, 17u);
    EXPECT_EQ(adapter->TxUnderruns, 0xFFFEu);
    EXPECT_FALSE(TestAdapterFlags(adapter, kHardwareError));
}

TEST_F(TallyTest, RefreshAssignsRunningTotalsAndLeavesUnfedCountersAlone) {
    Reset();
    adapter->TxDeferred = 3;
    adapter->RxCrcErrors = 4;
    adapter->RxNoBuffer = 5;
    controller->controls().setTallyCounters(SomeCounters());
    Refresh();
    Refresh();  // copied again, not added up
    EXPECT_EQ(adapter->TxOkFrames, 0x1'0000'0003ull);
    EXPECT_EQ(adapter->TxDeferred, 3u);
    EXPECT_EQ(adapter->RxCrcErrors, 4u);
    EXPECT_EQ(adapter->RxNoBuffer, 5u);
}

TEST_F(TallyTest, DumpThatNeverCompletesFlagsAHardwareErrorAndKeepsTheLastValues) {
    Reset();
    controller->controls().setTallyCounters(SomeCounters());
    Refresh();
    sim::TallyCounters later = SomeCounters();
    later.txOk = 99;
    controller->controls().setTallyCounters(later);
    controller->controls().setTallyDumpNeverCompletes(true);
    // Whatever the area holds now is not a finished dump.
    std::memset(adapter->Hw.TallyDumpVa, 0x5A, 64);
    controller->setTracing(true);
    std::uint64_t before = machine.nowNs();

    Refresh();

    EXPECT_TRUE(TestAdapterFlags(adapter, kHardwareError));
    EXPECT_EQ(StatusPolls(), 100000u);
    EXPECT_GE(machine.nowNs() - before, kDumpWaitNs);
    EXPECT_EQ(adapter->TxOkFrames, 0x1'0000'0003ull);
    EXPECT_EQ(adapter->RxOverruns, 65535u);
    EXPECT_EQ(adapter->TxMoreCollisions, 13u);
}

TEST_F(TallyTest, ResetProgramsTheDumpAddressAndZeroesTheCopies) {
    adapter->TxOkFrames = 1;
    adapter->RxOkFrames = 2;
    adapter->TxDeferred = 3;
    adapter->RxCrcErrors = 4;
    adapter->RxNoBuffer = 5;
    adapter->TxMoreCollisions = 6;
    adapter->RxOverruns = 7;
    adapter->RxClass.DirectedFrames = 8;  // a software counter: not the tally's
    controller->controls().setTallyCounters(SomeCounters());

    Reset();

    EXPECT_EQ(adapter->TxOkFrames, 0u);
    EXPECT_EQ(adapter->RxOkFrames, 0u);
    EXPECT_EQ(adapter->TxDeferred, 0u);
    EXPECT_EQ(adapter->RxCrcErrors, 0u);
    EXPECT_EQ(adapter->RxNoBuffer, 0u);
    EXPECT_EQ(adapter->TxMoreCollisions, 0u);
    EXPECT_EQ(adapter->RxOverruns, 0u);
    EXPECT_EQ(adapter->RxClass.DirectedFrames, 8u);
    // The controller dumped into the aligned area it was given.
    std::uint64_t txOk = 0;
    std::memcpy(&txOk, adapter->Hw.TallyDumpVa, sizeof(txOk));
    EXPECT_EQ(txOk, 0x1'0000'0003ull);
    EXPECT_EQ(controller->tallyCounters(), SomeCounters());  // never cleared on the chip
}

TEST_F(TallyTest, ResetWhoseDumpNeverCompletesStillZeroesAndFlagsNothing) {
    adapter->TxOkFrames = 1;
    adapter->RxAlignmentErrors = 2;
    controller->controls().setTallyDumpNeverCompletes(true);
    Reset();
    EXPECT_EQ(adapter->TxOkFrames, 0u);
    EXPECT_EQ(adapter->RxAlignmentErrors, 0u);
    EXPECT_FALSE(TestAdapterFlags(adapter, kHardwareError));
}

}  // namespace
