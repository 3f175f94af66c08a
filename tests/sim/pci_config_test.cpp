// Configuration space: the identity a driver checks, the bytes it writes,
// BAR sizing and the short-read knob.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

// Reads and writes configuration space the way a driver or firmware would. The identity must
// follow the configured device ID and resist writes, other bytes must read back as written, and
// the BARs must answer the sizing probe. The last test pins down how many bytes a read returns
// near the end of the space or under a limit.
class PciConfigTest : public SimTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(PciConfigTest, IdentityFollowsTheInstance) {
    ControllerConfig cfg;
    cfg.deviceId = GetParam();
    Controller& c = addController(cfg);
    std::uint8_t space[256] = {};
    ASSERT_EQ(c.configRead(0, space, sizeof space), 256u);
    EXPECT_EQ(space[0] | space[1] << 8, 0x10EC);
    EXPECT_EQ(space[2] | space[3] << 8, GetParam());
    EXPECT_EQ(space[0x0B], 0x02) << "network controller";
    EXPECT_EQ(space[0x3D], 0x01) << "INTA";
}

// 0x1234 shows that the ID is passed through as configured and not picked from a fixed list.
INSTANTIATE_TEST_SUITE_P(DeviceIds, PciConfigTest, ::testing::Values(0x8169, 0x8168, 0x8111, 0x8100, 0x8101, 0x1234));

TEST_F(SimTest, ConfigBytesAreKeptAsWrittenAndIdentityIsReadOnly) {
    ControllerConfig cfg;
    cfg.pciCommand = 0x0117;  // memory-write-and-invalidate among others
    Controller& c = addController(cfg);
    EXPECT_EQ(c.configWord(0x04) & 0x10, 0x10);

    // 0x0117 & 0x00EF = 0x0007: bit 4 and the upper byte go, while I/O, memory and bus mastering
    // stay on.
    const std::uint16_t command = c.configWord(0x04) & 0x00EF;
    EXPECT_EQ(c.configWrite(0x04, &command, 2), 2u);
    EXPECT_EQ(c.configWord(0x04), 0x0007);

    struct Write {
        std::uint32_t offset;
        std::uint8_t value;
    } writes[] = {{0x0D, 0x40}, {0x68, 0x00}, {0x69, 0x08}, {0x6A, 0x00}, {0x79, 0x5F}, {0x3C, 0x05}, {0xE1, 0x77}};
    for (const Write& w : writes) {
        ASSERT_EQ(c.configWrite(w.offset, &w.value, 1), 1u);
        std::uint8_t back = 0;
        ASSERT_EQ(c.configRead(w.offset, &back, 1), 1u);
        EXPECT_EQ(back, w.value) << std::hex << w.offset;
    }

    const std::uint32_t junk = 0xFFFFFFFF;
    c.configWrite(0x00, &junk, 4);
    EXPECT_EQ(c.configWord(0x00), 0x10EC);
    EXPECT_EQ(c.configWord(0x02), 0x8168);
}

TEST_F(SimTest, BarsReportTheirKindAndSize) {
    ControllerConfig cfg;
    cfg.memoryBarSize = 4096;
    Controller& c = addController(cfg);
    const auto bars = c.bars();
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].kind, emu::Bar::Kind::Io);
    EXPECT_EQ(bars[0].size, 256u);
    EXPECT_EQ(bars[1].kind, emu::Bar::Kind::Memory);
    EXPECT_EQ(bars[1].size, 4096u);

    // Writing all ones and reading back tells firmware the sizes.
    const std::uint32_t ones = 0xFFFFFFFF;
    // Address bits below the BAR's size read back as 0. For 256 bytes that gives 0xFFFFFF00, plus
    // bit 0, which marks an I/O BAR; for 4096 bytes it gives 0xFFFFF000, with the memory BAR's
    // type bits all 0.
    c.configWrite(0x10, &ones, 4);
    c.configWrite(0x14, &ones, 4);
    std::uint32_t bar0 = 0, bar1 = 0;
    c.configRead(0x10, &bar0, 4);
    c.configRead(0x14, &bar1, 4);
    EXPECT_EQ(bar0, 0xFFFFFF01u);
    EXPECT_EQ(bar1, 0xFFFFF000u);
}

TEST_F(SimTest, ShortConfigReadsTransferFewerBytes) {
    Controller& c = addController();
    std::uint8_t buf[256] = {};
    EXPECT_EQ(c.configRead(0, buf, 226), 226u);
    EXPECT_EQ(c.configRead(250, buf, 16), 6u) << "the space ends at 256";
    EXPECT_EQ(c.configRead(256, buf, 4), 0u);

    // The limit is an end offset and not a length per call: 64 bytes from 0 still arrive in full,
    // but 4 bytes from 210 start beyond 200 and give none.
    c.controls().setConfigReadLimit(200);
    EXPECT_EQ(c.configRead(0, buf, 226), 200u);
    EXPECT_EQ(c.configRead(0, buf, 64), 64u);
    EXPECT_EQ(c.configRead(210, buf, 4), 0u);
}

}  // namespace
}  // namespace simtest
