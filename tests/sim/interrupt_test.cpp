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
    EXPECT_FALSE(interruptLine(c)) << "nothing enabled";

    out16(c, reg::kIntrMask, reg::kIntRxOk);
    EXPECT_FALSE(interruptLine(c));
    out16(c, reg::kIntrMask, 0x006F);
    EXPECT_TRUE(interruptLine(c));
    EXPECT_TRUE(c.interruptAsserted());
    out16(c, reg::kIntrMask, 0);
    EXPECT_FALSE(interruptLine(c));
    out16(c, reg::kIntrMask, reg::kIntTxOk);
    EXPECT_TRUE(interruptLine(c));
}

TEST_F(InterruptTest, StatusBitsClearOnlyWhereOnesAreWritten) {
    // The machine's view of the line after every write.
    std::vector<bool> line;
    auto write16 = [&](std::uint32_t off, std::uint16_t v) {
        out16(c, off, v);
        line.push_back(interruptLine(c));
    };
    write16(reg::kIntrMask, 0x006F);

    write16(reg::kIntrStatus, 0x0000);
    write16(reg::kIntrStatus, reg::kIntRxOk | reg::kIntTxError);  // not set: no effect
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange | reg::kIntTxOk);

    write16(reg::kIntrStatus, reg::kIntTxOk);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);
    EXPECT_TRUE(interruptLine(c));

    out8(c, reg::kIntrStatus + 1, 0xFF);  // the high byte holds none of them
    line.push_back(interruptLine(c));
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);

    write16(reg::kIntrStatus, in16(c, reg::kIntrStatus) & 0x006F);  // the driver's acknowledge
    EXPECT_EQ(in16(c, reg::kIntrStatus), 0);
    EXPECT_FALSE(interruptLine(c));
    EXPECT_EQ(line, (std::vector<bool>{true, true, true, true, true, false})) << "the level is driven on every change";

    // A new cause raises the line again.
    partner.setLinkEnabled(false);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntLinkChange);
    EXPECT_TRUE(interruptLine(c));
}

}  // namespace
}  // namespace simtest
