// Frames that arrive with errors by the test's choice: each is completed
// into the ring with the error-summary bit and its own status bit, raises
// receive error and counts into the tally.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// One kind of injected error and what it must leave behind. statusBits leaves out the summary bit,
// which the test adds for every case, so SummaryAlone has 0 here.
struct ErrorCase {
    const char* name;
    RxErrors errors;
    std::uint32_t statusBits;
    std::uint16_t alignmentErrors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class RxErrorsTest : public SimTest, public ::testing::WithParamInterface<ErrorCase> {
protected:
    // Members initialise in declaration order, so c must stay declared before ring, which programs
    // its address into that controller. The engines start only after that, and the acknowledge
    // clears causes left from the start.
    RxErrorsTest() : c(addController(withMac())), ring(makeRxRing(c, 4)) {
        startEngines(c);
        acknowledge(c);
    }
    Controller& c;
    RxRing ring;
};

TEST_P(RxErrorsTest, CompletesWithTheErrorBitsAndCountsInTheTally) {
    const ErrorCase& k = GetParam();
    const Frame f = makeFrame(kMacA, kMacB, 100);
    c.controls().inject(f, k.errors);
    // Comparing the whole word also proves that OWN has been cleared and that no other error bit
    // is set.
    EXPECT_EQ(ring.opts1(0), desc::kFirst | desc::kLast | desc::kRxErrorSummary | k.statusBits | 100u);
    EXPECT_EQ(ring.frame(0), f) << "the data is written all the same";
    // Equality matters here: a frame with errors must not raise receive OK as well.
    EXPECT_EQ(acknowledge(c), reg::kIntRxError);
    EXPECT_EQ(c.tallyCounters().rxErrors, 1u);
    EXPECT_EQ(c.tallyCounters().alignErrors, k.alignmentErrors);
    EXPECT_EQ(c.tallyCounters().rxOk, 0u);

    c.controls().inject(f);  // the errors were for that frame only
    EXPECT_EQ(ring.opts1(1), desc::kFirst | desc::kLast | 100u);
    EXPECT_EQ(acknowledge(c), reg::kIntRxOk);
}

INSTANTIATE_TEST_SUITE_P(
    Rx, RxErrorsTest,
    ::testing::Values(ErrorCase{"Crc", {.crc = true}, desc::kRxCrc, 0},
                      ErrorCase{"Runt", {.runt = true}, desc::kRxRunt, 0},
                      ErrorCase{"Alignment", {.alignment = true}, desc::kRxAlignment, 1},
                      ErrorCase{"TooLong", {.tooLong = true}, desc::kRxTooLong, 0},
                      ErrorCase{"SummaryAlone", {.summary = true}, 0, 0},
                      ErrorCase{"CrcAndAlignment", {.crc = true, .alignment = true},
                                desc::kRxCrc | desc::kRxAlignment, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ErrorCountsReachTheDumpImage) {
    Controller& c = addController(withMac());
    RxRing ring = makeRxRing(c, 4);
    startEngines(c);
    c.controls().inject(makeFrame(kMacA, kMacB, 64), {.alignment = true});
    c.controls().inject(makeFrame(kMacA, kMacB, 64), {.crc = true});
    // Alignment to 64 leaves the low address bits zero, so the command bit can share the low
    // register with the address.
    const emu::PhysAddr dump = dma().allocate(64, 64);
    // The high half goes first because the write to the low half carries the command that starts
    // the dump.
    out32(c, reg::kTallyAddrHigh, std::uint32_t(dump >> 32));
    out32(c, reg::kTallyAddrLow, std::uint32_t(dump) | reg::kTallyDumpCommand);
    advanceUs(100);
    const std::vector<std::uint8_t> image = dma().bytes(dump, 64);
    // The alignment frame and the CRC frame both count as receive errors, giving 2, but just one
    // of them counts as an alignment error.
    EXPECT_EQ(image[0x18], 2) << "receive errors";
    EXPECT_EQ(image[0x1E], 1) << "alignment errors";
}

}  // namespace
}  // namespace simtest
