// Send and send/receive variations on a cabled pair: lists per call,
// NET_BUFFERs per list, MDLs per NET_BUFFER (one to twenty, among them
// one-byte and empty ones), data offsets, frame sizes from the bare header
// to the largest, unmapped buffers and buffers across page boundaries. Each
// frame arrives byte for byte, and the statistics requests of both ends
// agree with what went over the cable.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "tests/reliability/figures.h"
#include "tests/support/adapter_pair.h"

namespace {

using gbe8::test::AdapterPairTest;
using gbe8::test::Figures;
using Bytes = std::vector<std::uint8_t>;

Figures figures("send variations");

enum class Split {
    Whole,      // one MDL
    Even,       // `mdls` MDLs of nearly equal size
    OneByte,    // one-byte MDLs first, the rest in the last
    WithEmpty,  // even MDLs with an empty one after each
};

// The shapes below fill these fields by position, so a new field belongs at the end, with a
// default.
struct Variation {
    const char* name;
    std::size_t listsPerCall;
    std::size_t buffersPerList;
    std::size_t mdls;
    Split split;
    std::size_t length;  // 0: every size from 14 to 1514 in turn, by a stride
    std::size_t leadingBytes = 0;
    bool mapped = true;
    std::uint32_t pageOffset = 0;
    bool bothWays = false;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes.
void PrintTo(const Variation& c, std::ostream* os) {
    *os << c.name;
}

// Returns the offsets at which the frame is cut; k offsets make k + 1 MDLs, and none leaves it
// whole.
std::vector<std::size_t> SplitsFor(const Variation& v, std::size_t length) {
    std::vector<std::size_t> splits;
    // No more pieces than bytes: 14 bytes asked into 20 MDLs become 14 of one byte, and no cut
    // falls past the end.
    std::size_t mdls = std::min(v.mdls, length);
    switch (v.split) {
    case Split::Whole:
        break;
    case Split::Even:
        // Multiplying before dividing spreads the remainder, so sizes differ by at most one: 14
        // bytes in 4 are cut at 3, 7 and 10.
        for (std::size_t i = 1; i < mdls; i++) splits.push_back(length * i / mdls);
        break;
    case Split::OneByte:
        for (std::size_t i = 1; i < mdls; i++) splits.push_back(i);
        break;
    case Split::WithEmpty:
        for (std::size_t i = 1; i < mdls; i++) {
            // The same offset twice makes an empty MDL between the cuts. The last piece has none
            // after it: 8 MDLs give 14 offsets, so 15 pieces, 7 of them empty.
            splits.push_back(length * i / mdls);
            splits.push_back(length * i / mdls);
        }
        break;
    }
    return splits;
}

// Ethernet's shortest frame is 60 bytes without its checksum. The padding is expected to be zeros,
// so stray bytes in it fail the comparison.
Bytes OnWire(Bytes frame) {
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
}

class SendVariationTest : public AdapterPairTest, public ::testing::WithParamInterface<Variation> {
protected:
    static void TearDownTestSuite() { figures.print(); }

    static constexpr std::size_t kFrames = 120;

    std::size_t LengthOf(const Variation& v, std::size_t n) const {
        // The stride shares no factor with 1501, so no length repeats within kFrames: 14, 111, 208
        // and so on, wrapping at n = 16 to 65.
        return v.length != 0 ? v.length : 14 + (n * 97) % (1514 - 14 + 1);
    }

    // Sends kFrames frames from `from`, shaped as the variation says; what
    // the cable should carry.
    std::vector<Bytes> SendFrom(int from, const Variation& v) {
        std::vector<Bytes> sent;
        std::size_t n = 0;
        while (n < kFrames) {
            std::vector<emu::NblLayout> lists;
            // Both loops also test n, so exactly kFrames are sent even if the last call is short.
            // With 3 lists of 3, thirteen calls carry 117 frames and the last carries one list.
            for (std::size_t l = 0; l < v.listsPerCall && n < kFrames; l++) {
                emu::NblLayout list;
                for (std::size_t b = 0; b < v.buffersPerList && n < kFrames; b++, n++) {
                    Bytes frame = FrameFrom(from, std::uint32_t(from << 16 | n), LengthOf(v, n));
                    // Must come before the frame is moved into sent, which leaves it empty.
                    emu::FrameLayout layout{frame, SplitsFor(v, frame.size()), v.leadingBytes, v.mapped};
                    list.frames.push_back(std::move(layout));
                    sent.push_back(std::move(frame));
                }
                lists.push_back(std::move(list));
            }
            binding(from).send(std::move(lists));
            Run(1);
        }
        Run(10);
        return sent;
    }
};

TEST_P(SendVariationTest, EveryFrameArrivesByteForByteAndTheCountersAgree) {
    const Variation& v = GetParam();
    BringUp();
    // Has to precede the first send to shape every buffer.
    for (int i = 0; i < 2; i++) binding(i).setSendBufferPageOffset(v.pageOffset);

    std::vector<Bytes> sent[2];
    // SendFrom drains before it returns, so the second end starts once the first has finished.
    for (int from = 0; from < (v.bothWays ? 2 : 1); from++) sent[from] = SendFrom(from, v);

    for (int from = 0; from < (v.bothWays ? 2 : 1); from++) {
        int to = 1 - from;
        std::vector<Bytes> expected;
        for (const Bytes& f : sent[from]) expected.push_back(OnWire(f));
        // Rounds up, to count a last list that is only partly filled.
        std::size_t lists = (kFrames + v.buffersPerList - 1) / v.buffersPerList;
        EXPECT_EQ(CompletedWithSuccess(from), lists);
        EXPECT_EQ(binding(from).sendsOutstanding(), 0u);
        std::vector<Bytes> arrived = Arrived(to);
        // Fatal, because the loop below indexes both vectors by the same i.
        ASSERT_EQ(arrived.size(), expected.size());
        for (std::size_t i = 0; i < arrived.size(); i++) ASSERT_EQ(arrived[i], expected[i]) << "frame " << i;

        auto sum = [](const std::vector<Bytes>& fs) {
            return std::accumulate(fs.begin(), fs.end(), std::uint64_t{0},
                                   [](std::uint64_t s, const Bytes& f) { return s + f.size(); });
        };
        // These are totals, not differences, so they hold only if bringing the pair up counted no
        // frames.
        EXPECT_EQ(Counter(from, OID_GEN_XMIT_OK), kFrames);
        EXPECT_EQ(Counter(from, OID_GEN_DIRECTED_FRAMES_XMIT), kFrames);
        EXPECT_EQ(Counter(from, OID_GEN_DIRECTED_BYTES_XMIT), sum(sent[from]));
        EXPECT_EQ(Counter(from, OID_GEN_XMIT_ERROR), 0u);
        EXPECT_EQ(Counter(to, OID_GEN_RCV_OK), kFrames);
        EXPECT_EQ(Counter(to, OID_GEN_DIRECTED_FRAMES_RCV), kFrames);
        // The receiver counts padded bytes, the sender unpadded ones: 120 bare headers are 1680
        // bytes sent and 7200 received.
        EXPECT_EQ(Counter(to, OID_GEN_DIRECTED_BYTES_RCV), sum(arrived));
        EXPECT_EQ(Counter(to, OID_GEN_RCV_ERROR), 0u);
        figures.add("frames arrived byte for byte", arrived.size());
        figures.add("lists completed", lists);
    }
    figures.add("variations");
}

// A page offset of 4090 leaves 6 bytes before a 4096-byte page ends.
INSTANTIATE_TEST_SUITE_P(
    Shapes, SendVariationTest,
    ::testing::Values(
        Variation{"OneListPerCall", 1, 1, 1, Split::Whole, 0},
        Variation{"FortyListsPerCall", 40, 1, 1, Split::Whole, 0},
        Variation{"FourBuffersPerList", 5, 4, 1, Split::Whole, 0},
        Variation{"TwoMdls", 4, 2, 2, Split::Even, 0},
        Variation{"TwentyMdls", 4, 1, 20, Split::Even, 0},
        Variation{"OneByteMdls", 4, 1, 20, Split::OneByte, 0},
        Variation{"EmptyMdls", 4, 2, 8, Split::WithEmpty, 0},
        Variation{"HeaderOnly", 8, 1, 1, Split::Whole, 14},
        Variation{"HeaderInOneByteMdls", 8, 1, 14, Split::OneByte, 14},
        Variation{"Largest", 8, 1, 3, Split::Even, 1514},
        Variation{"DataOffset", 4, 2, 3, Split::Even, 0, 37},
        Variation{"Unmapped", 4, 2, 5, Split::Even, 0, 0, false},
        Variation{"AcrossPages", 4, 2, 4, Split::Even, 0, 0, true, 4090},
        Variation{"UnmappedAcrossPagesWithOffset", 4, 1, 6, Split::WithEmpty, 0, 100, false, 4000},
        Variation{"BothWaysTwentyMdls", 10, 2, 20, Split::Even, 0, 0, true, 0, true},
        Variation{"BothWaysMixed", 3, 3, 7, Split::OneByte, 0, 5, false, 4093, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
