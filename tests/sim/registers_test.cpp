// The register file: widths and byte lanes, kept values, read-only version
// bits, ConfigLock, and offsets that hold nothing.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Accesses the register file through ports of one, two and four bytes and checks what comes back:
// kept values, single byte lanes, bits that refuse a write, the lock, and offsets with nothing
// behind them. Every test adds controllers of its own, so no register state passes from one to
// another. Two suites take their cases from a parameter list and use portIn and portOut or a
// configured version; the rest name the width in the call, as in in8 or out16.
TEST_F(SimTest, StationAddressIsPerInstanceAndReadByteByByte) {
    ControllerConfig a;
    a.mac = kMacA;
    ControllerConfig group;
    group.mac = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // allowed, for negative tests
    Controller& ca = addController(a);
    Controller& cg = addController(group);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(in8(ca, i), kMacA[i]);
        EXPECT_EQ(in8(cg, i), group.mac[i]);
    }
    // Lanes are little-endian: the first four address bytes 02 11 22 33 read as 0x33221102, and
    // the last two, 44 01, as 0x0144.
    EXPECT_EQ(in32(ca, 0), 0x33221102u);
    EXPECT_EQ(in16(ca, 4), 0x0144u);
}

// A register and its width in bytes (1, 2 or 4), for registers that give back every bit written.
struct PlainRegister {
    std::uint32_t offset;
    unsigned width;
};

// std::hex stays in force on the stream, so std::dec has to follow the offset; otherwise 32 bits
// would print as 20.
void PrintTo(const PlainRegister& c, std::ostream* os) {
    *os << "0x" << std::hex << c.offset << std::dec << ", " << c.width * 8 << " bits";
}

// WithParamInterface is added beside SimTest, because TestWithParam would bring in a second
// testing::Test base.
class KeptRegisterTest : public SimTest, public ::testing::WithParamInterface<PlainRegister> {};

TEST_P(KeptRegisterTest, KeepsWhatWasWritten) {
    Controller& c = addController();
    const PlainRegister r = GetParam();
    // The bytes within each pattern differ, so a swapped or lost lane shows.
    const std::uint32_t value = r.width == 4 ? 0xA5C3E1F0 : r.width == 2 ? 0xB4D2 : 0x96;
    portOut(c, r.offset, r.width, value);
    EXPECT_EQ(portIn(c, r.offset, r.width), value);
    // peek reads the register without a port access, so a fault common to portOut and portIn
    // cannot hide.
    EXPECT_EQ(r.width == 4 ? c.peek32(r.offset) : r.width == 2 ? c.peek16(r.offset) : c.peek8(r.offset), value);
}

// A register with read-only, acknowledged or locked bits does not belong in this list, since it
// would not return the pattern whole.
INSTANTIATE_TEST_SUITE_P(Registers, KeptRegisterTest,
                         ::testing::Values(PlainRegister{reg::kMar0, 4}, PlainRegister{reg::kMar4, 4},
                                           PlainRegister{reg::kTallyAddrHigh, 4}, PlainRegister{reg::kTxRingAddrLow, 4},
                                           PlainRegister{reg::kTxRingAddrHigh, 4},
                                           PlainRegister{reg::kRxRingAddrLow, 4},
                                           PlainRegister{reg::kRxRingAddrHigh, 4}, PlainRegister{reg::kRxConfig, 4},
                                           PlainRegister{reg::kIntrMask, 2}, PlainRegister{reg::kMultiIntr, 2},
                                           PlainRegister{reg::kStartup64, 4}, PlainRegister{reg::kStartup68, 4},
                                           PlainRegister{reg::kStartup82, 1}, PlainRegister{reg::kStartupD1, 1},
                                           PlainRegister{reg::kRxMaxSize, 2}, PlainRegister{reg::kCPlusCommand, 2},
                                           PlainRegister{reg::kIntrMitigate, 2},
                                           PlainRegister{reg::kEarlyTxThreshold, 1}));

TEST_F(SimTest, NarrowAccessesUseTheByteLanesOfWideRegisters) {
    Controller& c = addController();
    out32(c, reg::kTallyAddrLow, 0x12345640);
    EXPECT_EQ(in8(c, reg::kTallyAddrLow), 0x40);
    EXPECT_EQ(in8(c, reg::kTallyAddrLow + 3), 0x12);
    EXPECT_EQ(in16(c, reg::kTallyAddrLow + 2), 0x1234);

    out32(c, reg::kTxRingAddrLow, 0x11111100);
    out16(c, reg::kTxRingAddrLow + 2, 0xBEEF);
    out8(c, reg::kTxRingAddrLow + 1, 0x22);
    // Built up in steps: 0x11111100, then 0xBEEF1100 after the high half, then 0xBEEF2200 after
    // byte 1.
    EXPECT_EQ(in32(c, reg::kTxRingAddrLow), 0xBEEF2200u);

    // One access may span two registers.
    out32(c, reg::kIntrMask, 0x0000006F);
    EXPECT_EQ(in32(c, reg::kIntrMask), 0x0000006Fu);
    EXPECT_EQ(in16(c, reg::kIntrMask), 0x006F);
    // Each register in its own lanes, both ways: IntrStatus in the high half.
    c.controls().latchCauses(reg::kIntRxOk | reg::kIntTxOk);
    EXPECT_EQ(in32(c, reg::kIntrMask), std::uint32_t(reg::kIntRxOk | reg::kIntTxOk) << 16 | 0x006Fu);
    // One write does two things: the high half acknowledges the receive cause by a 1 in its bit
    // and leaves the transmit cause latched, while the low half sets the mask to 0x0005.
    out32(c, reg::kIntrMask, std::uint32_t(reg::kIntRxOk) << 16 | 0x0005u);
    EXPECT_EQ(in16(c, reg::kIntrStatus), reg::kIntTxOk) << "the write acknowledged only its own cause";
    EXPECT_EQ(in16(c, reg::kIntrMask), 0x0005);
}

TEST_F(SimTest, OffsetsWithoutARegisterReadZeroAndIgnoreWrites) {
    Controller& c = addController();
    // Known values in MAR0 and MAR4 let the straddling write below show exactly which bytes it
    // changed.
    out32(c, reg::kMar0, 0x01020304);
    out32(c, reg::kMar4, 0x05060708);
    for (std::uint32_t off : {0x18u, 0x28u, 0x30u, 0x70u, 0x84u, 0xF0u, 0xFCu}) {
        out32(c, off, 0xFFFFFFFF);
        EXPECT_EQ(in32(c, off), 0u) << std::hex << off;
    }
    // Single bytes that belong to no register, such as 0x06 and 0x07, just behind the six bytes of
    // the station address.
    for (std::uint32_t off : {0x06u, 0x07u, 0x39u, 0x3Au, 0x51u, 0x55u}) {
        out8(c, off, 0xFF);
        EXPECT_EQ(in8(c, off), 0u) << std::hex << off;
    }
    // Writes that straddle a register keep to the register's bytes.
    out16(c, reg::kMar4 - 1, 0xAAAA);  // 0x0B is MAR0's top byte, 0x0C MAR4's lowest
    EXPECT_EQ(in32(c, reg::kMar0), 0xAA020304u);
    EXPECT_EQ(in32(c, reg::kMar4), 0x050607AAu);

    // Past the window's end and with widths a port cannot have.
    EXPECT_EQ(in32(c, 0xFE), 0u);
    EXPECT_EQ(portIn(c, 0x1000, 4), 0u);
    // Width 3 is refused whole: MAR0 is not even changed in part.
    portOut(c, reg::kMar0, 3, 0);
    EXPECT_EQ(portIn(c, reg::kMar0, 3), 0u);
    EXPECT_EQ(in32(c, reg::kMar0), 0xAA020304u);
}

class TxConfigVersionTest : public SimTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(TxConfigVersionTest, VersionBitsAreReadOnlyAndTheRestWritable) {
    ControllerConfig cfg;
    cfg.txConfigVersion = GetParam();
    Controller& c = addController(cfg);
    // Some parameters have bits outside the version field, so the part that must survive writes is
    // cut out first.
    const std::uint32_t version = GetParam() & reg::kTxConfigVersionMask;
    // Before any write the configured value reads back whole, extra bits included; the first write
    // replaces those.
    EXPECT_EQ(in32(c, reg::kTxConfig), GetParam());
    out32(c, reg::kTxConfig, 0x03000700);
    EXPECT_EQ(in32(c, reg::kTxConfig), version | 0x03000700);
    out32(c, reg::kTxConfig, 0xFFFFFFFF);
    EXPECT_EQ(in32(c, reg::kTxConfig), ~reg::kTxConfigVersionMask | version);
    out32(c, reg::kTxConfig, 0);
    EXPECT_EQ(in32(c, reg::kTxConfig), version);
    // The version bits must also hold against a write to a single lane, here the top byte. The
    // other bits are already 0, so the version alone remains.
    out8(c, reg::kTxConfig + 3, 0x00);
    EXPECT_EQ(in32(c, reg::kTxConfig), version);
}

// The eleven variants (0 standing for "any other"), and values with bits
// outside the version field set.
INSTANTIATE_TEST_SUITE_P(Variants, TxConfigVersionTest,
                         ::testing::Values(0x00000000, 0x00800000, 0x04000000, 0x10000000, 0x18000000, 0x30000000,
                                           0x38000000, 0x34000000, 0x30800000, 0x38800000, 0x3C000000, 0xB8000123,
                                           0xFFFFFFFF, 0x7C800000));

TEST_F(SimTest, ConfigLockGuardsTheConfigurationRegisters) {
    ControllerConfig cfg;
    cfg.config1 = 0x10;
    cfg.config2 = 0x05;
    cfg.config3 = 0x20;
    cfg.config5 = 0x83;
    cfg.mac = kMacA;
    Controller& c = addController(cfg);
    const std::uint32_t regs[] = {reg::kConfig1, reg::kConfig2, reg::kConfig3, reg::kConfig5};
    const std::uint8_t powerOn[] = {0x10, 0x05, 0x20, 0x83};

    // No unlock has been written yet, so the controller must start out locked.
    for (std::uint32_t r : regs)
        out8(c, r, 0xFF);  // locked: ignored
    // The station address is under the same lock as the Config registers.
    out8(c, 0x00, 0x00);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(in8(c, regs[i]), powerOn[i]);
    EXPECT_EQ(in8(c, 0x00), kMacA[0]);

    out8(c, reg::kConfigLock, reg::kConfigUnlock);
    EXPECT_EQ(in8(c, reg::kConfigLock), 0xC0);
    // Changes single bits as a driver would: 0x10 | 0x01 gives 0x11 here, and 0x83 & 0x01 gives
    // 0x01 in Config5 below.
    out8(c, reg::kConfig1, in8(c, reg::kConfig1) | 0x01);
    out8(c, reg::kConfig5, in8(c, reg::kConfig5) & 0x01);
    out8(c, reg::kConfig3, 0xFE);
    out8(c, 0x05, 0x99);
    // Locking again keeps what was stored while unlocked and stops only later writes, such as the
    // 0x00 to Config1 that follows.
    out8(c, reg::kConfigLock, 0x00);
    out8(c, reg::kConfig1, 0x00);  // locked again

    EXPECT_EQ(in8(c, reg::kConfig1), 0x11);
    EXPECT_EQ(in8(c, reg::kConfig5), 0x01);
    EXPECT_EQ(in8(c, reg::kConfig3), 0xFE);
    // Config2 was written only under the lock, so it still has its power-on value.
    EXPECT_EQ(in8(c, reg::kConfig2), 0x05);
    EXPECT_EQ(in8(c, 0x05), 0x99);
}

TEST_F(SimTest, PhyStatusIsReadOnlyAndTheTraceKeepsEveryWrite) {
    Controller& c = addController();
    c.setTracing(true);
    out8(c, reg::kPhyStatus, 0xFF);
    EXPECT_EQ(in8(c, reg::kPhyStatus), 0x00) << "no link yet";
    out8(c, reg::kStartupD1, 0x38);
    out8(c, reg::kStartupD1, 0x20);
    EXPECT_EQ(in8(c, reg::kStartupD1), 0x20);
    // The write to the read-only register is expected too: the trace records the access, not its
    // effect. Both writes to kStartupD1 appear, though the register holds just the last.
    const std::vector<TraceEvent> expected = {trace::portWrite(reg::kPhyStatus, 1, 0xFF),
                                              trace::portWrite(reg::kStartupD1, 1, 0x38),
                                              trace::portWrite(reg::kStartupD1, 1, 0x20)};
    EXPECT_EQ(trace::only(c.trace(), {TraceKind::PortWrite}), expected);
}

}  // namespace
}  // namespace simtest
