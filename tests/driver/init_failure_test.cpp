// Every failure site of MiniportInitializeEx, failed once and then for good:
// the status it returns, exactly its one event-log entry (or none), nothing
// left allocated and no interrupt left connected (the stack side checks both
// after a failed initialisation), and afterwards a normal initialisation on
// the same machine that passes traffic.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

// Runs a table of injected faults against initialisation, with each row run once with a single
// failure and once with a lasting one. A row names a fault site and which call there is to fail;
// Arm() sets that up, Initialize() runs into it, and Disarm() removes it before anything else is
// started. The test then compares status and event log with the row, and brings the same adapter
// up again to move frames both ways. Rows marked as tolerating one failure take a shorter path
// when failed once, because initialisation is then expected to succeed.
constexpr std::uint64_t kForGood = 1'000'000'000;

struct InitFailure {
    const char* name;
    const char* site;  // nullptr: the controller never leaves reset
    // Counts from 1 within one site, in the order the driver makes its calls. The pool site shows
    // it: call 1 is the adapter record, 2 the control block area, 3 the scatter/gather buffers. A
    // new allocation placed among them shifts the later numbers.
    std::uint64_t nth;
    NDIS_STATUS status;
    std::optional<NDIS_ERROR_CODE> code;  // nullopt: nothing logged
    // Compared with the logged values just when code is set; in the rows without a code it stays
    // empty and unread.
    std::vector<ULONG> detail;
    // One receive buffer short is not fatal: only a site that fails for good
    // keeps the adapter from starting.
    bool oneFailureTolerated = false;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is shown by name rather
// than as raw bytes.
void PrintTo(const InitFailure& c, std::ostream* os) {
    *os << c.name;
}

class InitFailureTest : public LiveAdapterTest,
                        public ::testing::WithParamInterface<std::tuple<InitFailure, bool>> {
protected:
    // The controller-reset row has no call to count, so forGood makes no difference to it and both
    // of its runs fail alike.
    void Arm(const InitFailure& f, bool forGood) {
        if (f.site == nullptr) {
            controller->controls().setResetNeverCompletes(true);
        } else {
            // Fails a run of calls starting at the nth: for the receive ring, call 4 alone when
            // failing once, or call 4 and those after it when failing for good.
            machine.faults().failRange(f.site, f.nth, forGood ? kForGood : 1);
        }
    }
    void Disarm(const InitFailure& f) {
        if (f.site == nullptr) {
            controller->controls().setResetNeverCompletes(false);
        } else {
            machine.faults().disarmAll();
        }
    }
};

TEST_P(InitFailureTest, FailsWithItsStatusAndEntryThenStartsNormally) {
    const auto& [f, forGood] = GetParam();
    Plug();
    Arm(f, forGood);
    // Just the receive-buffer rows failed once come in here. Their lasting variants fall through
    // and must fail like any other row.
    if (f.oneFailureTolerated && !forGood) {
        ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
        Disarm(f);
        EXPECT_TRUE(binding().eventLog().empty());
        // The adapter is already initialised on this path, so it needs a restart rather than the
        // full BringUp() used below.
        RestartWithLinkUp();
        SendFrames(1, 3);
        InjectFrames(10, 3);
        Run(1);
        EXPECT_EQ(binding().receives().size(), 3u);
        return;
    }
    EXPECT_EQ(Initialize(), f.status);
    // Must come before the second start, or a lasting fault would fail that one too.
    Disarm(f);

    auto log = binding().eventLog();
    if (f.code) {
        // A fatal check, because the lines below index the first entry.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, *f.code);
        EXPECT_EQ(log[0].values, f.detail);
    } else {
        EXPECT_TRUE(log.empty());
    }
    // The failed start must leave the adapter bound but not initialised, which is the state the
    // next attempt starts from.
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Bound);

    // Drops the expected error entry, so the empty-log check at the end speaks for the second
    // start alone.
    binding().clearRecords();
    BringUp();
    SendFrames(1, 3);
    InjectFrames(10, 3);
    Run(1);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 3u);
    EXPECT_EQ(partner->takeCollected().size(), 3u);
    EXPECT_EQ(binding().receives().size(), 3u);
    EXPECT_TRUE(binding().eventLog().empty());
}

constexpr NDIS_ERROR_CODE kOutOfResources = NDIS_ERROR_CODE_OUT_OF_RESOURCES;

// Twenty rows combined with the two values of forGood give 40 tests.
INSTANTIATE_TEST_SUITE_P(
    Sites, InitFailureTest,
    ::testing::Combine(
        ::testing::Values(
            InitFailure{"AdapterRecord", "pool", 1, NDIS_STATUS_RESOURCES, std::nullopt, {}},
            InitFailure{"RegistrationAttributes", "attributes", 1, NDIS_STATUS_RESOURCES, std::nullopt, {}},
            InitFailure{"Configuration", "config-open", 1, NDIS_STATUS_RESOURCES, std::nullopt, {}},
            InitFailure{"PciIdentity", "bus-data", 1, NDIS_STATUS_ADAPTER_NOT_FOUND,
                        NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, {0x101}},
            InitFailure{"PortRange", "io-port", 1, NDIS_STATUS_RESOURCES, NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS, {}},
            InitFailure{"MemoryWindow", "io-space", 1, NDIS_STATUS_RESOURCES, NDIS_ERROR_CODE_RESOURCE_CONFLICT,
                        {0x601}},
            InitFailure{"GeneralAttributes", "attributes", 2, NDIS_STATUS_RESOURCES, std::nullopt, {}},
            InitFailure{"ScatterGatherDma", "sg-dma", 1, NDIS_STATUS_RESOURCES, kOutOfResources, {0x409}},
            InitFailure{"ControlBlockArea", "pool", 2, NDIS_STATUS_RESOURCES, kOutOfResources, {0x401}},
            InitFailure{"ScatterGatherBuffers", "pool", 3, NDIS_STATUS_RESOURCES, kOutOfResources, {0x401}},
            InitFailure{"StagingBlock", "shared-memory", 1, NDIS_STATUS_RESOURCES, kOutOfResources, {0x402}},
            InitFailure{"TransmitRing", "shared-memory", 2, NDIS_STATUS_RESOURCES, kOutOfResources, {0x402}},
            InitFailure{"TallyArea", "shared-memory", 3, NDIS_STATUS_RESOURCES, kOutOfResources, {0x402}},
            InitFailure{"FrameListPool", "nbl-pool", 1, NDIS_STATUS_RESOURCES, std::nullopt, {}},
            InitFailure{"ReceiveRing", "shared-memory", 4, NDIS_STATUS_RESOURCES, kOutOfResources, {0x402}},
            InitFailure{"ReceiveMdls", "mdl", 1, NDIS_STATUS_RESOURCES, kOutOfResources, {0x405}, true},
            InitFailure{"ReceiveFrameLists", "nbl", 1, NDIS_STATUS_RESOURCES, kOutOfResources, {0x407}, true},
            InitFailure{"ReceiveControlBlocks", "lookaside", 1, NDIS_STATUS_RESOURCES, kOutOfResources, {0x408}, true},
            InitFailure{"Interrupt", "interrupt", 1, NDIS_STATUS_RESOURCES, NDIS_ERROR_CODE_INTERRUPT_CONNECT, {}},
            InitFailure{"ChipReset", nullptr, 0, NDIS_STATUS_DEVICE_FAILED, NDIS_ERROR_CODE_HARDWARE_FAILURE,
                        {0x501}}),
        ::testing::Bool()),
    [](const auto& info) {
        // Joins row and variant, as in PciIdentityOnce and PciIdentityForGood. The names must be
        // unique and free of punctuation, so a new row needs its own alphanumeric name.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ForGood" : "Once");
    });

}  // namespace
