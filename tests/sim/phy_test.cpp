// PHY register cycles through PhyAccess: their timing, a PHY that never
// answers, the page register and the self-clearing reset.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Drives PHY register cycles in two ways: raw words to PhyAccess, with simulated time moved by
// hand, and phyRead and phyWrite, which run a cycle through to its end or give up. Results are
// compared with peek, which looks into the PHY model without a cycle. The tests share one
// controller setup, reached through c, and bend it through controls() where a fault or another
// delay is needed.
class PhyTest : public SimTest {
protected:
    PhyTest() {
        ControllerConfig cfg;
        // 20 µs, so the tests can look after 19 µs, when the cycle must still be open, and after
        // one more, when it must be done.
        cfg.timings.phyAccessNs = 20'000;
        // 300 µs is three of the 100 µs steps in the reset test, far below its limit of 51 polls.
        cfg.timings.phyResetNs = 300'000;
        c = &addController(cfg);
    }
    Controller* c;
};

TEST_F(PhyTest, ReadCycleSetsTheFlagWithTheValueAfterTheDelay) {
    // A word with the flag clear starts a read; the register number sits above the 16 data bits.
    out32(*c, reg::kPhyAccess, 2u << 16);  // PHY identifier, high word
    EXPECT_EQ(in32(*c, reg::kPhyAccess) & reg::kPhyFlag, 0u);
    EXPECT_TRUE(c->phyAccessPending());
    advanceUs(19);
    EXPECT_EQ(in32(*c, reg::kPhyAccess) & reg::kPhyFlag, 0u);
    advanceUs(1);
    EXPECT_EQ(in32(*c, reg::kPhyAccess), reg::kPhyFlag | 2u << 16 | phyreg::kId1Value);
    EXPECT_FALSE(c->phyAccessPending());
}

TEST_F(PhyTest, WriteCycleClearsTheFlagOnceTheValueIsIn) {
    // With the flag set the word starts a write, and the flag's sense turns round: it stays set
    // while the cycle runs and clears at the end.
    out32(*c, reg::kPhyAccess, reg::kPhyFlag | 4u << 16 | 0x0061);
    EXPECT_TRUE(in32(*c, reg::kPhyAccess) & reg::kPhyFlag);
    EXPECT_EQ(c->phy().peek(0, 4), 0x01E1) << "not yet written";
    advanceUs(20);
    EXPECT_EQ(in32(*c, reg::kPhyAccess), 4u << 16 | 0x0061);
    EXPECT_EQ(c->phy().peek(0, 4), 0x0061);
    EXPECT_EQ(phyRead(*c, 4), 0x0061);
}

TEST_F(PhyTest, PhyThatNeverAnswersLeavesEveryCycleOpen) {
    c->controls().setPhyNeverAnswers(true);
    // A read that is given up yields nullopt, not a register value, so it cannot be mistaken for a
    // register holding 0.
    EXPECT_EQ(phyRead(*c, 0), std::nullopt);
    EXPECT_FALSE(phyWrite(*c, 9, 0x0000));
    EXPECT_EQ(c->phy().peek(0, 9), 0x0300);
    EXPECT_TRUE(c->phyAccessPending());

    // A cycle started after the fault is gone completes as usual.
    c->controls().setPhyNeverAnswers(false);
    // The value also shows that the abandoned write of 0x0000 did not land late.
    EXPECT_EQ(phyRead(*c, 9), 0x0300);
}

TEST_F(PhyTest, ZeroDelayCompletesBeforeTheFirstPoll) {
    Timings t;
    t.phyAccessNs = 0;
    c->controls().setTimings(t);
    out32(*c, reg::kPhyAccess, 3u << 16);
    EXPECT_EQ(in32(*c, reg::kPhyAccess), reg::kPhyFlag | 3u << 16 | phyreg::kId2Value);
}

TEST_F(PhyTest, RegistersOnOtherPagesAreKeptPerPage) {
    // A vendor table: page 2 and page 3 writes, then back to page 0.
    const std::pair<unsigned, std::uint16_t> writes[] = {{31, 0x0002}, {0, 0x88D4},  {1, 0x82B1}, {9, 0x01F0},
                                                         {31, 0x0003}, {18, 0xC096}, {1, 0x1111}, {31, 0x0000}};
    // Order matters: a write to register 31 selects the page for the writes after it, so {0,
    // 0x88D4} lands on page 2 and {1, 0x1111} on page 3.
    for (const auto& [r, v] : writes)
        ASSERT_TRUE(phyWrite(*c, r, v));

    EXPECT_EQ(c->phy().peek(2, 0), 0x88D4);
    EXPECT_EQ(c->phy().peek(2, 1), 0x82B1);
    EXPECT_EQ(c->phy().peek(2, 9), 0x01F0);
    EXPECT_EQ(c->phy().peek(3, 18), 0xC096);
    EXPECT_EQ(c->phy().peek(3, 1), 0x1111);
    EXPECT_EQ(c->phy().currentPage(), 0);
    // Page 0 is untouched by all of it.
    EXPECT_EQ(phyRead(*c, 0), 0x1140);
    EXPECT_EQ(phyRead(*c, 9), 0x0300);
    // 0x88D4 has bit 15 set, which in register 0 of page 0 would start a reset.
    EXPECT_FALSE(c->phy().resetInProgress()) << "0x88D4 went to page 2, not to the control register";

    ASSERT_TRUE(phyWrite(*c, 31, 0x0002));
    EXPECT_EQ(phyRead(*c, 1), 0x82B1);
    EXPECT_EQ(phyRead(*c, 31), 0x0002);
}

TEST_F(PhyTest, StandardRegistersOnPageZero) {
    struct Case {
        unsigned reg;
        std::uint16_t write;
        std::uint16_t readBack;
    } cases[] = {
        {2, 0x0000, phyreg::kId1Value},                       // identifiers are read-only
        {3, 0x0000, phyreg::kId2Value}, {1, 0x0000, 0x7949},  // status: abilities, no link yet
        {15, 0x0000, 0x3000},                                 // extended status: 1000BASE-T
        {11, 0x1234, 0x1234},                                 // plain storage
        {24, 0x65C7, 0x65C7},
    };
    for (const Case& k : cases) {
        // The cycle completes even where the register is read-only; only the value is dropped.
        ASSERT_TRUE(phyWrite(*c, k.reg, k.write));
        EXPECT_EQ(phyRead(*c, k.reg), k.readBack) << "register " << k.reg;
    }
}

TEST_F(PhyTest, ResetClearsItselfAndReloadsDefaults) {
    // Moves register 4 off its default, so that 0x01E1 at the end proves a reload.
    ASSERT_TRUE(phyWrite(*c, 4, 0x0001));
    ASSERT_TRUE(phyWrite(*c, 0, 0x8000 | 0x1000));
    EXPECT_TRUE(c->phy().resetInProgress());

    int reads = 0;
    for (; reads <= 51; ++reads) {
        const auto v = phyRead(*c, 0);
        ASSERT_TRUE(v.has_value());
        if (!(*v & 0x8000))
            break;
        advanceUs(100);
    }
    // Zero would mean that no poll ever saw the bit set.
    EXPECT_GT(reads, 0);
    EXPECT_LT(reads, 51);
    EXPECT_EQ(phyRead(*c, 0), 0x1140);
    EXPECT_EQ(phyRead(*c, 4), 0x01E1);
}

TEST_F(PhyTest, ResetThatNeverClears) {
    c->controls().setPhyResetNeverClears(true);
    ASSERT_TRUE(phyWrite(*c, 0, 0x8000));
    for (int i = 0; i < 51; ++i) {
        // value_or(0) makes a failed read fail here as well, since 0 lacks the bit.
        ASSERT_EQ(phyRead(*c, 0).value_or(0) & 0x8000, 0x8000);
        advanceUs(100);
    }
    EXPECT_TRUE(c->phy().resetInProgress());
}

}  // namespace
}  // namespace simtest
