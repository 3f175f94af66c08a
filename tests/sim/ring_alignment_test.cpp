// Ring base registers: the low eight address bits are not decoded, so a
// driver must place its rings on a 256-byte boundary.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class RingAlignmentTest : public SimTest {
protected:
    RingAlignmentTest() : c(addController()), partner(addPartner()) {
        connect(c.port(), partner.port());
        settleLink();
        out8(c, reg::kChipCommand, reg::kCmdTxEnable);
    }
    // One descriptor at `offset` into a 512-byte block, with EOR, describing
    // a 64-byte frame.
    emu::PhysAddr layOut(emu::PhysAddr block, std::uint32_t offset) {
        const emu::PhysAddr buffer = dma().allocate(64, 8);
        dma().fill(buffer, makeFrame(kMacB, kMacA, 64));
        const emu::PhysAddr d = block + offset;
        dma().write32(d + 8, std::uint32_t(buffer));
        dma().write32(d + 12, std::uint32_t(buffer >> 32));
        dma().write32(d, desc::kOwn | desc::kEor | desc::kFirst | desc::kLast | 64);
        return d;
    }
    void program(emu::PhysAddr base) {
        out32(c, reg::kTxRingAddrLow, std::uint32_t(base));
        out32(c, reg::kTxRingAddrHigh, std::uint32_t(base >> 32));
    }
    Controller& c;
    LinkPartner& partner;
};

TEST_F(RingAlignmentTest, AnUnroundedBaseIsReadFromTheBoundaryBelowIt) {
    const emu::PhysAddr block = dma().allocate(512, 256);
    const emu::PhysAddr ring = layOut(block, 0x40);
    program(ring);  // wrong: not rounded up to 256
    EXPECT_EQ(in32(c, reg::kTxRingAddrLow), std::uint32_t(ring)) << "the register reads back as written";
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 0u) << "the engine found the zeros at the boundary";
    EXPECT_TRUE(dma().read32(ring) & desc::kOwn);
}

TEST_F(RingAlignmentTest, ARoundedBaseIsUsedAsItIs) {
    const emu::PhysAddr block = dma().allocate(512, 256);
    program(layOut(block, 0x100));
    poll(c);
    EXPECT_EQ(partner.collectedCount(), 1u);
}

TEST_F(RingAlignmentTest, TheReceiveRingIgnoresTheSameBits) {
    RxRing ring = makeRxRing(c, 2);
    out32(c, reg::kRxRingAddrLow, std::uint32_t(ring.base() + 0x10));
    startEngines(c, 0x0F);
    c.controls().inject(makeFrame(kMacB, kMacA, 64));
    EXPECT_FALSE(ring.owned(0)) << "descriptor 0 of the ring, not the one 16 bytes in";
    EXPECT_TRUE(ring.owned(1));
}

// A driver may write a base in pieces, and move a ring between walks: the
// engine reads the descriptor at the base the registers hold now, whatever
// width the writes had.
TEST_F(RingAlignmentTest, TheBaseAsLastWrittenInAnyWidthIsTheOneRead) {
    for (const unsigned width : {1u, 2u, 4u}) {
        SCOPED_TRACE(width);
        const emu::PhysAddr ring = layOut(dma().allocate(512, 256), 0);
        for (const std::uint32_t offset : {reg::kTxRingAddrLow, reg::kTxRingAddrHigh}) {
            const std::uint32_t value = std::uint32_t(ring >> (offset == reg::kTxRingAddrHigh ? 32 : 0));
            for (unsigned at = 0; at < 4; at += width)
                portOut(c, offset + at, width, value >> (8 * at));
        }
        const std::size_t before = partner.collectedCount();
        poll(c);
        EXPECT_EQ(partner.collectedCount(), before + 1);
        EXPECT_FALSE(dma().read32(ring) & desc::kOwn);
    }
}

}  // namespace
}  // namespace simtest
