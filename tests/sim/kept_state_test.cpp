// What the model keeps that a driver leans on: the registers a software
// reset and a D3hot -> D0 return leave as they were (the power-management
// capability's No_Soft_Reset bit says the latter), the station address taken
// byte by byte while the configuration registers are unlocked, and the
// start-up slot 0x7C.
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace sim;

struct KeptRegister {
    const char* name;
    std::uint32_t offset;
    std::uint32_t value;
};

// Everything a driver programs once at start-up and not again after a reset
// or a return to D0.
const KeptRegister kKept[] = {
    {"MAR0", reg::kMar0, 0x12345678},
    {"MAR4", reg::kMar4, 0x9ABCDEF0},
    {"TallyAddrLow", reg::kTallyAddrLow, 0x00002000},
    {"TallyAddrHigh", reg::kTallyAddrHigh, 0x00000001},
    {"TxRingAddrLow", reg::kTxRingAddrLow, 0x00003000},
    {"TxRingAddrHigh", reg::kTxRingAddrHigh, 0x00000002},
    {"RxRingAddrLow", reg::kRxRingAddrLow, 0x00004000},
    {"RxRingAddrHigh", reg::kRxRingAddrHigh, 0x00000003},
    {"RxConfig", reg::kRxConfig, 0x0000E70E},
    {"Startup7C", reg::kStartup7C, 0x000F0000},
};

const MacAddress kWritten = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

class KeptStateTest : public SimTest {
protected:
    KeptStateTest() : c(addController(withMac(kMacA))) {}

    void Program() {
        for (const KeptRegister& r : kKept) {
            out32(c, r.offset, r.value);
        }
        WriteStationAddress(kWritten);
    }
    void WriteStationAddress(const MacAddress& mac) {
        out8(c, reg::kConfigLock, reg::kConfigUnlock);
        for (std::uint32_t i = 0; i < 6; i++) {
            out8(c, reg::kMacAddr + i, mac[i]);
        }
        out8(c, reg::kConfigLock, 0);
    }
    MacAddress StationAddress() {
        MacAddress mac{};
        for (std::uint32_t i = 0; i < 6; i++) {
            mac[i] = in8(c, reg::kMacAddr + i);
        }
        return mac;
    }
    void ExpectProgrammed() {
        for (const KeptRegister& r : kKept) {
            EXPECT_EQ(in32(c, r.offset), r.value) << r.name;
        }
        EXPECT_EQ(StationAddress(), kWritten);
    }

    Controller& c;
};

TEST_F(KeptStateTest, ASoftwareResetKeepsWhatADriverDoesNotProgramAgain) {
    Program();
    out8(c, reg::kChipCommand, reg::kCmdReset);
    advanceUs(100);
    ASSERT_EQ(in8(c, reg::kChipCommand), 0);
    ExpectProgrammed();
}

TEST_F(KeptStateTest, D3hotToD0KeepsEveryRegisterAsTheNoSoftResetBitSays) {
    const std::uint32_t control = c.configByte(0x34) + 4u;
    EXPECT_EQ(c.configWord(control) & 0x08, 0x08) << "No_Soft_Reset";
    Program();
    c.controls().setPowerState(3);
    EXPECT_EQ(in32(c, reg::kMar0), 0xFFFFFFFFu) << "no port is decoded in D3hot";
    c.controls().setPowerState(0);
    ExpectProgrammed();
}

TEST_F(KeptStateTest, TheStationAddressTakesBytesOnlyWhileUnlockedAndKeepsThemUntilPowerOn) {
    EXPECT_EQ(StationAddress(), kMacA) << "the power-on value";
    for (std::uint32_t i = 0; i < 6; i++) {
        out8(c, reg::kMacAddr + i, 0x00);  // locked: ignored
    }
    EXPECT_EQ(StationAddress(), kMacA);

    WriteStationAddress(kWritten);
    EXPECT_EQ(StationAddress(), kWritten);
    out8(c, reg::kChipCommand, reg::kCmdReset);
    advanceUs(100);
    EXPECT_EQ(StationAddress(), kWritten) << "nothing reloads the burned-in value: a driver puts it back";
    WriteStationAddress(kMacA);
    EXPECT_EQ(StationAddress(), kMacA);
}

TEST_F(KeptStateTest, Slot7CIsAPlainKeptRegisterOutsideTheLock) {
    out32(c, reg::kStartup7C, 0xA5A55A5A);
    EXPECT_EQ(in32(c, reg::kStartup7C), 0xA5A55A5Au);
    out16(c, reg::kStartup7C + 2, 0x1234);
    EXPECT_EQ(in32(c, reg::kStartup7C), 0x12345A5Au) << "each byte lane on its own";
}

}  // namespace
}  // namespace simtest
