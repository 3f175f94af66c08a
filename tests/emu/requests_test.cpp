// Requests as NDIS issues them: one at a time per adapter (unless a test
// asks for overlap), of every type including statistics queries and types
// the miniport does not know, and cancelled at the IRQL the test picks.
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Pended requests stay in arrived until a test completes them by hand or through completeLater.
// The tests install the pending handler after running(), so arrived[0] is the first request a test
// issues itself.
class RequestTest : public PlatformTest {
protected:
    // The miniport pends every request; the test completes them.
    void pendEverything() {
        // The completion count is copied at the moment of arrival, so a later check can tell
        // whether a request came in before or after an earlier one finished.
        fake.oid = [this](FakeAdapter&, PNDIS_OID_REQUEST r) {
            arrived.push_back(r);
            completedBefore.push_back(completions);
            return NDIS_STATUS_PENDING;
        };
    }
    // The request is picked when the timer fires, not when it is scheduled: whatever arrived last
    // by then gets completed. The count goes up before the completion call, so a request that the
    // completion releases already sees it. The binding is held by reference and must outlive the
    // timer.
    void completeLater(Binding& b, std::uint64_t ns) {
        machine.clock().schedule(ns, [this, &b] {
            ++completions;
            NdisMOidRequestComplete(b.handle(), arrived.back(), NDIS_STATUS_SUCCESS);
        });
    }

    std::vector<PNDIS_OID_REQUEST> arrived;
    // Runs parallel to arrived: entry i belongs to request i.
    std::vector<int> completedBefore;  // completions seen when each request arrived
    int completions = 0;
};

TEST_F(RequestTest, ASecondRequestWaitsUntilTheFirstCompleted) {
    Binding& b = running();
    pendEverything();
    OidResult first = b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
    // Must be scheduled before the query, which does not return until the first request is out of
    // the way. At 1000000 ns arrived holds only the first request, so that one completes, and the
    // second then records a count of 1.
    completeLater(b, 1000000);
    OidResult second = b.query(OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(completedBefore[1], 1) << "the second request reached the miniport before the first completed";
    EXPECT_EQ(first.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(second.pending());
    // The second request is still pending when halt starts; this timer completes it before halt
    // returns.
    completeLater(b, 1000000);
    b.halt();
    EXPECT_EQ(second.finalStatus(), NDIS_STATUS_SUCCESS);
}

TEST_F(RequestTest, WithoutSerialisationRequestsOverlap) {
    Binding& b = running();
    b.setSerializeRequests(false);
    pendEverything();
    OidResult first = b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
    OidResult second = b.query(OID_GEN_LINK_SPEED, 4);
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(completedBefore[1], 0);
    {
        HostCall call(machine);
        NdisMOidRequestComplete(b.handle(), arrived[1], NDIS_STATUS_SUCCESS);
        // Completed in reverse order of arrival, so each result has to follow its own request.
        NdisMOidRequestComplete(b.handle(), arrived[0], NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(first.finalStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(second.finalStatus(), NDIS_STATUS_SUCCESS);
    b.halt();
}

TEST_F(RequestTest, ARequestThatNeverCompletesHoldsTheNextOne) {
    Binding& b = running();
    pendEverything();
    b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
    // No completion is scheduled, so the wait cannot end and the query throws; the second request
    // never reaches the miniport.
    EXPECT_THROW(b.query(OID_GEN_LINK_SPEED, 4), std::logic_error);
    EXPECT_EQ(arrived.size(), 1u);
    expectOnly(Rule::RequestTimeout);  // the hang-check timer moved the clock while the stack waited
    {
        HostCall call(machine);
        NdisMOidRequestComplete(b.handle(), arrived[0], NDIS_STATUS_SUCCESS);
    }
    b.halt();
}

struct TypeCase {
    const char* name;
    NDIS_REQUEST_TYPE type;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestTypeTest : public RequestTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RequestTypeTest, ReachesTheMiniportWithItsType) {
    Binding& b = running();
    // Starts at zero, which neither case uses, so a handler that never ran fails the comparison.
    NDIS_REQUEST_TYPE seen{};
    fake.oid = [&](FakeAdapter&, PNDIS_OID_REQUEST r) {
        seen = r->RequestType;
        return NDIS_STATUS_NOT_SUPPORTED;
    };
    OidResult r = b.request(GetParam().type, OID_GEN_XMIT_OK, std::vector<std::uint8_t>(8));
    EXPECT_EQ(seen, GetParam().type);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    b.halt();
}

INSTANTIATE_TEST_SUITE_P(Types, RequestTypeTest,
                         ::testing::Values(TypeCase{"Statistics", NdisRequestQueryStatistics},
                                           TypeCase{"Unknown", static_cast<NDIS_REQUEST_TYPE>(7)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestTest, StatisticsQueryCarriesItsBuffer) {
    Binding& b = running();
    OidResult r = b.queryStatistics(OID_GEN_XMIT_OK, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);  // the fake answers only plain queries
    EXPECT_EQ(r.buffer.size(), 4u);
    b.halt();
}

TEST_F(RequestTest, CancelRunsAtTheChosenIrql) {
    Binding& b = running();
    pendEverything();
    KIRQL at = PASSIVE_LEVEL;
    PVOID id = nullptr;
    fake.cancelOid = [&](FakeAdapter& a, PVOID requestId) {
        at = KeGetCurrentIrql();
        id = requestId;
        // Completing inside the cancel handler makes the final status available as soon as
        // cancelOid returns, with no timer needed.
        NdisMOidRequestComplete(a.handle, arrived[0], NDIS_STATUS_REQUEST_ABORTED);
    };
    OidResult r = b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
    b.cancelOid(r.requestId, DISPATCH_LEVEL);
    EXPECT_EQ(at, DISPATCH_LEVEL);
    EXPECT_EQ(id, r.requestId);
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_REQUEST_ABORTED);
    b.halt();
}

}  // namespace
}  // namespace emu::test
