// The driver's own OIDs: counter set, read and stepped, the address word, the
// vendor name, and the arithmetic method.
#include <gtest/gtest.h>

#include "tests/driver/oid_fixture.h"

namespace {

using gbe8::test::Cat;
using gbe8::test::kFill;
using gbe8::test::kUntouched;
using gbe8::test::OidTest;
using gbe8::test::Request;
using gbe8::test::U32;
using Bytes = std::vector<std::uint8_t>;

// One set request and what it must leave behind; `kUntouched` as a count means the driver must not
// write it.
struct CounterSet {
    Bytes data;
    NDIS_STATUS status;
    UINT bytesRead;
    UINT bytesNeeded;
    ULONG counterAfter;
};

// GoogleTest finds this by the argument's namespace, so it must stay beside the type. The base is
// put back to decimal because `std::hex` sticks to the stream.
void PrintTo(const CounterSet& c, std::ostream* os) {
    *os << c.data.size() << " bytes, status 0x" << std::hex << c.status << std::dec;
}

class CounterSetTest : public OidTest, public ::testing::WithParamInterface<CounterSet> {};

TEST_P(CounterSetTest, LengthAndRange) {
    const CounterSet& c = GetParam();
    // A start value that no case sets, so a refused set shows as 42 still in place.
    adapter->PrivateCounter = 42;
    Request r = Set(kOidCustomCounter, c.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytesRead, c.bytesRead);
    EXPECT_EQ(r.bytesNeeded, c.bytesNeeded);
    EXPECT_EQ(adapter->PrivateCounter, c.counterAfter);
    EXPECT_EQ(r.buffer, c.data);
}

// Accepted values run from 1 to 0x00FFFFFF, with 0 and 0x01000000 tried just outside. A short
// buffer reports the 4 bytes needed, a bad value reports 0. With eight bytes only the first word
// counts: 5 is stored, 9 is ignored and 4 bytes are read.
INSTANTIATE_TEST_SUITE_P(
    Values, CounterSetTest,
    ::testing::Values(CounterSet{{}, NDIS_STATUS_BUFFER_TOO_SHORT, kUntouched, 4, 42},
                      CounterSet{{1, 0, 0}, NDIS_STATUS_BUFFER_TOO_SHORT, kUntouched, 4, 42},
                      CounterSet{U32(0), NDIS_STATUS_INVALID_DATA, kUntouched, 0, 42},
                      CounterSet{U32(0x01000000), NDIS_STATUS_INVALID_DATA, kUntouched, 0, 42},
                      CounterSet{U32(0x00FFFFFF), NDIS_STATUS_SUCCESS, 4, 0, 0x00FFFFFF},
                      CounterSet{U32(1), NDIS_STATUS_SUCCESS, 4, 0, 1},
                      CounterSet{Cat({U32(5), U32(9)}), NDIS_STATUS_SUCCESS, 4, 0, 5}));

TEST_F(OidTest, CounterNextStepsEvenOnAShortBuffer) {
    ASSERT_EQ(Set(kOidCustomCounter, U32(5)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Query(kOidCustomCounterNext, 4).buffer, U32(6));
    EXPECT_EQ(Query(kOidCustomCounterNext, 4).buffer, U32(7));
    // The failed query still steps the counter from 7 to 8 without handing the value out, which
    // the plain read below shows.
    Request r = Query(kOidCustomCounterNext, 2);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytesNeeded, 4u);
    EXPECT_EQ(r.buffer, Bytes(2, kFill));
    EXPECT_EQ(Query(kOidCustomCounter, 4).buffer, U32(8));

    // Written directly because a set refuses a value this large; the next step wraps to 0.
    adapter->PrivateCounter = 0xFFFFFFFF;
    EXPECT_EQ(Query(kOidCustomCounterNext, 4).buffer, U32(0));
}

TEST_F(OidTest, AddressWordIsFourThenTheFirstFourAddressBytes) {
    // One byte short of the answer, and no part of it may be written.
    Request shortOne = Query(kOidCustomAddressWord, 7);
    EXPECT_EQ(shortOne.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortOne.bytesNeeded, 8u);
    EXPECT_EQ(shortOne.bytesWritten, kUntouched);
    EXPECT_EQ(shortOne.buffer, Bytes(7, kFill));

    // An exact buffer and a larger one: with 12 bytes the last four must keep the fill.
    for (std::size_t length : {8, 12}) {
        Request r = Query(kOidCustomAddressWord, length);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytesWritten, 8u);
        EXPECT_EQ(r.bytesNeeded, kUntouched);
        Bytes want = Cat({U32(4), {0x00, 0x11, 0x22, 0x33}});
        want.resize(length, kFill);
        EXPECT_EQ(r.buffer, want);
        EXPECT_TRUE(r.guardIntact);
    }
}

TEST_F(OidTest, PrivateOidsOfTheWrongShapeAreNotSupported) {
    // The plain counter is left out because it accepts a set.
    for (NDIS_OID oid : {kOidCustomCounterNext, kOidCustomAddressWord, kOidCustomVendorName, kOidCustomArithmetic}) {
        Request set = Set(oid, U32(1));
        EXPECT_EQ(set.status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
        EXPECT_EQ(set.bytesNeeded, 0u);
        // The arithmetic OID does accept method requests, so its turn sends the plain counter
        // instead. The needed count must come back as 0, not as the marker.
        Request method = Method(oid == kOidCustomArithmetic ? kOidCustomCounter : oid, 1, U32(1), 4);
        EXPECT_EQ(method.status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
        EXPECT_EQ(method.bytesNeeded, 0u);
    }
}

// One method call. `outLength` is the output size stated in the request, which may be smaller than
// the buffer, as the input lies in the same bytes.
struct Arithmetic {
    const char* name;
    ULONG methodId;
    Bytes in;
    std::size_t outLength;
    NDIS_STATUS status;
    UINT bytesNeeded;
    Bytes bufferAfter;  // the whole information buffer
};

void PrintTo(const Arithmetic& c, std::ostream* os) {
    *os << c.name;
}

class ArithmeticTest : public OidTest, public ::testing::WithParamInterface<Arithmetic> {};

TEST_P(ArithmeticTest, Answers) {
    const Arithmetic& a = GetParam();
    Request r = Method(kOidCustomArithmetic, a.methodId, a.in, a.outLength);
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(r.bytesNeeded, a.bytesNeeded);
    EXPECT_EQ(r.buffer, a.bufferAfter);
    EXPECT_TRUE(r.guardIntact);
    // Success reads both operands, 8 bytes, and writes one word. A failure of any listed kind
    // leaves these two counts alone, and only the needed count may change.
    bool ok = a.status == NDIS_STATUS_SUCCESS;
    EXPECT_EQ(r.bytesWritten, ok ? 4u : kUntouched);
    EXPECT_EQ(r.bytesRead, ok ? 8u : kUntouched);
}

const Bytes k3And5 = Cat({U32(3), U32(5)});
const Bytes k5And3 = Cat({U32(5), U32(3)});

// The result replaces the first operand and leaves the second: 3 + 5 turns {3, 5} into {8, 5}.
// Addition wraps, so 0xFFFFFFFF + 2 gives 1, but 3 - 5 is refused with the buffer unchanged. That
// refusal shares its status with a short input and differs in the needed count, 4 against 0. In
// the short output cases the buffer is still 8 bytes long, so the stated length alone causes the
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArithmeticTest,
    ::testing::Values(
        Arithmetic{"Add", 1, k3And5, 4, NDIS_STATUS_SUCCESS, kUntouched, Cat({U32(8), U32(5)})},
        Arithmetic{"AddWraps", 1, Cat({U32(0xFFFFFFFF), U32(2)}), 4, NDIS_STATUS_SUCCESS, kUntouched,
                   Cat({U32(1), U32(2)})},
        Arithmetic{"Subtract", 2, k5And3, 4, NDIS_STATUS_SUCCESS, kUntouched, Cat({U32(2), U32(3)})},
        Arithmetic{"SubtractEqual", 2, k3And5.size() ? Cat({U32(5), U32(5)}) : Bytes{}, 4, NDIS_STATUS_SUCCESS,
                   kUntouched, Cat({U32(0), U32(5)})},
        Arithmetic{"SubtractBelowZero", 2, k3And5, 4, NDIS_STATUS_INVALID_DATA, 4, k3And5},
        Arithmetic{"ShortInput", 1, U32(3), 4, NDIS_STATUS_INVALID_DATA, 0, U32(3)},
        Arithmetic{"ShortInputSubtract", 2, Bytes{1, 2, 3, 4, 5, 6, 7}, 4, NDIS_STATUS_INVALID_DATA, 0,
                   Bytes{1, 2, 3, 4, 5, 6, 7}},
        Arithmetic{"ShortOutput", 1, k3And5, 3, NDIS_STATUS_BUFFER_TOO_SHORT, 4, k3And5},
        Arithmetic{"ShortOutputSubtract", 2, k5And3, 0, NDIS_STATUS_BUFFER_TOO_SHORT, 4, k5And3},
        Arithmetic{"UnknownMethod", 3, k3And5, 4, NDIS_STATUS_NOT_SUPPORTED, 0, k3And5},
        Arithmetic{"MethodZero", 0, k3And5, 4, NDIS_STATUS_NOT_SUPPORTED, 0, k3And5}),
    [](const auto& info) { return std::string(info.param.name); });

// Two bytes short of the 18 needed: the name is not cut to fit, and the buffer keeps its fill.
TEST_F(OidTest, VendorNameNeedsEighteenBytes) {
    Request r = Query(kOidCustomVendorName, 16);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytesNeeded, 18u);
    EXPECT_EQ(r.buffer, Bytes(16, kFill));
}

}  // namespace
