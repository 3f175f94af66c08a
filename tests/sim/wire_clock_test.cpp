// The wire on the clock (Timings::realistic()): a frame occupies the wire for
// its preamble, its bytes padded to the minimum, its FCS and the gap after
// it, at the link's speed, and the engine's descriptor work hides behind the
// wire instead of adding to it. The far end has a frame as it starts (the
// engine gives back only frames the far end has), and the next one follows
// only after its time on the wire. So a full ring leaves at exactly line rate
// and never faster: 1,488,095 minimum frames a second at 1000 Mb/s, 148,810
// at 100, half duplex at its speed too.
#include <cctype>
#include <cmath>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

struct WireCase {
    const char* name;
    Abilities cable;     // what the cable lets the link come up at
    LinkMode link;       // and what it does come up at
    std::size_t length;  // frame bytes handed over, without FCS
    std::uint64_t framesPerSecond;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

const WireCase kWireCases[] = {
    {"gigabit, minimum frames", Abilities::all(), {1000, true}, 60, 1'488'095},
    {"gigabit, short frames are padded", Abilities::all(), {1000, true}, 42, 1'488'095},
    {"gigabit, full frames", Abilities::all(), {1000, true}, 1514, 81'274},
    {"fast ethernet, minimum frames", Abilities::upTo(100), {100, true}, 60, 148'810},
    {"fast ethernet, full frames", Abilities::upTo(100), {100, true}, 1514, 8'127},
    {"fast ethernet half duplex", Abilities(Abilities::Half100), {100, false}, 60, 148'810},
    {"ten megabit", Abilities::upTo(10), {10, true}, 60, 14'881},
};

class WireClockTest : public SimTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireClockTest, AFullRingLeavesAtLineRate) {
    const WireCase& w = GetParam();
    ControllerConfig cfg = withMac();
    cfg.timings = Timings::realistic();
    Controller& c = addController(cfg);
    LinkPartner& partner = addPartner();
    Cable& cable = connect(c.port(), partner.port());
    cable.setCapabilities(w.cable);
    settleLink();
    ASSERT_EQ(cable.link(), w.link);
    startEngines(c);
    acknowledge(c);

    std::vector<std::uint64_t> arrivals;
    cable.setTap([&](const Port&, std::span<const std::uint8_t>) { arrivals.push_back(nowNs()); });
    constexpr std::size_t kFrames = 100;
    TxRing ring = makeTxRing(c, 128);
    for (std::size_t i = 0; i < kFrames; ++i)
        ring.post(makeFrame(kMacB, kMacA, w.length, std::uint8_t(i)));
    const std::uint64_t start = nowNs();
    poll(c);
    advanceUs(200'000);
    ASSERT_EQ(arrivals.size(), kFrames);

    const Timings t = Timings::realistic();
    const std::uint64_t perFrame = wireBytes(w.length) * t.wireNsPerByte * (1000 / w.link.speedMbps);
    EXPECT_EQ(arrivals.front() - start, t.descriptorFetchNs) << "the first frame starts once it is fetched";
    for (std::size_t i = 1; i < kFrames; ++i)
        ASSERT_EQ(arrivals[i] - arrivals[i - 1], perFrame) << "frame " << i << " follows the one before at once";
    EXPECT_EQ(std::llround(1e9 / double(perFrame)), std::int64_t(w.framesPerSecond));
    const double bitsPerSecond = double(w.length) * 8 * 1e9 / double(perFrame);
    EXPECT_LE(bitsPerSecond, double(w.link.speedMbps) * 1e6) << "never more than the link's speed";
    EXPECT_EQ(partner.takeCollected().size(), kFrames);
}

INSTANTIATE_TEST_SUITE_P(Speeds, WireClockTest, ::testing::ValuesIn(kWireCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

TEST_F(SimTest, TheDefaultWireIsUnclockedAndAFrameArrivesInsideThePoll) {
    Controller& c = addController(withMac());
    LinkPartner& partner = addPartner();
    connect(c.port(), partner.port());
    settleLink();
    startEngines(c);
    TxRing ring = makeTxRing(c, 8);
    ring.post(makeFrame(kMacB, kMacA, 60));
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
}

}  // namespace
}  // namespace simtest
