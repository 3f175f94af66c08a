// IntrStatus is write-1-to-clear and the line follows status AND mask.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

class InterruptTest : public SimTest {
protected:
    InterruptTest() : c(addController()), partner(addPartner()) {
        connect(c.port(), partner.port());
        makeTxRing(c, 4).post(makeFrame(kBroadcast, kMacA, 60));
        out8(c, reg::kChipCommand, reg::kCmdTxEnable);
        settleLink();  // link change
        poll(c);       // transmit OK
    }
    Controller& c;
    LinkPartner& partner;
};

TEST_F(InterruptTest, LineFollowsStatusAndMask) {
    ASSERT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange | reg::kIntTxOk);
    EXPECT_FALSE(irq(c).level()) << "nothing enabled";

    out16(c, reg::kIntrMask, reg::kIntRxOk);
    EXPECT_FALSE(irq(c).level());
    out16(c, reg::kIntrMask, 0x006F);
    EXPECT_TRUE(irq(c).level());
    EXPECT_TRUE(c.interruptAsserted());
    out16(c, reg::kIntrMask, 0);
    EXPECT_FALSE(irq(c).level());
    out16(c, reg::kIntrMask, reg::kIntTxOk);
    EXPECT_TRUE(irq(c).level());
}

TEST_F(InterruptTest, StatusBitsClearOnlyWhereOnesAreWritten) {
    out16(c, reg::kIntrMask, 0x006F);
    const std::size_t callsBefore = irq(c).calls();

    out16(c, reg::kIntrStatus, 0x0000);
    out16(c, reg::kIntrStatus, reg::kIntRxOk | reg::kIntTxError);  // not set: no effect
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange | reg::kIntTxOk);

    out16(c, reg::kIntrStatus, reg::kIntTxOk);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);
    EXPECT_TRUE(irq(c).level());

    out8(c, reg::kIntrStatus + 1, 0xFF);  // the high byte holds none of them
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);

    out16(c, reg::kIntrStatus, in16(c, reg::kIntrStatus) & 0x006F);  // the driver's acknowledge
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0);
    EXPECT_FALSE(irq(c).level());
    EXPECT_GT(irq(c).calls(), callsBefore) << "the level is driven on every change";

    // A new cause raises the line again.
    partner.setLinkEnabled(false);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);
    EXPECT_TRUE(irq(c).level());
}

}  // namespace
}  // namespace simtest
