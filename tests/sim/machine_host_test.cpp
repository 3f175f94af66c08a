// The machine as a controller sees it: every other test relies on its DMA
// space refusing stray accesses, its clock firing timers in order and each
// controller being wired to a slot of its own.
#include <stdexcept>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Checks the simulated machine itself, without a driver in between. The slot of a plugged
// controller gives access to its DMA space, I/O BAR and clock, and the tests probe these directly:
// addresses at the edges of a shared block, timers scheduled out of order, and two controllers
// whose registers and interrupt lines must not mix.
class MachineHostTest : public SimTest {
protected:
    emu::PciSlot& slot(const Controller& c) {
        emu::PciSlot* s = machine.bus().slotOf(c);
        if (s == nullptr)
            throw std::logic_error("not plugged");
        return *s;
    }
};

TEST_F(MachineHostTest, DmaReachesOnlyTheLiveSharedBlocks) {
    Controller& c = addController();
    emu::DmaSpace& space = slot(c).host.dma;
    const emu::PhysAddr a = dma().allocate(64, 256);
    EXPECT_GT(a, 0xFFFFFFFFull);
    EXPECT_EQ(a % 256, 0u);
    std::uint8_t buf[64] = {};
    // The block covers a to a + 63. An empty access at a + 64 is still accepted, while 8 bytes at
    // a + 60 are refused as a whole because the last 4 lie outside.
    struct Case {
        emu::PhysAddr pa;
        std::size_t len;
        bool ok;
    } cases[] = {
        {a, 64, true},      {a + 63, 1, true},  {a + 64, 0, true}, {a - 1, 1, false},
        {a + 60, 8, false}, {a + 64, 1, false}, {0, 4, false},
    };
    std::vector<RefusedDma> refused;
    for (const Case& k : cases) {
        EXPECT_EQ(space.dmaRead(k.pa, buf, k.len), k.ok) << std::hex << k.pa << " " << k.len;
        EXPECT_EQ(space.dmaWrite(k.pa, buf, k.len), k.ok) << std::hex << k.pa << " " << k.len;
        // Records are kept in call order, read before write. Four of the seven cases are refused,
        // each in both directions, which gives the 8 counted below.
        if (!k.ok) {
            refused.push_back({RefusedDma::Kind::Read, k.len, k.pa});
            refused.push_back({RefusedDma::Kind::Write, k.len, k.pa});
        }
    }
    EXPECT_EQ(refusedDmaCount(), 8u);
    dma().release(a);
    EXPECT_FALSE(space.dmaRead(a, buf, 1));
    refused.push_back({RefusedDma::Kind::Read, 1, a});
    expectRefusedDma(c, refused);
}

TEST_F(MachineHostTest, ClockFiresDueTimersInOrderAndSkipsCancelled) {
    emu::Clock& clock = machine.clock();
    std::vector<int> fired;
    clock.schedule(300, [&] { fired.push_back(3); });
    clock.schedule(100, [&] { fired.push_back(1); });
    const auto id = clock.schedule(200, [&] { fired.push_back(2); });
    // Due at the same time as timer 1 but scheduled later, so it must fire second: ties go by
    // scheduling order.
    clock.schedule(100, [&] { fired.push_back(11); });
    clock.cancel(id);
    advanceNs(150);
    EXPECT_EQ(fired, (std::vector<int>{1, 11}));
    // The delay counts from now, 150 + 100 = 250, so this timer overtakes timer 3, which has been
    // waiting for 300 since the start.
    clock.schedule(100, [&] { fired.push_back(4); });  // due at 250
    advanceNs(200);
    EXPECT_EQ(fired, (std::vector<int>{1, 11, 4, 3}));
    EXPECT_EQ(nowNs(), 350u);
    EXPECT_EQ(machine.clock().pendingTimers(), 0u);
}

TEST_F(MachineHostTest, EachControllerDrivesItsOwnSlot) {
    Controller& a = addController();
    Controller& b = addController();
    emu::PciSlot& sa = slot(a);
    emu::PciSlot& sb = slot(b);
    EXPECT_NE(sa.number, sb.number);
    EXPECT_EQ(&sa.host.clock, &machine.clock());
    ASSERT_TRUE(sa.ioBar().has_value());
    EXPECT_EQ(sa.ioBar()->size, 256u);
    EXPECT_NE(sa.ioBar()->base, sb.ioBar()->base);

    LinkPartner& partner = addPartner();
    connect(a.port(), partner.port());
    a.setTracing(true);
    b.setTracing(true);
    out16(a, reg::kIntrMask, reg::kIntLinkChange);
    out16(b, reg::kIntrMask, reg::kIntLinkChange);
    settleLink();
    EXPECT_TRUE(interruptLine(a));
    EXPECT_FALSE(interruptLine(b)) << "b has no cable, so no link change";

    // One 2-byte write in each trace shows that neither controller saw the other's access, and
    // that interruptLine() reads no port.
    EXPECT_EQ(trace::only(a.trace(), {TraceKind::PortRead, TraceKind::PortWrite}),
              std::vector<TraceEvent>{trace::portWrite(reg::kIntrMask, 2, reg::kIntLinkChange)});
    EXPECT_EQ(trace::only(b.trace(), {TraceKind::PortRead, TraceKind::PortWrite}),
              std::vector<TraceEvent>{trace::portWrite(reg::kIntrMask, 2, reg::kIntLinkChange)});
}

}  // namespace
}  // namespace simtest
