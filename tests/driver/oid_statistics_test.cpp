// The statistics record: its length checked before anything is written, each
// field from its counters, the bytes after the last field zero.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::kFill;
using gbe8::test::OidTest;
using gbe8::test::Request;
using Bytes = std::vector<std::uint8_t>;

class StatisticsRecordTest : public OidTest {
protected:
    void SetUp() override {
        OidTest::SetUp();
        // The counters that are added together have values of their own, so a missing or doubled
        // addend changes the total.
        sim::TallyCounters t;
        t.txMultiCollision = 2;  // max, late and more collisions
        t.txUnderrun = 3;
        t.txAborted = 5;  // carrier errors
        t.alignErrors = 7;
        t.rxMissed = 11;  // overruns
        controller->controls().setTallyCounters(t);
        adapter->RxCrcErrors = 13;  // fed by nothing, so never overwritten by a dump
        adapter->RxNoBuffer = 17;
        // Values above 32 bits show truncation: this one would come out as 1 if it passed through
        // a 32-bit variable.
        adapter->RxClass.DirectedFrames = 0x100000001ull;
        adapter->RxClass.DirectedBytes = 0x200000000ull;
        adapter->RxClass.MulticastFrames = 3;
        adapter->RxClass.MulticastBytes = 0x300;
        adapter->RxClass.BroadcastFrames = 4;
        adapter->RxClass.BroadcastBytes = 0x400;
        adapter->TxClass.DirectedFrames = 5;
        adapter->TxClass.DirectedBytes = 0x500000000ull;
        adapter->TxClass.MulticastFrames = 6;
        adapter->TxClass.MulticastBytes = 0x600;
        adapter->TxClass.BroadcastFrames = 1;
        adapter->TxClass.BroadcastBytes = 60;
    }
    // Copies the bytes into a real structure, since the buffer is a plain byte vector. It must
    // hold at least sizeof(info) bytes, so callers first assert a successful query of 152 bytes or
    // more.
    static NDIS_STATISTICS_INFO Record(const Request& r) {
        NDIS_STATISTICS_INFO info;
        std::memcpy(&info, r.buffer.data(), sizeof(info));
        return info;
    }
};

TEST_F(StatisticsRecordTest, ShortBufferIsLeftAlone) {
    // 151 is one byte short. Four bytes, enough for a single counter query, gets no partial record
    // here.
    for (std::size_t length : {0, 4, 151}) {
        Request r = Query(OID_GEN_STATISTICS, length);
        EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(r.bytesNeeded, 152u);
        EXPECT_EQ(r.bytesWritten, 0u);
        EXPECT_EQ(r.buffer, Bytes(length, kFill)) << "length " << length;
        EXPECT_TRUE(r.guardIntact);
    }
}

TEST_F(StatisticsRecordTest, EveryFieldFromItsCounters) {
    for (std::size_t length : {152, 160}) {
        Request r = Query(OID_GEN_STATISTICS, length);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytesWritten, 152u);
        EXPECT_EQ(r.bytesNeeded, 152u);
        EXPECT_TRUE(r.guardIntact);
        // An empty comparison at 152; at 160 the eight bytes after the record must still hold the
        // fill.
        EXPECT_EQ(Bytes(r.buffer.begin() + 152, r.buffer.end()), Bytes(length - 152, kFill));

        NDIS_STATISTICS_INFO s = Record(r);
        EXPECT_EQ(s.Header.Type, 0x80);
        EXPECT_EQ(s.Header.Revision, 1);
        EXPECT_EQ(s.Header.Size, 152);
        EXPECT_EQ(s.SupportedStatistics, 0x5FFu);
        // Discards are the errors plus the frames without a buffer: 31 + 17 = 48.
        EXPECT_EQ(s.ifInDiscards, 13u + 7 + 11 + 17);
        EXPECT_EQ(s.ifInErrors, 13u + 7 + 11);
        // The sum of the three receive classes, 0x200000000 + 0x300 + 0x400; the high half shows
        // that the addition is done in 64 bits.
        EXPECT_EQ(s.ifHCInOctets, 0x200000700ull);
        EXPECT_EQ(s.ifHCInUcastPkts, 0x100000001ull);
        EXPECT_EQ(s.ifHCInMulticastPkts, 3u);
        EXPECT_EQ(s.ifHCInBroadcastPkts, 4u);
        EXPECT_EQ(s.ifHCOutOctets, 0x500000000ull + 0x600 + 60);
        EXPECT_EQ(s.ifHCOutUcastPkts, 5u);
        EXPECT_EQ(s.ifHCOutMulticastPkts, 6u);
        EXPECT_EQ(s.ifHCOutBroadcastPkts, 1u);
        // The multi-collision tally counts twice, as maximum and as late collisions, which with
        // underruns and carrier errors gives 12.
        EXPECT_EQ(s.ifOutErrors, 2u + 2 + 3 + 5);
        EXPECT_EQ(s.ifOutDiscards, 0u);
        // Reported as written, so written: the per-class octet counters are zero.
        EXPECT_EQ(s.ifHCInUcastOctets, 0u);
        EXPECT_EQ(s.ifHCInMulticastOctets, 0u);
        EXPECT_EQ(s.ifHCInBroadcastOctets, 0u);
        EXPECT_EQ(s.ifHCOutUcastOctets, 0u);
        EXPECT_EQ(s.ifHCOutMulticastOctets, 0u);
        EXPECT_EQ(s.ifHCOutBroadcastOctets, 0u);
    }
}

// One field is enough here: it is the last class counter loaded, and the full record is compared
// in the test above.
TEST_F(StatisticsRecordTest, AskedForAsStatisticsToo) {
    Request r = Query(OID_GEN_STATISTICS, 152, NdisRequestQueryStatistics);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Record(r).ifHCOutBroadcastPkts, 1u);
}

}  // namespace
