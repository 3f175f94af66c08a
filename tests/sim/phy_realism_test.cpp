// PHY behaviour a driver must not rely on by luck: power-on advertisements
// that are not every mode, read data that lags the completion flag, a far
// end forced to one mode, and a far end that changes its abilities while up.
#include <optional>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

constexpr std::uint8_t kUp1000Full = 0x13;
constexpr std::uint8_t kUp100Half = 0x0A;
constexpr std::uint8_t kUp100Full = 0x0B;
constexpr std::uint8_t kUp10Half = 0x06;

class PhyRealismTest : public SimTest {
protected:
    Controller& make(ControllerConfig cfg = {}) {
        cfg.timings.phyAccessNs = 0;
        Controller& c = addController(cfg);
        partner = &addPartner();
        connect(c.port(), partner->port());
        return c;
    }
    // The link setup of the driver: every mode advertised, negotiation restarted.
    void setupLink(Controller& c) {
        const std::uint16_t adv = phyRead(c, 4).value();
        phyWrite(c, 4, std::uint16_t((adv & 0x0C1F) | 0x01E0));
        phyWrite(c, 9, 0x0300);
        phyWrite(c, 0, 0x1200);
    }
    LinkPartner* partner = nullptr;
};

TEST_F(PhyRealismTest, APhyPoweringOnWithNarrowAdvertisementsLinksSlowlyUntilSetUp) {
    ControllerConfig cfg;
    cfg.phyPowerOnAdvertise = 0x0021;  // 10 half only
    cfg.phyPowerOnGigControl = 0x0000;
    Controller& c = make(cfg);
    settleLink();
    EXPECT_EQ(in8(c, reg::kPhyStatus), kUp10Half) << "a driver that skips link setup stays at 10 half";
    setupLink(c);
    settleLink();
    EXPECT_EQ(in8(c, reg::kPhyStatus), kUp1000Full);

    phyWrite(c, 0, 0x8000);
    settleLink();
    EXPECT_EQ(phyRead(c, 4), 0x0021) << "a PHY reset returns to the power-on values";
    EXPECT_EQ(in8(c, reg::kPhyStatus), kUp10Half);
}

// Reading PhyAccess with the data latch one read behind the flag: only the
// read after the one that saw the flag has the register's value.
struct LagCase {
    const char* name;
    bool lags;
    bool readOnceMore;
    bool right;
};

void PrintTo(const LagCase& c, std::ostream* os) {
    *os << c.name;
}

class PhyReadLagTest : public PhyRealismTest, public ::testing::WithParamInterface<LagCase> {};

TEST_P(PhyReadLagTest, TheValueIsInTheReadAfterTheFlag) {
    const LagCase& k = GetParam();
    ControllerConfig cfg;
    cfg.phyReadDataLags = k.lags;
    Controller& c = make(cfg);
    out32(c, reg::kPhyAccess, 2u << 16);  // identifier, 0x6BE8
    std::uint32_t v = in32(c, reg::kPhyAccess);
    ASSERT_TRUE(v & reg::kPhyFlag);
    if (k.readOnceMore)
        v = in32(c, reg::kPhyAccess);
    EXPECT_EQ((v & 0xFFFF) == 0x6BE8, k.right) << std::hex << v;
}

INSTANTIATE_TEST_SUITE_P(Phy, PhyReadLagTest,
                         ::testing::Values(LagCase{"LaggingTheReadAfterTheFlag", true, true, true},
                                           LagCase{"LaggingTheReadThatSawTheFlag", true, false, false},
                                           LagCase{"NotLaggingEitherRead", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end, or this PHY, forced to one mode.
struct ForcedCase {
    const char* name;
    std::optional<LinkMode> partnerForced;
    std::optional<std::uint16_t> phyControl;  // written to register 0 (negotiation off) when set
    std::uint8_t phyStatus;
};

void PrintTo(const ForcedCase& c, std::ostream* os) {
    *os << c.name;
}

class ForcedModeTest : public PhyRealismTest, public ::testing::WithParamInterface<ForcedCase> {};

TEST_P(ForcedModeTest, ParallelDetectionFindsTheSpeedButNotTheDuplex) {
    const ForcedCase& k = GetParam();
    Controller& c = make();
    partner->setForcedMode(k.partnerForced);
    if (k.phyControl)
        phyWrite(c, 0, *k.phyControl);
    settleLink();
    EXPECT_EQ(in8(c, reg::kPhyStatus), k.phyStatus);
    if (k.partnerForced && k.phyStatus != 0) {
        EXPECT_EQ(phyRead(c, 5), 0) << "a forced partner sends no abilities";
        EXPECT_EQ(phyRead(c, 6).value() & 0x0001, 0) << "nor says it can negotiate";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phy, ForcedModeTest,
    ::testing::Values(ForcedCase{"PartnerForced100Full", LinkMode{100, true}, std::nullopt, kUp100Half},
                      ForcedCase{"PartnerForced10Half", LinkMode{10, false}, std::nullopt, kUp10Half},
                      ForcedCase{"PartnerForced1000CannotLink", LinkMode{1000, true}, std::nullopt, 0},
                      ForcedCase{"PhyForced100FullFacingANegotiator", std::nullopt, 0x2100, kUp100Half},
                      ForcedCase{"BothForced100Full", LinkMode{100, true}, 0x2100, kUp100Full},
                      ForcedCase{"BothForcedAtDifferentSpeeds", LinkMode{10, true}, 0x2100, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhyRealismTest, APartnerChangingItsAbilitiesWhileUpBringsTheLinkBackAtTheNewMode) {
    Controller& c = make();
    settleLink();
    ASSERT_EQ(in8(c, reg::kPhyStatus), kUp1000Full);
    acknowledge(c);
    c.setTracing(true);
    partner->setAbilities(Abilities::upTo(100));
    EXPECT_EQ(in8(c, reg::kPhyStatus), 0) << "the link drops at once";
    settleLink();
    EXPECT_EQ(in8(c, reg::kPhyStatus), kUp100Full);
    EXPECT_EQ(phyRead(c, 5).value() & 0x01E0, 0x01E0) << "the new abilities, read from the partner";
    EXPECT_EQ(phyRead(c, 10), 0) << "no gigabit any more";
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::Causes}),
              (std::vector<TraceEvent>{trace::causes(reg::kIntLinkChange), trace::causes(reg::kIntLinkChange)}))
        << "one link change down, one up";
}

}  // namespace
}  // namespace simtest
