// Queries: the answer of every OID of the query table and of the
// supported-OID list, byte for byte, for buffers too short, exact and longer,
// with nothing written past the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::Cat;
using gbe8::test::kFill;
using gbe8::test::kUntouched;
using gbe8::test::OidTest;
using gbe8::test::Request;
using gbe8::test::U16;
using gbe8::test::U32;
using gbe8::test::U64;
using Bytes = std::vector<std::uint8_t>;

// The counters of the statistics answers, all different, most with the high
// half set so a 4-byte answer is told from an 8-byte one. The tally-fed ones
// come from the controller's dump, which every statistics query takes.
void LoadCounters(Adapter* a, sim::Controller& controller) {
    // Small primes make a wrong sum visible: the transmit error answer adds 7 + 7 + 11 + 13 = 38,
    // and leaving out one addend or taking 17 for another gives a different total. A counter added
    // here needs a value of its own, or a mix-up between two counters would go unseen.
    sim::TallyCounters t;
    t.txOk = 0x1111222233334444;
    t.rxOk = 0x5555666677778888;
    t.txMultiCollision = 7;
    t.txUnderrun = 11;
    t.txAborted = 13;
    t.txOneCollision = 17;
    t.alignErrors = 19;
    t.rxMissed = 23;
    controller.controls().setTallyCounters(t);
    // Fed by nothing, so never overwritten by a dump.
    a->TxDeferred = 29;
    a->RxCrcErrors = 31;
    a->RxNoBuffer = 37;
    // The position in this list fixes the value: the first pointer gets 0x0102030405060700 and the
    // twelfth 0x010203040506070B. They differ only in the lowest byte, so that byte tells an
    // answer taken from the wrong counter, frames for bytes or receive for transmit.
    ULONG64* software[] = {&a->RxClass.DirectedFrames,  &a->RxClass.DirectedBytes,  &a->RxClass.MulticastFrames, &a->RxClass.MulticastBytes,
                           &a->RxClass.BroadcastFrames, &a->RxClass.BroadcastBytes, &a->TxClass.DirectedFrames,  &a->TxClass.DirectedBytes,
                           &a->TxClass.MulticastFrames, &a->TxClass.MulticastBytes, &a->TxClass.BroadcastFrames, &a->TxClass.BroadcastBytes};
    for (std::size_t i = 0; i < std::size(software); i++) {
        *software[i] = 0x0102030405060700ull + i;
    }
    // Negative on purpose, so that widening shows. The queue length is expected as ~1, which is -2
    // in 64 bits with the upper half all ones; a zero-extended 32-bit value would leave the upper
    // half clear.
    a->TxWaitCount = -2;
}

// One fixed-format answer: the OID, the name used for the test, and the bytes a long enough buffer
// must receive.
struct Answer {
    NDIS_OID oid;
    const char* name;
    // A function rather than stored bytes, because the rows are built when the tests are
    // registered, before a fixture has an adapter. Rows such as the receive buffer space or the
    // current address read the adapter only when the test runs.
    std::function<Bytes(const Adapter*)> bytes;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Answer. Failures then print the row's name instead of a dump of the object's bytes.
void PrintTo(const Answer& c, std::ostream* os) {
    *os << c.name;
}

// The pointer carries no length, so the array behind it must hold at least kStationAddressBytes
// bytes.
Bytes Address(const UCHAR* a) {
    return Bytes(a, a + kStationAddressBytes);
}

// Built from OidTable itself, so it proves the encoding and order of the list, not which OIDs
// belong in it. Four bytes an entry make 276 bytes for 69 entries. The entries are checked by
// EveryListedOidIsAnsweredOrRefusedCleanly.
Bytes SupportedList() {
    Bytes out;
    for (NDIS_OID oid : std::span(OidTable, kOidTableCount)) {
        // Kept in a variable because begin and end must come from the same vector; two calls of
        // U32 would give iterators into two temporaries.
        auto b = U32(oid);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A function-local static is built on the first call, so the test registration and the later test
// that walks the supported list share the same rows, whatever the order of initialisation.
const std::vector<Answer>& Table() {
    // Expected values are written out as numbers where they are fixed, so that a changed driver
    // constant fails here. Worked sizes: the transmit space is 128 * 1600 = 204800 bytes, and the
    // interrupt moderation record is 1 + 1 + 2 + 4 + 4 = 12 bytes, the same 12 that its own size
    // field holds. The connect status of 1 is NdisMediaStateDisconnected.
    static const std::vector<Answer> table = {
        {OID_GEN_SUPPORTED_LIST, "SupportedList", [](const Adapter*) { return SupportedList(); }},
        {OID_GEN_HARDWARE_STATUS, "HardwareStatus", [](const Adapter*) { return U32(0); }},
        {OID_GEN_MEDIA_SUPPORTED, "MediaSupported", [](const Adapter*) { return U32(0); }},
        {OID_GEN_MEDIA_IN_USE, "MediaInUse", [](const Adapter*) { return U32(0); }},
        {OID_GEN_MAXIMUM_LOOKAHEAD, "MaximumLookahead", [](const Adapter*) { return U32(1586); }},
        {OID_GEN_CURRENT_LOOKAHEAD, "CurrentLookahead", [](const Adapter*) { return U32(1586); }},
        {OID_GEN_MAXIMUM_FRAME_SIZE, "MaximumFrameSize", [](const Adapter*) { return U32(1586); }},
        {OID_GEN_LINK_SPEED, "LinkSpeed", [](const Adapter*) { return U32(100 * 10000); }},
        {OID_GEN_MEDIA_CONNECT_STATUS, "MediaConnectStatus", [](const Adapter*) { return U32(1); }},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, "TransmitBufferSpace", [](const Adapter*) { return U32(128 * 1600); }},
        {OID_GEN_RECEIVE_BUFFER_SPACE, "ReceiveBufferSpace",
         [](const Adapter* a) { return U32(static_cast<std::uint32_t>(a->RcbCount) * 1600); }},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, "TransmitBlockSize", [](const Adapter*) { return U32(1600); }},
        {OID_GEN_RECEIVE_BLOCK_SIZE, "ReceiveBlockSize", [](const Adapter*) { return U32(1600); }},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, "MaximumTotalSize", [](const Adapter*) { return U32(1600); }},
        {OID_GEN_VENDOR_ID, "VendorId", [](const Adapter*) { return Bytes{0x00, 0x11, 0x22, 0x00}; }},
        {OID_GEN_VENDOR_DESCRIPTION, "VendorDescription",
         [](const Adapter*) { return Bytes{'T', 'a', 'r', 'n', 'v', 'e', 'l', 0}; }},
        {OID_GEN_DRIVER_VERSION, "DriverVersion", [](const Adapter*) { return U16(0x0600); }},
        {OID_GEN_MAC_OPTIONS, "MacOptions", [](const Adapter*) { return U32(0x0D); }},
        {OID_GEN_MAXIMUM_SEND_PACKETS, "MaximumSendPackets", [](const Adapter*) { return U32(10); }},
        {OID_GEN_VENDOR_DRIVER_VERSION, "VendorDriverVersion", [](const Adapter*) { return U32(0x00060000); }},
        {OID_GEN_PHYSICAL_MEDIUM, "PhysicalMedium", [](const Adapter*) { return U32(0); }},
        {OID_GEN_INTERRUPT_MODERATION, "InterruptModeration",
         [](const Adapter*) { return Cat({{0x80, 1}, U16(12), U32(0), U32(1)}); }},
        {OID_802_3_PERMANENT_ADDRESS, "PermanentAddress",
         [](const Adapter*) { return Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}; }},
        {OID_802_3_CURRENT_ADDRESS, "CurrentAddress", [](const Adapter* a) { return Address(a->CurrentAddress); }},
        {OID_802_3_MAXIMUM_LIST_SIZE, "MaximumListSize", [](const Adapter*) { return U32(32); }},
        {OID_PNP_QUERY_POWER, "QueryPower", [](const Adapter*) { return U32(0); }},
        {kOidCustomCounter, "CustomCounter", [](const Adapter*) { return U32(0); }},
        {kOidCustomVendorName, "CustomVendorName",
         [](const Adapter*) {
             // A counted string: the leading 14 is seven characters of two bytes, without the
             // terminator. The terminator is still part of the answer, which makes 2 + 14 + 2 = 18
             // bytes.
             return Cat({U16(14), U16('T'), U16('a'), U16('r'), U16('n'), U16('v'), U16('e'), U16('l'), U16(0)});
         }},
    };
    return table;
}

class QueryAnswerTest : public OidTest, public ::testing::WithParamInterface<Answer> {
protected:
    // The base set-up goes first and the speed is written over what it left. The LinkSpeed row
    // depends on this value: 100 * 10000 = 1000000, in units of 100 bits per second.
    void SetUp() override {
        OidTest::SetUp();
        adapter->LinkSpeedMbps = 100;
    }
};

TEST_P(QueryAnswerTest, ShortExactAndLongerBuffers) {
    const Answer& a = GetParam();
    // Computed before the first query, from the adapter as set up, so that a query which changed
    // the adapter could not also change what it is compared with.
    const Bytes expected = a.bytes(adapter);
    const UINT size = static_cast<UINT>(expected.size());

    // Empty, and one byte short of enough. The subtraction needs a non-empty answer, which the
    // rows provide; the shortest, the two-byte driver version, is tried with 0 and 1 bytes.
    for (std::size_t length : {std::size_t{0}, expected.size() - 1}) {
        Request r = Query(a.oid, length);
        EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT) << "length " << length;
        // The full size is reported whatever the length offered, so one failed call is enough for
        // a caller to learn what to allocate.
        EXPECT_EQ(r.bytesNeeded, size) << "length " << length;
        EXPECT_EQ(r.bytesWritten, 0u) << "length " << length;
        // No partial answer is allowed here, unlike the 8-byte counters, which accept a buffer of
        // four bytes or more.
        EXPECT_EQ(r.buffer, Bytes(length, kFill)) << "length " << length;
        EXPECT_TRUE(r.guardIntact);
    }
    // With five spare bytes a four-byte answer gets a nine-byte buffer. The guard covers writes
    // past the buffer, and this case covers writes past the answer but still inside it.
    for (std::size_t extra : {0, 5}) {
        Request r = Query(a.oid, expected.size() + extra);
        // Stops the test on failure, as the counts and bytes of a refused query would only add
        // noise.
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << "extra " << extra;
        EXPECT_EQ(r.bytesWritten, size);
        // The needed size is filled in on success too, not just when the buffer is too short.
        EXPECT_EQ(r.bytesNeeded, size);
        Bytes want = expected;
        // The spare tail is expected to hold the fill byte still, so a driver that cleared the
        // rest of the buffer would fail.
        want.resize(expected.size() + extra, kFill);
        EXPECT_EQ(r.buffer, want) << "extra " << extra;
        EXPECT_TRUE(r.guardIntact);
    }
}

// The row's name becomes part of the test name, so names must be unique and made of letters and
// digits, without spaces.
INSTANTIATE_TEST_SUITE_P(EveryQuery, QueryAnswerTest, ::testing::ValuesIn(Table()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The 8-byte counters -------------------------------------------------------------------

struct Counter {
    NDIS_OID oid;
    const char* name;
    std::function<std::uint64_t(const Adapter*)> value;
};

void PrintTo(const Counter& c, std::ostream* os) {
    *os << c.name;
}

// Several answers share one tally, as the controller has fewer counters than there are OIDs. The
// multi-collision 7 serves the more, maximum and late collision answers and enters the transmit
// error twice; the aborted 13 serves both heartbeat failure and lost carrier. Receive errors are
// 31 + 19 + 23 = 73, and discards add the 37 frames without a buffer, giving 110.
const std::vector<Counter>& Counters() {
    static const std::vector<Counter> table = {
        {OID_GEN_XMIT_OK, "XmitOk", [](const Adapter*) { return 0x1111222233334444ull; }},
        {OID_GEN_RCV_OK, "RcvOk", [](const Adapter*) { return 0x5555666677778888ull; }},
        {OID_GEN_XMIT_ERROR, "XmitError", [](const Adapter*) { return 7ull + 7 + 11 + 13; }},
        {OID_GEN_RCV_ERROR, "RcvError", [](const Adapter*) { return 31ull + 19 + 23; }},
        {OID_GEN_RCV_NO_BUFFER, "RcvNoBuffer", [](const Adapter*) { return 37ull; }},
        {OID_GEN_DIRECTED_BYTES_XMIT, "DirectedBytesXmit", [](const Adapter* a) { return a->TxClass.DirectedBytes; }},
        {OID_GEN_DIRECTED_FRAMES_XMIT, "DirectedFramesXmit", [](const Adapter* a) { return a->TxClass.DirectedFrames; }},
        {OID_GEN_MULTICAST_BYTES_XMIT, "MulticastBytesXmit", [](const Adapter* a) { return a->TxClass.MulticastBytes; }},
        {OID_GEN_MULTICAST_FRAMES_XMIT, "MulticastFramesXmit", [](const Adapter* a) { return a->TxClass.MulticastFrames; }},
        {OID_GEN_BROADCAST_BYTES_XMIT, "BroadcastBytesXmit", [](const Adapter* a) { return a->TxClass.BroadcastBytes; }},
        {OID_GEN_BROADCAST_FRAMES_XMIT, "BroadcastFramesXmit", [](const Adapter* a) { return a->TxClass.BroadcastFrames; }},
        {OID_GEN_DIRECTED_BYTES_RCV, "DirectedBytesRcv", [](const Adapter* a) { return a->RxClass.DirectedBytes; }},
        {OID_GEN_DIRECTED_FRAMES_RCV, "DirectedFramesRcv", [](const Adapter* a) { return a->RxClass.DirectedFrames; }},
        {OID_GEN_MULTICAST_BYTES_RCV, "MulticastBytesRcv", [](const Adapter* a) { return a->RxClass.MulticastBytes; }},
        {OID_GEN_MULTICAST_FRAMES_RCV, "MulticastFramesRcv", [](const Adapter* a) { return a->RxClass.MulticastFrames; }},
        {OID_GEN_BROADCAST_BYTES_RCV, "BroadcastBytesRcv", [](const Adapter* a) { return a->RxClass.BroadcastBytes; }},
        {OID_GEN_BROADCAST_FRAMES_RCV, "BroadcastFramesRcv", [](const Adapter* a) { return a->RxClass.BroadcastFrames; }},
        {OID_GEN_RCV_CRC_ERROR, "RcvCrcError", [](const Adapter*) { return 31ull; }},
        {OID_GEN_TRANSMIT_QUEUE_LENGTH, "TransmitQueueLength", [](const Adapter*) { return ~1ull; }},
        {OID_GEN_RCV_DISCARDS, "RcvDiscards", [](const Adapter*) { return 31ull + 19 + 23 + 37; }},
        {OID_802_3_RCV_ERROR_ALIGNMENT, "RcvErrorAlignment", [](const Adapter*) { return 19ull; }},
        {OID_802_3_XMIT_ONE_COLLISION, "XmitOneCollision", [](const Adapter*) { return 17ull; }},
        {OID_802_3_XMIT_MORE_COLLISIONS, "XmitMoreCollisions", [](const Adapter*) { return 7ull; }},
        {OID_802_3_XMIT_DEFERRED, "XmitDeferred", [](const Adapter*) { return 29ull; }},
        {OID_802_3_XMIT_MAX_COLLISIONS, "XmitMaxCollisions", [](const Adapter*) { return 7ull; }},
        {OID_802_3_RCV_OVERRUN, "RcvOverrun", [](const Adapter*) { return 23ull; }},
        {OID_802_3_XMIT_UNDERRUN, "XmitUnderrun", [](const Adapter*) { return 11ull; }},
        {OID_802_3_XMIT_HEARTBEAT_FAILURE, "XmitHeartbeatFailure", [](const Adapter*) { return 13ull; }},
        {OID_802_3_XMIT_TIMES_CRS_LOST, "XmitTimesCrsLost", [](const Adapter*) { return 13ull; }},
        {OID_802_3_XMIT_LATE_COLLISIONS, "XmitLateCollisions", [](const Adapter*) { return 7ull; }},
    };
    return table;
}

class CounterAnswerTest : public OidTest, public ::testing::WithParamInterface<Counter> {
protected:
    void SetUp() override {
        OidTest::SetUp();
        // Loaded after the base set-up so the values are the last ones written before the queries,
        // and before the test reads the class counters for its expected bytes.
        LoadCounters(adapter, *controller);
    }
};

// Lengths 0 to 3 are refused, 4 to 7 get a truncated answer, 8 is exact and 9 to 12 leave a tail.
// A six-byte buffer, for example, succeeds with six bytes written and eight reported as needed.
TEST_P(CounterAnswerTest, EveryBufferLength) {
    const Counter& c = GetParam();
    const Bytes full = U64(c.value(adapter));
    for (std::size_t length = 0; length <= 12; length++) {
        // Both request types have to give the same answer, so neither can have a length rule of
        // its own.
        for (NDIS_REQUEST_TYPE type : {NdisRequestQueryInformation, NdisRequestQueryStatistics}) {
            Request r = Query(c.oid, length, type);
            // Eight is needed even when a shorter buffer succeeds; that is how a caller finds out
            // that its value was cut.
            EXPECT_EQ(r.bytesNeeded, 8u) << "length " << length;
            EXPECT_TRUE(r.guardIntact) << "length " << length;
            // Four bytes is the least accepted, enough for a caller that keeps 32-bit counters.
            // Below that nothing is copied.
            if (length < 4) {
                EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT) << "length " << length;
                EXPECT_EQ(r.bytesWritten, 0u);
                EXPECT_EQ(r.buffer, Bytes(length, kFill));
                continue;
            }
            // The copy follows the buffer's length and is not rounded down to four: five bytes
            // offered means five bytes written.
            std::size_t copied = std::min<std::size_t>(length, 8);
            EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << "length " << length;
            EXPECT_EQ(r.bytesWritten, copied) << "length " << length;
            Bytes want(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(copied));
            // Adds nothing up to eight bytes; at twelve it adds four fill bytes that the driver
            // must have left alone.
            want.resize(length, kFill);
            EXPECT_EQ(r.buffer, want) << "length " << length;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCounter, CounterAnswerTest, ::testing::ValuesIn(Counters()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Answered NDIS_STATUS_NOT_SUPPORTED -----------------------------------------------------

class UnsupportedQueryTest : public OidTest, public ::testing::WithParamInterface<NDIS_OID> {};

// The refusal comes before the length check: an empty buffer gets the same status as one of 200
// bytes, and zero bytes needed tells the caller that a larger buffer would not help.
TEST_P(UnsupportedQueryTest, NothingWrittenNothingNeeded) {
    for (std::size_t length : {0, 4, 200}) {
        Request r = Query(GetParam(), length);
        EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.bytesWritten, 0u);
        EXPECT_EQ(r.bytesNeeded, 0u);
        EXPECT_EQ(r.buffer, Bytes(length, kFill));
        EXPECT_TRUE(r.guardIntact);
    }
}

// The packet filter and the multicast list are here although they can be set: being settable does
// not make an OID readable. The bare numbers stand for OIDs without a handler, 0 among them.
INSTANTIATE_TEST_SUITE_P(ListedOrNot, UnsupportedQueryTest,
                         ::testing::Values(OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_PROTOCOL_OPTIONS,
                                           OID_GEN_SUPPORTED_GUIDS, OID_802_3_MULTICAST_LIST, OID_PNP_CAPABILITIES,
                                           OID_PNP_SET_POWER, OID_PNP_ADD_WAKE_UP_PATTERN, OID_PNP_ENABLE_WAKE_UP,
                                           OID_GEN_BYTES_RCV, OID_GEN_BYTES_XMIT, kOidCustomArithmetic,
                                           0x00020220u, 0xFFA0C906u, 0u));

// ---- Every OID of the list gets an answer of its own --------------------------------------------

TEST_F(OidTest, EveryListedOidIsAnsweredOrRefusedCleanly) {
    // Taken from the same tables that drive the byte comparisons, so a new row there counts as
    // answered here without a second edit.
    std::set<NDIS_OID> answered;
    for (const Answer& a : Table()) answered.insert(a.oid);
    for (const Counter& c : Counters()) answered.insert(c.oid);
    // Answered, but without a row in either table. The statistics record is compared field by
    // field in its own tests; for the two custom OIDs this test checks the status and the guard
    // only.
    answered.insert({OID_GEN_STATISTICS, kOidCustomCounterNext, kOidCustomAddressWord});
    const std::set<NDIS_OID> refused = {OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_SUPPORTED_GUIDS,
                                        OID_802_3_MULTICAST_LIST,      OID_PNP_CAPABILITIES,
                                        OID_PNP_SET_POWER,             OID_PNP_ADD_WAKE_UP_PATTERN,
                                        OID_PNP_REMOVE_WAKE_UP_PATTERN, OID_PNP_ENABLE_WAKE_UP,
                                        kOidCustomArithmetic};
    // A fixed count, so that adding or removing an OID fails until this number is changed along
    // with the tables or the refused set.
    EXPECT_EQ(kOidTableCount, 69u);
    for (NDIS_OID oid : std::span(OidTable, kOidTableCount)) {
        // The sum must be exactly 1: 0 means a listed OID that nobody has classified, 2 means one
        // that is both answered and refused.
        EXPECT_TRUE(answered.count(oid) + refused.count(oid) == 1) << std::hex << oid;
        // Large enough that no answer is refused for its length; the OID list itself takes 69 * 4
        // = 276 bytes and the statistics record 152. The list would outgrow this buffer past 100
        // entries.
        Request r = Query(oid, 400);
        EXPECT_EQ(r.status, answered.count(oid) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
        EXPECT_TRUE(r.guardIntact);
    }
}

// ---- Lookahead, link and state the queries touch ---------------------------------------------

TEST_F(OidTest, MaximumLookaheadIsTheLargestNotTheCurrentOne) {
    Request r = Query(OID_GEN_MAXIMUM_LOOKAHEAD, 4);
    EXPECT_EQ(r.buffer, U32(1586));
    // The query has a side effect: it leaves the largest value as the current lookahead, which is
    // 0 on a fresh adapter.
    EXPECT_EQ(adapter->Lookahead, 1586u);

    ASSERT_EQ(Set(OID_GEN_CURRENT_LOOKAHEAD, U32(256)).status, NDIS_STATUS_SUCCESS);
    // The maximum is asked for before the current value on purpose. With 256 set, this query must
    // neither answer 256 nor put 1586 back, and the next line would show the second.
    EXPECT_EQ(Query(OID_GEN_MAXIMUM_LOOKAHEAD, 4).buffer, U32(1586));
    EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).buffer, U32(256));
}

TEST_F(OidTest, LinkSpeedInHundredsOfBitsPerSecond) {
    // The unit is 100 bits per second, so 10 Mbps gives 100000 and 1000 Mbps gives 10000000. The
    // answer follows the adapter's stored speed, which the loop writes directly.
    for (USHORT mbps : {10, 100, 1000}) {
        adapter->LinkSpeedMbps = mbps;
        EXPECT_EQ(Query(OID_GEN_LINK_SPEED, 4).buffer, U32(mbps * 10000u));
    }
}

TEST_F(OidTest, MediaConnectStatusFollowsTheLinkBitAndStoresIt) {
    // 0x13 and 0x11 differ only in bit 0x02, so that bit alone decides between connected and
    // disconnected.
    controller->controls().overridePhyStatus(0x13);
    EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, U32(NdisMediaStateConnected));
    // The answer and the stored state use different enumerations: connected is 0 in the answer but
    // 1 in the adapter, and disconnected is 1 against 2. Copying one into the other without
    // mapping would fail here.
    EXPECT_EQ(adapter->MediaConnectState, (ULONG)MediaConnectStateConnected);

    controller->controls().overridePhyStatus(0x11);
    EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, U32(NdisMediaStateDisconnected));
    EXPECT_EQ(adapter->MediaConnectState, (ULONG)MediaConnectStateDisconnected);
}

// The query is also a place where a link change is noticed. It compares with the stored state and
// indicates only a difference: unknown to connected gives one indication, a repeat none, and the
// loss of link a second.
TEST_F(OidTest, MediaConnectStatusPublishesAChangeOnce) {
    controller->controls().overridePhyStatus(0x13);
    EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, U32(NdisMediaStateConnected));
    auto states = binding().linkStates();
    // Stops here if nothing was published, since the next line reads element 0.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].MediaConnectState, MediaConnectStateConnected);

    EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, U32(NdisMediaStateConnected));
    EXPECT_EQ(binding().linkStates().size(), 1u);

    controller->controls().overridePhyStatus(0x00);
    EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, U32(NdisMediaStateDisconnected));
    // Read again, as the variable holds what had been published at the earlier call.
    states = binding().linkStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].MediaConnectState, MediaConnectStateDisconnected);
}

// The length is checked before the PHY is read. The link is up here, so a query that read the
// status first would store connected; the state still being unknown at the end shows that neither
// short query did.
TEST_F(OidTest, ShortLinkQueriesReadNothing) {
    controller->controls().overridePhyStatus(0x13);
    for (NDIS_OID oid : {OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_LINK_SPEED}) {
        Request r = Query(oid, 3);
        EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(r.bytesNeeded, 4u);
    }
    EXPECT_EQ(adapter->MediaConnectState, (ULONG)MediaConnectStateUnknown);
}

}  // namespace
