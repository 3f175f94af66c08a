// Off the clock an engine takes a frame's steps in one stretch, testing once
// per walk or batch what cannot change meanwhile; a traced controller takes
// every step on its own (each is recorded). Both must leave the outside
// with the same result: the same frames on the wire and in the ring, the
// same descriptors given back, the same causes, counters and cursors. Two
// pairs of controllers, one traced and one not, get the same traffic.
#include <string>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// One descriptor chain handed to the sender: a frame cut at `pieces` (whole
// when empty), or a single bare descriptor of the given flags and length
// with no buffer behind it.
struct Post {
    std::size_t length;
    std::vector<std::size_t> pieces;
    MacAddress to;
    std::uint32_t bareFlags;  // 0: a frame
};

Post frame(std::size_t length, std::vector<std::size_t> pieces = {}, MacAddress to = kMacB) {
    return {length, std::move(pieces), to, 0};
}
Post to(MacAddress destination, std::size_t length = 60) {
    return frame(length, {}, destination);
}
Post bare(std::uint32_t flags, std::size_t length = 60) {
    return {length, {}, kMacB, flags};
}

struct TrafficCase {
    const char* name;
    std::vector<std::vector<Post>> polls;  // what is posted before each poll
    std::size_t rxEntries = 16;
    std::uint32_t rxBufferSize = 0x640;
};

void PrintTo(const TrafficCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr std::uint32_t kOwnFirstLast = desc::kOwn | desc::kFirst | desc::kLast;

const TrafficCase kCases[] = {
    {"SingleDescriptorFrames", {{frame(60), frame(1514), frame(200), frame(61)}}},
    // In buffers that longer frames went out in before.
    {"ShortFramesArePadded", {{frame(200), frame(300), frame(100)}, {frame(14), frame(59), frame(60)}}},
    {"ChainsAmongSingleDescriptors",
     {{frame(60), frame(300, {100, 200}), frame(60), frame(1514, {14, 1000, 500}), frame(90)}}},
    {"EmptyAndOversizeFramesAreMalformed", {{frame(60), bare(kOwnFirstLast, 0), frame(9300), frame(60)}}},
    {"ChainsWithoutFirstOrLastSegment",
     {{frame(60), bare(desc::kOwn | desc::kLast), bare(desc::kOwn | desc::kFirst, 0), frame(60)}}},
    {"RingWrapsOverPolls",
     {{frame(60), frame(70), frame(80), frame(90), frame(100), frame(110)},
      {frame(120), frame(130), frame(140), frame(150), frame(160)},
      {frame(170)}}},
    {"DescriptorOwnedByTheDriverEndsTheWalk", {{frame(60), frame(70), bare(desc::kFirst | desc::kLast)}, {frame(80)}}},
    {"FilteredAndBroadcastFrames", {{to(kMacA), to(kBroadcast), frame(60), to(kMacA)}}},
    {"FramesBeyondTheSizeLimit", {{frame(1600), frame(60), frame(1700)}}},
    {"FramesBeyondTheReceiveBuffer", {{frame(100), frame(300), frame(200)}}, 16, 256},
    {"ReceiveRingRunsOut", {{frame(60), frame(61), frame(62), frame(63), frame(64), frame(65)}}, 4},
};

class TracedStepsTest : public SimTest, public ::testing::WithParamInterface<TrafficCase> {
protected:
    struct Pair {
        Controller& sender;
        Controller& receiver;
    };
    static ControllerConfig configFor(const MacAddress& mac, std::uint64_t autonegNs) {
        ControllerConfig cfg = withMac(mac);
        cfg.timings.autonegNs = autonegNs;
        return cfg;
    }
    TracedStepsTest()
        : traced{addController(configFor(kMacA, 1'000'000)), addController(configFor(kMacB, 3'000'000))},
          plain{addController(configFor(kMacA, 1'000'000)), addController(configFor(kMacB, 3'000'000))} {
        traced.sender.setTracing(true);
        traced.receiver.setTracing(true);
        for (Pair* p : {&traced, &plain}) {
            connect(p->sender.port(), p->receiver.port());
            startEngines(p->sender);
            startEngines(p->receiver);
        }
        settleLink();
    }

    // What the outside sees of one end after the traffic: its ring's
    // descriptors (transmit ring at the sender, receive ring at the
    // receiver), its counters, its pending causes and the ring's cursor.
    struct End {
        std::vector<std::uint32_t> opts1;
        ControllerStats stats;
        TallyCounters tally;
        std::uint16_t causes;
        std::uint32_t cursor;
    };
    struct Seen {
        End sender, receiver;
        std::vector<Frame> received;
        std::uint32_t rxMissed;
    };
    End endOf(Controller& c, std::vector<std::uint32_t> opts1, std::uint32_t cursor) {
        return {std::move(opts1), c.stats(), c.tallyCounters(), in16(c, reg::kIntrStatus), cursor};
    }

    Seen run(Pair& p, const TrafficCase& k) {
        TxRing tx = makeTxRing(p.sender, 8);
        RxRing rx = makeRxRing(p.receiver, k.rxEntries, k.rxBufferSize);
        std::uint8_t seed = 0;
        for (const std::vector<Post>& posts : k.polls) {
            for (const Post& post : posts) {
                if (post.bareFlags != 0)
                    tx.postBare(post.bareFlags, std::uint32_t(post.length));
                else
                    tx.post(makeFrame(post.to, kMacA, post.length, ++seed), post.pieces);
            }
            poll(p.sender);
        }
        std::vector<std::uint32_t> txOpts1, rxOpts1;
        for (std::size_t i = 0; i < tx.entries(); ++i)
            txOpts1.push_back(tx.opts1(i));
        std::vector<Frame> received;
        for (std::size_t i = 0; i < rx.entries(); ++i) {
            rxOpts1.push_back(rx.opts1(i));
            if (!rx.owned(i))
                received.push_back(rx.frame(i));
        }
        return {endOf(p.sender, std::move(txOpts1), p.sender.txCursor()),
                endOf(p.receiver, std::move(rxOpts1), p.receiver.rxCursor()), std::move(received),
                in32(p.receiver, reg::kRxMissed)};
    }

    static void expectSame(const End& stretched, const End& stepped, const char* which) {
        EXPECT_EQ(stretched.opts1, stepped.opts1) << which;
        EXPECT_EQ(stretched.stats, stepped.stats) << which;
        EXPECT_EQ(stretched.tally, stepped.tally) << which;
        EXPECT_EQ(stretched.causes, stepped.causes) << which;
        EXPECT_EQ(stretched.cursor, stepped.cursor) << which;
    }

    Pair traced;
    Pair plain;
};

TEST_P(TracedStepsTest, AFrameTakenInOneStretchEndsAsItsTracedStepsDo) {
    const TrafficCase& k = GetParam();
    const Seen stepped = run(traced, k);
    const Seen stretched = run(plain, k);
    expectSame(stretched.sender, stepped.sender, "sender");
    expectSame(stretched.receiver, stepped.receiver, "receiver");
    EXPECT_EQ(stretched.received, stepped.received);
    EXPECT_EQ(stretched.rxMissed, stepped.rxMissed);
    EXPECT_GT(stepped.sender.stats.txFramesDone, 0u) << "the case sends something";
}

INSTANTIATE_TEST_SUITE_P(Traffic, TracedStepsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
