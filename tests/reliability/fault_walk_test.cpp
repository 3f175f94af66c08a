// Fault walks: each platform call that can fail, made while the adapter
// initialises, while it passes traffic (receive-pool growth, send mapping)
// and while it resets, is failed in turn, once and for good. Whatever the
// outcome, nothing may leak (the verifier checks at every halt and failed
// initialisation), a failed initialisation reports a failure and at most its
// one event-log entry, every list sent completes exactly once, and once the
// fault is gone the adapter initialises again and passes traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/reliability/figures.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::Figures;
using gbe8::test::LiveAdapterTest;

Figures figures("fault walks");

enum class Phase { Initialise, Traffic, Reset };

struct Walk {
    const char* name;
    Phase phase;
    std::uint64_t maxCallsPerSite;  // the first calls of each site the walk fails
};

void PrintTo(const Walk& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint64_t kForGood = 1'000'000'000;

class FaultWalkTest : public LiveAdapterTest, public ::testing::WithParamInterface<Walk> {
protected:
    static void TearDownTestSuite() { figures.print(); }

    // The phase under test on an adapter that went through what comes before
    // it; the status of initialisation when that is the phase.
    NDIS_STATUS RunPhase(Phase phase) {
        switch (phase) {
        case Phase::Initialise:
            return Initialize();
        case Phase::Traffic: {
            // Receives held long enough that the pool must grow, and sends
            // whose buffers the driver has to map itself.
            binding().setReceivePolicy(emu::ReceivePolicy::hold());
            InjectFrames(tag_, 160);
            tag_ += 160;
            Run(2);
            std::vector<emu::NblLayout> lists;
            for (int i = 0; i < 24; i++) {
                emu::FrameLayout frame{FrameToPartner(tag_++, 60 + 50 * i), {20, 40}, 0, false};
                lists.push_back(emu::NblLayout{{frame}});
            }
            binding().send(std::move(lists));
            Run(2);
            binding().returnHeld();
            binding().setReceivePolicy(emu::ReceivePolicy::returnAtOnce());
            Run(10);
            return NDIS_STATUS_SUCCESS;
        }
        case Phase::Reset:
            binding().reset();
            Run(100);
            return NDIS_STATUS_SUCCESS;
        }
        return NDIS_STATUS_FAILURE;
    }

    // Up to the phase: nothing for initialisation, a running adapter else.
    void Prepare(Phase phase) {
        if (phase == Phase::Initialise) return;
        ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
        RestartWithLinkUp();
    }

    // Four frames each way on the adapter, running or not yet.
    void ExpectTraffic() {
        emu::AdapterPhase phase = binding().phase();
        if (phase == emu::AdapterPhase::Bound || phase == emu::AdapterPhase::Halted) {
            ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
        }
        if (binding().phase() == emu::AdapterPhase::Paused) RestartWithLinkUp();
        ASSERT_FALSE(HasFatalFailure());
        Run(10);
        binding().clearRecords();
        SendFrames(tag_, 4);
        InjectFrames(tag_ + 4, 4);
        tag_ += 8;
        Run(10);
        EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 4u);
        EXPECT_EQ(binding().receives().size(), 4u);
        figures.add("frames after recovery", 8);
    }

    void Halt() {
        emu::AdapterPhase phase = binding().phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused) binding().halt();
        EXPECT_EQ(binding().sendsOutstanding(), 0u) << "a list never completed";
        binding().clearRecords();
    }

    std::uint32_t tag_ = 1;
};

TEST_P(FaultWalkTest, EveryCallFailedOnceAndForGoodLeavesNothingAndRecovers) {
    const Walk& walk = GetParam();
    Plug();

    // One clean run counts the calls the phase makes to each site.
    Prepare(walk.phase);
    machine.faults().resetCounters();
    ASSERT_EQ(RunPhase(walk.phase), NDIS_STATUS_SUCCESS);
    std::map<std::string, std::uint64_t> calls = machine.faults().callCounts();
    Halt();

    for (const auto& [site, count] : calls) {
        if (site == "register-driver") continue;  // made once, at load
        figures.add(std::string(walk.name) + ": calls of " + site + " failed in turn", std::min(count, walk.maxCallsPerSite));
        for (std::uint64_t n = 1; n <= std::min(count, walk.maxCallsPerSite); n++) {
            for (bool forGood : {false, true}) {
                SCOPED_TRACE(::testing::Message() << site << " call " << n << (forGood ? " for good" : " once"));
                Prepare(walk.phase);
                ASSERT_FALSE(HasFatalFailure());
                machine.faults().resetCounters();
                machine.faults().failRange(site, n, forGood ? kForGood : 1);
                NDIS_STATUS status = RunPhase(walk.phase);
                std::uint64_t injected = machine.faults().injected(site);
                machine.faults().disarmAll();
                figures.add("faults injected", injected);
                figures.add("walk steps");

                if (walk.phase == Phase::Initialise && status != NDIS_STATUS_SUCCESS) {
                    EXPECT_NE(status, NDIS_STATUS_PENDING);
                    emu::AdapterPhase after = binding().phase();
                    EXPECT_TRUE(after == emu::AdapterPhase::Bound || after == emu::AdapterPhase::Halted)
                        << emu::phaseName(after);
                    EXPECT_LE(binding().eventLog().size(), 1u);
                    figures.add("failed initialisations");
                }
                if (walk.phase == Phase::Traffic) {
                    EXPECT_EQ(binding().sendsOutstanding(), 0u);
                    EXPECT_TRUE(binding().heldReceives().empty());
                }
                ExpectTraffic();
                Halt();
                ASSERT_FALSE(HasFailure()) << "stopped at the first step that failed";
            }
        }
    }
}

// A reset calls nothing on the platform that can fail (the walk above finds
// no call to fail); what fails in it is the receiver's restart, as when the
// device is not in D0. Failed resets short of the limit leave the adapter
// usable once the device answers again; the limit itself (removal) has its
// own test with the hang check.
TEST_F(FaultWalkTest, ResetsWhoseReceiverCannotRestartFailThenTheAdapterRecovers) {
    Plug();
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    RestartWithLinkUp();
    binding().setHangCheck(false);
    auto power = [&](ULONG state) {
        std::vector<std::uint8_t> bytes(sizeof(state));
        std::memcpy(bytes.data(), &state, sizeof(state));
        return binding().set(OID_PNP_SET_POWER, bytes).finalStatus();
    };
    for (int failures : {1, 5}) {
        SCOPED_TRACE(::testing::Message() << failures << " failed resets");
        ASSERT_EQ(power(NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
        for (int i = 0; i < failures; i++) {
            EXPECT_EQ(binding().reset(), NDIS_STATUS_HARD_ERRORS);
            figures.add("failed resets");
        }
        EXPECT_TRUE(binding().eventLog().empty());
        EXPECT_EQ(binding().removeRequests(), 0u);
        ASSERT_EQ(power(NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
        for (int i = 0; i < 100 && !partner->link(); i++) Run(10);
        ExpectTraffic();
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, FaultWalkTest,
                         ::testing::Values(Walk{"Initialise", Phase::Initialise, 40},
                                           Walk{"Traffic", Phase::Traffic, 12}, Walk{"Reset", Phase::Reset, 40},
                                           Walk{"LongInitialise", Phase::Initialise, 300},
                                           Walk{"LongTraffic", Phase::Traffic, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
