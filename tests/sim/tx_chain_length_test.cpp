// The longest chain a frame may span: up to 64 descriptors gather one
// frame; a chain that has not ended by its 64th descriptor is closed there
// with a transmit error, and its remaining descriptors start what follows.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

struct ChainCase {
    const char* name;
    std::size_t segments;  // descriptors of one frame, 10 bytes each
    std::size_t framesOnWire;
    std::uint64_t txErrors;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class TxChainLengthTest : public SimTest, public ::testing::WithParamInterface<ChainCase> {
protected:
    TxChainLengthTest() : c(addController()), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
        out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    }
    Controller& c;
    LinkPartner& partner;
};

TEST_P(TxChainLengthTest, GathersAtMost64Descriptors) {
    const ChainCase& k = GetParam();
    TxRing ring = makeTxRing(c, 128);
    const Frame f = makeFrame(kMacB, kMacA, 10 * k.segments);
    ring.post(f, std::vector<std::size_t>(k.segments, 10));
    poll(c);
    const std::vector<Frame> sent = partner.takeCollected();
    ASSERT_EQ(sent.size(), k.framesOnWire);
    if (k.framesOnWire > 0) {
        EXPECT_EQ(sent[0], f);
    }
    EXPECT_EQ(c.stats().txMalformed, k.txErrors);
    EXPECT_EQ(c.txCursor(), k.segments) << "every descriptor of the chain was given back";
    for (std::size_t i = 0; i < k.segments; ++i)
        EXPECT_FALSE(ring.opts1(i) & desc::kOwn) << "descriptor " << i;
}

INSTANTIATE_TEST_SUITE_P(Chains, TxChainLengthTest,
                         ::testing::Values(ChainCase{"SixtyFourDescriptorsAreOneFrame", 64, 1, 0},
                                           // The 65th has no first-segment bit: a malformed chain of its own.
                                           ChainCase{"TheSixtyFifthEndsItMalformed", 65, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
