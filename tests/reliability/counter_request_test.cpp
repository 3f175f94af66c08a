// The 64-bit counter requests: every statistics OID with a 0-, 4- and
// 8-byte buffer, by an ordinary query and by a statistics query, and the
// counters carried past 32 bits so an answer cut to 32 bits shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/reliability/figures.h"
#include "tests/support/driver_under_test.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::Figures;
using gbe8::test::LiveAdapterTest;

Figures figures("counter requests");

constexpr NDIS_OID kCounterOids[] = {
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_GEN_DIRECTED_BYTES_XMIT,
    OID_GEN_DIRECTED_FRAMES_XMIT,
    OID_GEN_MULTICAST_BYTES_XMIT,
    OID_GEN_MULTICAST_FRAMES_XMIT,
    OID_GEN_BROADCAST_BYTES_XMIT,
    OID_GEN_BROADCAST_FRAMES_XMIT,
    OID_GEN_DIRECTED_BYTES_RCV,
    OID_GEN_DIRECTED_FRAMES_RCV,
    OID_GEN_MULTICAST_BYTES_RCV,
    OID_GEN_MULTICAST_FRAMES_RCV,
    OID_GEN_BROADCAST_BYTES_RCV,
    OID_GEN_BROADCAST_FRAMES_RCV,
    OID_GEN_RCV_CRC_ERROR,
    OID_GEN_TRANSMIT_QUEUE_LENGTH,
    OID_GEN_RCV_DISCARDS,
    OID_802_3_RCV_ERROR_ALIGNMENT,
    OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
    OID_802_3_XMIT_DEFERRED,
    OID_802_3_XMIT_MAX_COLLISIONS,
    OID_802_3_RCV_OVERRUN,
    OID_802_3_XMIT_UNDERRUN,
    OID_802_3_XMIT_HEARTBEAT_FAILURE,
    OID_802_3_XMIT_TIMES_CRS_LOST,
    OID_802_3_XMIT_LATE_COLLISIONS,
};

constexpr std::uint64_t kPast32 = 0x1'0000'0000ull;

class CounterRequestTest : public LiveAdapterTest, public ::testing::WithParamInterface<bool> {
protected:
    static void TearDownTestSuite() { figures.print(); }

    emu::OidResult Ask(NDIS_OID oid, std::size_t length) {
        figures.add("requests");
        return GetParam() ? binding().queryStatistics(oid, length) : binding().query(oid, length);
    }
    static std::uint64_t Value(const emu::OidResult& r, std::size_t bytes) {
        std::uint64_t v = 0;
        std::memcpy(&v, r.buffer.data(), std::min(bytes, r.buffer.size()));
        return v;
    }

    // Counters just short of 32 bits, then traffic of every class both ways
    // carries the software counters over; the dump's own are set past it.
    // The software counters live in the driver's adapter record, which only
    // the linked-in driver lets the test reach: an image's start from zero.
    // Returns what they were set to.
    std::uint64_t CarryPast32Bits() {
        std::uint64_t preset = 0;
        if (!gbe8::test::DriverUnderTestIsImage()) {
            preset = kPast32 - 1;
            Adapter* a = adapter();
            for (ULONG64* c : {&a->TxClass.DirectedFrames, &a->TxClass.DirectedBytes, &a->TxClass.BroadcastFrames,
                               &a->TxClass.BroadcastBytes, &a->RxClass.DirectedFrames, &a->RxClass.DirectedBytes,
                               &a->RxClass.BroadcastFrames, &a->RxClass.BroadcastBytes}) {
                *c = preset;
            }
        }
        sim::TallyCounters tally;
        tally.txOk = kPast32 + 5;
        tally.rxOk = kPast32 + 7;
        controller->controls().setTallyCounters(tally);
        SendFrames(1, 2);
        binding().send({emu::NblLayout{{emu::FrameLayout{Broadcast(FrameToPartner(3)), {}}}}});
        InjectFrames(10, 2);
        EXPECT_TRUE(partner->inject(Broadcast(FrameToAdapter(12))));
        Run(10);
        return preset;
    }
    static std::vector<std::uint8_t> Broadcast(std::vector<std::uint8_t> frame) {
        std::fill(frame.begin(), frame.begin() + 6, 0xFF);
        return frame;
    }
};

TEST_P(CounterRequestTest, EveryCounterAnswersEightFourOrNoBytes) {
    BringUp();
    const std::uint64_t preset = CarryPast32Bits();
    for (NDIS_OID oid : kCounterOids) {
        SCOPED_TRACE(::testing::Message() << std::hex << "oid 0x" << oid);
        emu::OidResult whole = Ask(oid, 8);
        ASSERT_EQ(whole.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(whole.bytesWritten, 8u);
        EXPECT_EQ(whole.bytesNeeded, 8u);

        emu::OidResult low = Ask(oid, 4);
        ASSERT_EQ(low.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(low.bytesWritten, 4u);
        EXPECT_EQ(low.bytesNeeded, 8u);
        EXPECT_EQ(Value(low, 4), Value(whole, 8) & 0xFFFFFFFFu);

        // Between the two: that many low-order bytes, the whole still needed.
        emu::OidResult six = Ask(oid, 6);
        ASSERT_EQ(six.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(six.bytesWritten, 6u);
        EXPECT_EQ(six.bytesNeeded, 8u);
        EXPECT_EQ(Value(six, 6), Value(whole, 8) & 0xFFFFFFFFFFFFull);

        emu::OidResult none = Ask(oid, 0);
        EXPECT_EQ(none.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(none.bytesWritten, 0u);
        EXPECT_EQ(none.bytesNeeded, 8u);
    }
    struct Expected {
        NDIS_OID oid;
        std::uint64_t value;
    } expected[] = {
        {OID_GEN_XMIT_OK, kPast32 + 5 + 3},  // the dump goes on counting the three sent
        {OID_GEN_RCV_OK, kPast32 + 7 + 3},
        {OID_GEN_DIRECTED_FRAMES_XMIT, preset + 2},
        {OID_GEN_DIRECTED_BYTES_XMIT, preset + 2 * 64},
        {OID_GEN_BROADCAST_FRAMES_XMIT, preset + 1},
        {OID_GEN_BROADCAST_BYTES_XMIT, preset + 64},
        {OID_GEN_DIRECTED_FRAMES_RCV, preset + 2},
        {OID_GEN_BROADCAST_FRAMES_RCV, preset + 1},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(Value(Ask(e.oid, 8), 8), e.value) << std::hex << "oid 0x" << e.oid;
    }
    figures.add("counters", std::size(kCounterOids));
}

INSTANTIATE_TEST_SUITE_P(Ways, CounterRequestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StatisticsQuery" : "Query"; });

}  // namespace
