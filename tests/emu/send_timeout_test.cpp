// NDIS's send time-out as the stack side reports it: once for each send the
// miniport holds too long, however many host calls end after that, and on
// its own for each such send.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform_fixture.h"
#include "rule_case.h"

namespace emu::test {
namespace {

class SendTimeoutTest : public PlatformTest {
protected:
    std::size_t timeoutsReported() {
        auto v = takeViolations();
        for (const auto& x : v)
            EXPECT_EQ(x.rule, Rule::SendTimeout) << formatViolation(x);
        return std::size_t(std::count_if(v.begin(), v.end(), [](const auto& x) { return x.rule == Rule::SendTimeout; }));
    }
    void endHostCalls(int n) {
        for (int i = 0; i < n; ++i)
            HostCall call(machine);
    }
};

TEST_F(SendTimeoutTest, EachHeldSendIsReportedOnceHoweverLongItIsHeld) {
    std::vector<PNET_BUFFER_LIST> kept;
    fake.send = [&kept](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { kept.push_back(l); };
    Binding& b = running();
    b.setHangCheck(false);
    b.send({oneFrame()});
    machine.advanceMs(31000);
    endHostCalls(3);
    EXPECT_EQ(timeoutsReported(), 1u) << "the first list, once";

    b.send({oneFrame()});
    machine.advanceMs(31000);
    endHostCalls(3);
    EXPECT_EQ(timeoutsReported(), 1u) << "the second list, once; the first not again";

    ASSERT_EQ(kept.size(), 2u);
    {
        HostCall call(machine);
        for (PNET_BUFFER_LIST l : kept) {
            l->Next = nullptr;
            FakeMiniport::completeAll(*fake.adapter, l, false, NDIS_STATUS_SUCCESS);
        }
    }
    b.halt();
    expectClean();
}

}  // namespace
}  // namespace emu::test
