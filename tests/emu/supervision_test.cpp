// NDIS's supervision of an initialised adapter: the check-for-hang timer,
// the reset it leads to (synchronous or completed by NdisMResetComplete), the
// sets NDIS gives again after an addressing reset, and its time-outs, which
// a reset stops.
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Drives a fake adapter through simulated nanosecond time and compares two records of what
// happened: the vectors filled by the fixture's hooks, and the log kept by the binding. A test
// raises hung, advances the clock to the next check, and its own reset hook then decides whether
// the reset ends at once or stays pending. Records are cleared after the setup calls, so that
// later assertions see only what the reset caused.
constexpr std::uint64_t kSecond = 1000000000ull;

class SupervisionTest : public PlatformTest {
protected:
    void SetUp() override {
        // The answer stays TRUE until a reset hook lowers hung, so a hook that left it raised
        // would have the next check report a hang again.
        fake.checkForHang = [this](FakeAdapter&) -> BOOLEAN {
            checkIrqls.push_back(KeGetCurrentIrql());
            return hung;
        };
        // Copies the bytes of each set, so the record does not depend on the request's buffer
        // afterwards. Other request types succeed without being recorded.
        fake.oid = [this](FakeAdapter&, PNDIS_OID_REQUEST r) {
            if (r->RequestType == NdisRequestSetInformation) {
                auto& d = r->DATA.SET_INFORMATION;
                const auto* p = static_cast<const std::uint8_t*>(d.InformationBuffer);
                sets.push_back({d.Oid, std::vector<std::uint8_t>(p, p + d.InformationBufferLength)});
                d.BytesRead = d.InformationBufferLength;
            }
            return NDIS_STATUS_SUCCESS;
        };
    }

    std::vector<KIRQL> checkIrqls;
    bool hung = false;
    std::vector<std::pair<NDIS_OID, std::vector<std::uint8_t>>> sets;
};

TEST_F(SupervisionTest, HangCheckRunsEveryTwoSecondsWhilePausedOrRunning) {
    Binding& b = initialized();
    // One nanosecond short of the period must give no check. The checks then fall at 2 s while
    // paused and at 4 s and 6 s after the restart, three in all.
    machine.advance(2 * kSecond - 1);
    EXPECT_TRUE(checkIrqls.empty());
    machine.advance(1);
    EXPECT_EQ(checkIrqls.size(), 1u) << "paused";
    ASSERT_EQ(b.restart(), NDIS_STATUS_SUCCESS);
    machine.advance(4 * kSecond);
    EXPECT_EQ(checkIrqls.size(), 3u) << "running";
    EXPECT_EQ(checkIrqls, std::vector<KIRQL>(3, DISPATCH_LEVEL));
    EXPECT_EQ(b.hangChecks(), 3u);
    b.halt();
    machine.advance(10 * kSecond);
    EXPECT_EQ(checkIrqls.size(), 3u) << "not after halt";
}

TEST_F(SupervisionTest, HangCheckCanBeTurnedOffOrRunAtPassiveLevel) {
    Binding& b = bound();
    b.setHangCheck(false);
    EXPECT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
    machine.advance(10 * kSecond);
    EXPECT_TRUE(checkIrqls.empty());
    // Turned on again after initialisation, the check must take effect without a new initialize.
    // Comparing with a one-element vector proves both the level and that just one check ran.
    b.setHangCheck(true, PASSIVE_LEVEL);
    machine.advance(2 * kSecond);
    EXPECT_EQ(checkIrqls, std::vector<KIRQL>{PASSIVE_LEVEL});
    b.halt();
}

TEST_F(SupervisionTest, AHangLeadsToAResetAndAnAddressingResetToTheSetsAgain) {
    bool addressing = true;
    fake.reset = [&](FakeAdapter&, PBOOLEAN a) {
        hung = false;
        *a = addressing;
        return NDIS_STATUS_SUCCESS;
    };
    Binding& b = running();
    // The filter is set twice but is expected back once, in first place and with the later value
    // 0x0F.
    b.set(OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0});
    b.set(OID_802_3_MULTICAST_LIST, {0x01, 0x00, 0x5E, 0, 0, 1});
    b.set(OID_GEN_CURRENT_LOOKAHEAD, {0x80, 0, 0, 0});
    b.set(OID_GEN_CURRENT_PACKET_FILTER, {0x0F, 0, 0, 0});  // the last one counts
    // The sets made above went through the same oid hook, so they must be dropped before counting
    // those given again.
    sets.clear();
    hung = true;
    machine.advance(2 * kSecond);
    ASSERT_EQ(b.resets().size(), 1u);
    EXPECT_EQ(b.resets()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(b.resets()[0].pended);
    EXPECT_EQ(b.reissuedSets(),
              (std::vector<NDIS_OID>{OID_GEN_CURRENT_PACKET_FILTER, OID_802_3_MULTICAST_LIST, OID_GEN_CURRENT_LOOKAHEAD}));
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].second, (std::vector<std::uint8_t>{0x0F, 0, 0, 0}));
    EXPECT_EQ(sets[1].second, (std::vector<std::uint8_t>{0x01, 0x00, 0x5E, 0, 0, 1}));

    addressing = false;  // a reset that kept the addressing state: nothing is given again
    sets.clear();
    hung = true;
    machine.advance(2 * kSecond);
    EXPECT_EQ(b.resets().size(), 2u);
    EXPECT_TRUE(sets.empty());
    b.halt();
}

TEST_F(SupervisionTest, APendingResetEndsWithNdisMResetComplete) {
    fake.reset = [&](FakeAdapter&, PBOOLEAN) {
        hung = false;
        return NDIS_STATUS_PENDING;
    };
    Binding& b = running();
    b.set(OID_GEN_CURRENT_PACKET_FILTER, {0x0B, 0, 0, 0});
    sets.clear();
    hung = true;
    machine.advance(2 * kSecond);
    EXPECT_TRUE(b.resetPending());
    // Four more seconds would bring two further checks; the count stays at the one that started
    // the reset.
    machine.advance(4 * kSecond);
    EXPECT_EQ(checkIrqls.size(), 1u) << "no hang check while a reset is pending";
    {
        // The scope matters: the sets go out when this object is destroyed, so they are checked as
        // absent inside the block and as present after it.
        HostCall call(machine);
        NdisMResetComplete(b.handle(), NDIS_STATUS_SUCCESS, TRUE);
        EXPECT_TRUE(sets.empty()) << "the sets follow at the end of the host call, not inside the completion";
    }
    EXPECT_FALSE(b.resetPending());
    ASSERT_EQ(b.resets().size(), 1u);
    EXPECT_TRUE(b.resets()[0].pended);
    EXPECT_TRUE(b.resets()[0].addressingReset);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].first, ULONG{OID_GEN_CURRENT_PACKET_FILTER});
    b.halt();
}

TEST_F(SupervisionTest, TimeSpentInAResetDoesNotCountTowardsTheTimeOuts) {
    PNET_BUFFER_LIST kept = nullptr;
    fake.send = [&](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { kept = l; };
    fake.reset = [](FakeAdapter&, PBOOLEAN) { return NDIS_STATUS_PENDING; };
    Binding& b = running();
    b.send({NblLayout{{FrameLayout{bytesOf(60), {}, 0, true}}, nullptr}});
    // The send is held for 20 + 40 + 20 = 80 seconds, of which the 40 in the pending reset must
    // not count, leaving 40.
    machine.advance(20 * kSecond);
    b.reset();
    machine.advance(40 * kSecond);
    {
        HostCall call(machine);
        NdisMResetComplete(b.handle(), NDIS_STATUS_SUCCESS, FALSE);
    }
    machine.advance(20 * kSecond);
    {
        HostCall call(machine);
        // The held list goes back before the halt, so the fake keeps no send when expectClean
        // looks.
        FakeMiniport::completeAll(*fake.adapter, kept, false, NDIS_STATUS_SUCCESS);
    }
    b.halt();
    expectClean();
}

}  // namespace
}  // namespace emu::test
