// The request entry: refused during a reset or after removal, unknown types,
// and the cancel of a request that is not pending.
#include <gtest/gtest.h>

#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::kFill;
using gbe8::test::kUntouched;
using gbe8::test::OidTest;
using gbe8::test::Request;
using Bytes = std::vector<std::uint8_t>;

// The parameter is the single flag put on an adapter that is already initialised.
class RefusedRequestTest : public OidTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RefusedRequestTest, AbortedWithoutTouchingTheRequest) {
    SetAdapterFlags(adapter, GetParam());
    // No data is given, so each request carries eight fill bytes. Finding the counts still at the
    // marker shows that the refusal comes before anything zeroes them.
    for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestSetInformation, NdisRequestQueryStatistics,
                                   NdisRequestMethod}) {
        Request r = Make(type, kOidCustomCounter, {}, 8);
        EXPECT_EQ(r.status, NDIS_STATUS_REQUEST_ABORTED);
        EXPECT_EQ(r.buffer, Bytes(8, kFill));
        EXPECT_EQ(r.bytesWritten, kUntouched);
        EXPECT_EQ(r.bytesNeeded, kUntouched);
        EXPECT_EQ(r.bytesRead, kUntouched);
    }
    EXPECT_EQ(adapter->PrivateCounter, 0u);
}

INSTANTIATE_TEST_SUITE_P(Flags, RefusedRequestTest, ::testing::Values(kResetInProgress, kRemoved));

TEST_F(OidTest, OtherFlagsDoNotRefuse) {
    SetAdapterFlags(adapter, kMediaDisconnected | kHardwareError);
    EXPECT_EQ(Query(OID_GEN_MAXIMUM_FRAME_SIZE, 4).status, NDIS_STATUS_SUCCESS);
}

TEST_F(OidTest, UnknownRequestTypesAreNotSupported) {
    // Make lays these numbers out as a query with a usable 4-byte buffer, so only the type itself
    // can be the reason for the refusal.
    for (ULONG type : {3u, 4u, 11u, 13u, 0x7FFFFFFFu}) {
        Request r = Make(type, OID_GEN_MAXIMUM_FRAME_SIZE, {}, 4);
        EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED) << type;
        EXPECT_EQ(r.buffer, Bytes(4, kFill));
    }
}

TEST_F(OidTest, CancelWithNothingPendingChangesNothing) {
    // Both levels are tried because a cancel may arrive at either. This test has made no request,
    // so the id 1 matches nothing, and the receiver that initialising turned on must still be on
    // afterwards.
    for (KIRQL at : {PASSIVE_LEVEL, DISPATCH_LEVEL}) {
        Cancel(reinterpret_cast<PVOID>(1), at);
    }
    EXPECT_EQ(adapter->PendingOidRequest, nullptr);
    EXPECT_TRUE(binding().oidCompletions().empty());
    EXPECT_NE(Reg8(kRegChipCommand) & kChipCommandRxEnable, 0);
}

}  // namespace
