// The tally dump: 64 bytes by DMA to the programmed address, the command bit
// clearing when they are written, and dumps that never complete.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// One controller with a dump delay of 40 µs, and a target area longer than the 64 bytes a dump
// writes, so that bytes beyond the dump can be checked too.
class TallyTest : public SimTest {
protected:
    TallyTest() {
        ControllerConfig cfg;
        cfg.timings.tallyDumpNs = 40'000;
        c = &addController(cfg);
        // The low address register also carries the command, and 64-byte alignment keeps the low
        // six address bits zero.
        area = dma().allocate(136, 64);
    }
    // The driver's order: high word first, the command travels in the low word.
    void dump(emu::PhysAddr pa) {
        out32(*c, reg::kTallyAddrHigh, std::uint32_t(pa >> 32));
        out32(*c, reg::kTallyAddrLow, std::uint32_t(pa) | reg::kTallyDumpCommand);
    }
    bool busy() { return (in8(*c, reg::kTallyAddrLow) & reg::kTallyDumpCommand) != 0; }
    template <typename T>
    T field(std::size_t offset) {
        // Assembles the value from little-endian bytes, whatever the byte order of the test
        // machine. Each byte is widened to T before the shift, since the last byte of a 64-bit
        // field moves by 56 bits.
        const auto b = dma().bytes(area + offset, sizeof(T));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            v |= T(T(b[i]) << (8 * i));
        return v;
    }
    Controller* c;
    emu::PhysAddr area;
};

TEST_F(TallyTest, DumpIsWrittenAfterTheDelayAndClearsTheCommandBit) {
    TallyCounters t;
    // Eight different bytes here expose a wrong byte order, and the different values in the other
    // counters expose swapped fields.
    t.txOk = 0x1122334455667788ull;
    t.rxOk = 7;
    t.rxMissed = 0xFFFF;
    t.alignErrors = 3;
    t.txOneCollision = 4;
    t.txMultiCollision = 5;
    t.txAborted = 6;
    t.txUnderrun = 0xFFFE;
    c->controls().setTallyCounters(t);
    // The pattern covers all 136 bytes, so a write that comes too early or runs past byte 63
    // shows.
    dma().fill(area, Frame(136, 0xEE));

    dump(area);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(c->tallyDumpPending());
    // 39,000 ns is just short of the 40,000 ns delay; the single microsecond added later reaches
    // it exactly.
    advanceUs(39);
    EXPECT_TRUE(busy());
    EXPECT_EQ(field<std::uint8_t>(0), 0xEE) << "nothing written before the dump completes";
    advanceUs(1);
    EXPECT_FALSE(busy());
    // The whole register reads back as the plain address: only the command bit has gone.
    EXPECT_EQ(in32(*c, reg::kTallyAddrLow), std::uint32_t(area));

    EXPECT_EQ(field<std::uint64_t>(0x00), t.txOk);
    EXPECT_EQ(field<std::uint64_t>(0x08), 7u);
    EXPECT_EQ(field<std::uint16_t>(0x1C), 0xFFFF);
    EXPECT_EQ(field<std::uint16_t>(0x1E), 3);
    EXPECT_EQ(field<std::uint32_t>(0x20), 4u);
    EXPECT_EQ(field<std::uint32_t>(0x24), 5u);
    EXPECT_EQ(field<std::uint16_t>(0x3C), 6);
    EXPECT_EQ(field<std::uint16_t>(0x3E), 0xFFFE);
    EXPECT_EQ(field<std::uint8_t>(64), 0xEE) << "exactly 64 bytes";
}

TEST_F(TallyTest, SettingTheAddressAloneStartsNoDump) {
    out32(*c, reg::kTallyAddrLow, std::uint32_t(area));
    out32(*c, reg::kTallyAddrHigh, std::uint32_t(area >> 32));
    // This is 25 times the dump delay, so a dump started by mistake would have finished.
    advanceUs(1000);
    EXPECT_FALSE(c->tallyDumpPending());
    EXPECT_EQ(field<std::uint64_t>(0), 0u);
}

TEST_F(TallyTest, DumpThatNeverCompletes) {
    c->controls().setTallyDumpNeverCompletes(true);
    dump(area);
    int reads = 0;
    // The count is tested before busy(), so 100,000 polls are made and the next increment ends the
    // loop at 100,001. An earlier completion would leave a smaller count.
    while (++reads <= 100'000 && busy())
        advanceUs(20);
    EXPECT_EQ(reads, 100'001);

    // A new command after the fault is gone completes.
    c->controls().setTallyDumpNeverCompletes(false);
    dump(area);
    advanceUs(40);
    EXPECT_FALSE(busy());
}

TEST_F(TallyTest, DumpToMemoryThatIsNotMappedStaysPending) {
    // Allocating and releasing yields an address that is known to have no mapping behind it.
    const emu::PhysAddr gone = dma().allocate(64, 64);
    dma().release(gone);
    dump(gone);
    advanceUs(1000);
    EXPECT_TRUE(busy());
    // One fault after 1000 µs shows that the refused write is not retried.
    EXPECT_EQ(c->stats().dmaFaults, 1u);
    // Takes the recorded violation, which TearDown would otherwise report as a failure.
    expectRefusedDma(*c, {{RefusedDma::Kind::Write, 64, gone}});
}

TEST_F(TallyTest, ZeroDelayCompletesBeforeTheFirstPoll) {
    Timings t;
    t.tallyDumpNs = 0;
    c->controls().setTimings(t);
    dump(area);
    // The clock has not been advanced since the command was written.
    EXPECT_FALSE(busy());
}

TEST_F(TallyTest, EnginesCountIntoTheDump) {
    LinkPartner& partner = addPartner();
    connect(c->port(), partner.port());
    TxRing tx = makeTxRing(*c, 8);
    // Four descriptors hold the unicast, broadcast, multicast and errored frames, which leaves
    // none for the fifth.
    RxRing rx = makeRxRing(*c, 4);
    startEngines(*c);
    out32(*c, reg::kMar0, 0xFFFFFFFF);
    out32(*c, reg::kMar4, 0xFFFFFFFF);
    settleLink();

    tx.post(makeFrame(kBroadcast, kMacA, 60));
    tx.post(makeFrame(kMacB, kMacA, 100));
    poll(*c);
    const MacAddress multicast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    partner.inject(makeFrame(c->config().mac, kMacB, 64));
    partner.inject(makeFrame(kBroadcast, kMacB, 64));
    partner.inject(makeFrame(multicast, kMacB, 64));
    // Affects only the next frame, which then counts as an error and not as a good broadcast. That
    // leaves 3 good frames, one of each address type.
    c->controls().markNextRxErrors(1);
    partner.inject(makeFrame(kBroadcast, kMacB, 64));
    partner.inject(makeFrame(kBroadcast, kMacB, 64));  // the ring is full now

    dump(area);
    advanceUs(40);
    EXPECT_EQ(field<std::uint64_t>(0x00), 2u) << "tx ok";
    EXPECT_EQ(field<std::uint64_t>(0x08), 3u) << "rx ok";
    EXPECT_EQ(field<std::uint32_t>(0x18), 1u) << "rx errors";
    EXPECT_EQ(field<std::uint16_t>(0x1C), 1u) << "missed";
    EXPECT_EQ(field<std::uint64_t>(0x28), 1u) << "rx ok physical";
    EXPECT_EQ(field<std::uint64_t>(0x30), 1u) << "rx ok broadcast";
    EXPECT_EQ(field<std::uint32_t>(0x38), 1u) << "rx ok multicast";
    EXPECT_EQ(c->tallyCounters().txOk, 2u);
}

TEST_F(TallyTest, SixteenBitCountersWrap) {
    TallyCounters t;
    t.rxMissed = 0xFFFF;
    c->controls().setTallyCounters(t);
    LinkPartner& partner = addPartner();
    connect(c->port(), partner.port());
    RxRing rx = makeRxRing(*c, 1);
    // With its only descriptor disarmed, the ring has no place for the frame, so it is counted as
    // missed: 0xFFFF + 1 wraps to 0 in 16 bits.
    rx.disarm(0);
    startEngines(*c);
    settleLink();
    partner.inject(makeFrame(kBroadcast, kMacB, 64));
    EXPECT_EQ(c->tallyCounters().rxMissed, 0);
}

}  // namespace
}  // namespace simtest
