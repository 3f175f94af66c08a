// Auto-negotiation, the link it brings up, PhyStatus and the link-change
// cause, as the cable and the far end change.
#include <optional>
#include <stdexcept>

#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Runs a controller and a scripted far end over a simulated cable and checks what a driver would
// read: PhyStatus, the PHY registers and the link-change cause. LinkTest fixes the negotiation
// time at 1000 us, so tests can look just before and just after the link is due, and acknowledges
// causes between steps so that a later one is known to be new. NegotiationTest takes a table of
// abilities and register values and checks the mode the link settles at.
constexpr std::uint8_t kUp1000Full = 0x13;
// PhyStatus has 0x02 for link, 0x01 for full duplex and one speed bit: 0x04 for 10, 0x08 for 100,
// 0x10 for 1000. So 100 full is 0x08 | 0x02 | 0x01 = 0x0B.
constexpr std::uint8_t kUp100Full = 0x0B;

class LinkTest : public SimTest {
protected:
    LinkTest() {
        ControllerConfig cfg;
        cfg.timings.autonegNs = 1'000'000;
        cfg.timings.phyAccessNs = 0;  // keeps PHY cycles out of the timing under test
        c = &addController(cfg);
        partner = &addPartner();
    }
    // Returns the pending causes and clears them. A cause left set would let the next link-change
    // check pass without a new event.
    std::uint16_t ack() { return acknowledge(*c); }
    Controller* c;
    LinkPartner* partner;
};

TEST_F(LinkTest, NegotiationBringsTheLinkUpAfterTheDelay) {
    connect(c->port(), partner->port());
    advanceUs(999);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(partner->link(), std::nullopt);
    advanceUs(1);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    EXPECT_EQ(partner->link(), (LinkMode{1000, true}));
    EXPECT_EQ(partner->partnerAbilities(), Abilities::all());

    EXPECT_EQ(phyRead(*c, 1).value() & 0x0024, 0x0024) << "link and negotiation complete";
    // 0x41E1 is 0x4000 (acknowledge) | 0x01E0 (the four 10/100 modes) | 0x0001 (the 802.3
    // selector).
    EXPECT_EQ(phyRead(*c, 5), 0x41E1) << "partner's 10/100 abilities, acknowledged";
    EXPECT_EQ(phyRead(*c, 10), 0x0C00) << "partner's 1000 abilities";
}

TEST_F(LinkTest, NoCableNoLink) {
    settleLink();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(phyRead(*c, 1).value() & 0x0004, 0);
    EXPECT_EQ(in16(*c, reg::kIntrStatus), 0);
}

TEST_F(LinkTest, LinkChangeFollowsUnplugAndPlug) {
    Cable& cable = connect(c->port(), partner->port());
    settleLink();
    ASSERT_EQ(ack(), reg::kIntLinkChange);

    cable.unplug();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    EXPECT_EQ(phyRead(*c, 1).value() & 0x0004, 0);
    EXPECT_EQ(phyRead(*c, 5), 0);

    settleLink();
    cable.plug();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0) << "plugging in starts a negotiation";
    advanceUs(1000);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
}

TEST_F(LinkTest, FarEndGoingAwayAndComingBack) {
    connect(c->port(), partner->port());
    settleLink();
    ack();

    partner->setLinkEnabled(false);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    settleLink();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);

    partner->setLinkEnabled(true);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    advanceUs(1000);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);

    ack();
    partner->setAbilities(Abilities::upTo(100));
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    advanceUs(1000);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp100Full);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    EXPECT_EQ(phyRead(*c, 10), 0);
}

TEST_F(LinkTest, RestartingNegotiationDropsTheLinkUntilItCompletes) {
    connect(c->port(), partner->port());
    settleLink();
    ack();
    const std::uint16_t adv = phyRead(*c, 4).value();
    // The mask keeps the selector (bits 0 to 4) and the pause bits (10 and 11) before the 10/100
    // modes are set: 0x01E1 & 0x0C1F = 0x0001, and | 0x01E0 gives 0x01E1.
    ASSERT_TRUE(phyWrite(*c, 4, (adv & 0x0C1F) | 0x01E0));
    ASSERT_TRUE(phyWrite(*c, 9, 0x0300));
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full) << "advertising alone does not renegotiate";
    // 0x1000 enables negotiation and 0x0200 restarts it, which is what puts registers 4 and 9 to
    // use.
    ASSERT_TRUE(phyWrite(*c, 0, 0x1200));
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    EXPECT_TRUE(c->phy().negotiating());
    advanceUs(1000);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);
    EXPECT_EQ(phyRead(*c, 0).value() & 0x0200, 0) << "restart bit clears itself";
}

TEST_F(LinkTest, PhyResetAndPowerDownDropTheLink) {
    Timings t;
    t.phyAccessNs = 0;
    t.phyResetNs = 100'000;
    t.autonegNs = 1'000'000;
    c->controls().setTimings(t);
    connect(c->port(), partner->port());
    settleLink();

    ASSERT_TRUE(phyWrite(*c, 0, 0x8000));
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    // The delays add up: 100 us of reset and 1000 us of negotiation make the link due at 1100 us,
    // and this stops at 1099.
    advanceUs(100 + 999);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0) << "negotiation starts when the reset ends";
    advanceUs(1);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);

    // 0x0800 is power-down. Clearing it below brings the link back even without the restart bit
    // 0x0200.
    ASSERT_TRUE(phyWrite(*c, 0, 0x1140 | 0x0800));
    settleLink();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(partner->link(), std::nullopt);
    ASSERT_TRUE(phyWrite(*c, 0, 0x1140));
    settleLink();
    EXPECT_EQ(in8(*c, reg::kPhyStatus), kUp1000Full);
}

TEST_F(LinkTest, DetachPowersTheControllerOff) {
    connect(c->port(), partner->port());
    RxRing ring = makeRxRing(*c, 2);
    startEngines(*c);
    settleLink();
    ASSERT_TRUE(partner->link().has_value());

    unplug(*c);
    EXPECT_EQ(partner->link(), std::nullopt);
    // With no link the far end cannot send, and descriptor 0 still being owned by the controller
    // shows that no frame landed in the ring.
    EXPECT_FALSE(partner->inject(makeFrame(kBroadcast, kMacB, 60)));
    settleLink();
    EXPECT_EQ(partner->link(), std::nullopt);
    EXPECT_TRUE(ring.owned(0));
}

TEST_F(LinkTest, FarEndDestroyedWhileOnTheCable) {
    // An optional lets reset() destroy the far end while the cable lives on. The cable must then
    // count that side as empty, so even plug() and a full settling time give no link.
    std::optional<LinkPartner> local(std::in_place);
    Cable& cable = connect(c->port(), local->port());
    settleLink();
    ack();
    local.reset();
    EXPECT_EQ(cable.link(), std::nullopt);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
    EXPECT_EQ(ack(), reg::kIntLinkChange);
    cable.plug();
    settleLink();
    EXPECT_EQ(cable.link(), std::nullopt);
}

TEST_F(LinkTest, CableNeedsTwoPortsThatAreFree) {
    EXPECT_THROW(Cable(c->port(), c->port()), std::invalid_argument);
    connect(c->port(), partner->port());
    LinkPartner other;
    // The free port goes first, so a constructor that claimed it before turning down the busy one
    // would leave it marked as on a cable.
    EXPECT_THROW(Cable(other.port(), c->port()), std::invalid_argument);
    EXPECT_FALSE(other.port().onCable()) << "a failed join leaves the port free";
}

TEST_F(LinkTest, PhyStatusCanBeForcedForDriverTests) {
    c->controls().overridePhyStatus(0x11);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0x11);
    c->controls().overridePhyStatus(std::nullopt);
    EXPECT_EQ(in8(*c, reg::kPhyStatus), 0);
}

// One set of limits and the PhyStatus it must lead to. Under negotiation a mode is usable only if
// the partner, this PHY, the cable and the advertisements in registers 4 and 9 all allow it. A
// phyStatus of 0 means no link.
struct NegotiationCase {
    const char* name;
    Abilities partner;
    Abilities phyCapabilities;
    std::uint16_t advertise;   // register 4
    std::uint16_t gigControl;  // register 9
    std::uint16_t control;     // register 0
    Abilities cable;
    std::uint8_t phyStatus;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// the struct's raw bytes.
void PrintTo(const NegotiationCase& c, std::ostream* os) {
    *os << c.name;
}

class NegotiationTest : public SimTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, LinkComesUpAtTheBestCommonMode) {
    const NegotiationCase& k = GetParam();
    ControllerConfig cfg;
    cfg.phyAbilities = k.phyCapabilities;
    cfg.timings.phyAccessNs = 0;
    Controller& c = addController(cfg);
    LinkPartner& partner = addPartner(k.partner);
    connect(c.port(), partner.port()).setCapabilities(k.cable);
    ASSERT_TRUE(phyWrite(c, 4, k.advertise));
    ASSERT_TRUE(phyWrite(c, 9, k.gigControl));
    // Register 0 goes last, because its restart bit starts the negotiation that uses the
    // advertisements just written. The forced cases leave 0x1000 clear, which turns negotiation
    // off.
    ASSERT_TRUE(phyWrite(c, 0, k.control));
    settleLink();
    EXPECT_EQ(in8(c, reg::kPhyStatus), k.phyStatus);
    EXPECT_EQ(c.link().has_value(), k.phyStatus != 0);
}

using A = Abilities;
// Advertise10Only writes 0x0061, that is 0x0040 (10 full) | 0x0020 (10 half) | 0x0001, so 10 full
// wins with 0x07. NothingInCommon pairs a partner that has just 1000 full with a register 9 of 0,
// hence no link. Forced100Full asks for 100 full with 0x2100, yet the expected status is the
// half-duplex 0x0A.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(
        NegotiationCase{"Gigabit", A::all(), A::all(), 0x01E1, 0x0300, 0x1200, A::all(), 0x13},
        NegotiationCase{"PartnerFastOnly", A::upTo(100), A::all(), 0x01E1, 0x0300, 0x1200, A::all(), 0x0B},
        NegotiationCase{"PartnerHalf100", A(A::Half100), A::all(), 0x01E1, 0x0300, 0x1200, A::all(), 0x0A},
        NegotiationCase{"Partner10", A(A::Half10 | A::Full10), A::all(), 0x01E1, 0x0300, 0x1200, A::all(), 0x07},
        NegotiationCase{"Advertise10Only", A::all(), A::all(), 0x0061, 0x0000, 0x1200, A::all(), 0x07},
        NegotiationCase{"AdvertiseGigHalf", A::all(), A::all(), 0x0001, 0x0100, 0x1200, A::all(), 0x12},
        NegotiationCase{"TwoPairCable", A::all(), A::all(), 0x01E1, 0x0300, 0x1200, A::upTo(100), 0x0B},
        NegotiationCase{"FastEthernetPhy", A::all(), A::upTo(100), 0x01E1, 0x0300, 0x1200, A::all(), 0x0B},
        NegotiationCase{"NothingInCommon", A(A::Full1000), A::all(), 0x01E1, 0x0000, 0x1200, A::all(), 0x00},
        // The partner detects the forced speed in parallel and runs half duplex.
        NegotiationCase{"Forced100Full", A::all(), A::all(), 0x01E1, 0x0300, 0x2100, A::all(), 0x0A},
        NegotiationCase{"Forced10Half", A::all(), A::all(), 0x01E1, 0x0300, 0x0000, A::all(), 0x04 | 0x02}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
