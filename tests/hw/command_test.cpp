// The hardware command layer and the small register operations, seen as the
// port accesses they make.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "hw/hw.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

struct Access {
    uint32_t offset;
    unsigned width;
    bool write;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << (a.write ? "write" : "read") << a.width * 8 << "(0x" << std::hex << a.offset << ") = 0x" << a.value
              << std::dec;
}

constexpr Access R8(uint32_t off, uint32_t v) { return {off, 1, false, v}; }
constexpr Access W8(uint32_t off, uint32_t v) { return {off, 1, true, v}; }
constexpr Access W16(uint32_t off, uint32_t v) { return {off, 2, true, v}; }
constexpr Access W32(uint32_t off, uint32_t v) { return {off, 4, true, v}; }

class HwCommandTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        // Real rings and a real dump area: a started engine reads them by DMA.
        ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
        emu::HostCall call(machine);
        HwCommand(adapter, HwCmdSetTxRing);
        HwCommand(adapter, HwCmdSetRxRing);
        HwCommand(adapter, HwCmdSetTallyAddress);
    }

    static uint32_t Low(NDIS_PHYSICAL_ADDRESS pa) { return pa.LowPart; }
    static uint32_t High(NDIS_PHYSICAL_ADDRESS pa) { return (uint32_t)pa.HighPart; }

    template <typename F>
    std::vector<Access> Trace(F&& body) {
        emu::HostCall call(machine);
        controller->clearTrace();
        controller->setTracing(true);
        body();
        controller->setTracing(false);
        std::vector<Access> out;
        for (const sim::TraceEvent& e : sim::trace::only(controller->trace(), {sim::TraceKind::PortRead, sim::TraceKind::PortWrite})) {
            out.push_back({uint32_t(e.at), e.size, e.kind == sim::TraceKind::PortWrite, e.value});
        }
        return out;
    }
};

TEST_F(HwCommandTest, UnlistedCodesTouchNothing) {
    for (int code = 0; code < 256; code++) {
        switch (code) {
        case 0x01: case 0x04: case 0x06: case 0x10: case 0x20: case 0x40: case 0x60: case 0x70:
            continue;
        }
        EXPECT_TRUE(Trace([&] { HwCommand(adapter, (UCHAR)code); }).empty()) << "code 0x" << std::hex << code;
    }
}

TEST_F(HwCommandTest, BothTransmitStartCodesMakeTheSameFourAccesses) {
    const std::vector<Access> expected = {R8(0x37, 0x00), W8(0x37, 0x04), R8(0x38, 0x00), W8(0x38, 0x40)};
    for (UCHAR code : {(UCHAR)0x10, (UCHAR)0x20}) {
        {
            emu::HostCall call(machine);
            DisableTransmitter(adapter);
        }
        EXPECT_EQ(Trace([&] { HwCommand(adapter, code); }), expected) << "code 0x" << std::hex << (int)code;
        EXPECT_EQ(controller->peek8(0x37) & CHIP_COMMAND_TX_ENABLE, CHIP_COMMAND_TX_ENABLE);
    }
}

TEST_F(HwCommandTest, TallyDumpWritesTheHighWordFirstAndStartsWithTheLow) {
    NDIS_PHYSICAL_ADDRESS dump = adapter->TallyDumpPa;
    ASSERT_EQ(Low(dump) & 0x3F, 0u);
    ASSERT_NE(High(dump), 0u);
    std::vector<Access> expected = {W32(0x14, High(dump)), W32(0x10, Low(dump) | 0x08)};
    EXPECT_EQ(Trace([&] { HwCommand(adapter, HwCmdTallyDump); }), expected);
    // The controller writes the dump by DMA and clears the start bit.
    machine.advance(1'000'000);
    EXPECT_EQ(controller->peek8(0x10) & 0x08, 0);
}

TEST_F(HwCommandTest, AddressCommandsWriteLowThenHigh) {
    NDIS_PHYSICAL_ADDRESS dump = adapter->TallyDumpPa, tx = adapter->TxRingBasePa;
    EXPECT_EQ(Trace([&] { HwCommand(adapter, HwCmdSetTallyAddress); }),
              (std::vector<Access>{W32(0x10, Low(dump)), W32(0x14, High(dump))}));
    EXPECT_EQ(Trace([&] { HwCommand(adapter, HwCmdSetTxRing); }),
              (std::vector<Access>{W32(0x20, Low(tx)), W32(0x24, High(tx))}));
    EXPECT_EQ(controller->peek32(0x20), Low(tx));
    EXPECT_EQ(controller->peek32(0x24), High(tx));
}

TEST_F(HwCommandTest, SetRxRingLeavesTheReceiverOff) {
    {
        emu::HostCall call(machine);
        HwCommand(adapter, HwCmdRxEnable);
        HwCommand(adapter, HwCmdTxStart);
        ASSERT_EQ(ReceiverEnabled(adapter), 0x08);
    }
    NDIS_PHYSICAL_ADDRESS rx = adapter->RxRingBasePa;
    std::vector<Access> expected = {W32(0xE4, Low(rx)), W32(0xE8, High(rx)), R8(0x37, 0x0C), W8(0x37, 0x04)};
    EXPECT_EQ(Trace([&] { HwCommand(adapter, HwCmdSetRxRing); }), expected);
    emu::HostCall call(machine);
    EXPECT_EQ(ReceiverEnabled(adapter), 0);
    EXPECT_EQ(controller->peek8(0x37) & CHIP_COMMAND_TX_ENABLE, CHIP_COMMAND_TX_ENABLE);
}

TEST_F(HwCommandTest, ReceiverEnabledAnswersTheBitItself) {
    emu::HostCall call(machine);
    EXPECT_EQ(ReceiverEnabled(adapter), 0);
    HwCommand(adapter, HwCmdRxEnable);
    EXPECT_EQ(ReceiverEnabled(adapter), 0x08);  // not 1
    HwCommand(adapter, HwCmdRxDisable);
    EXPECT_EQ(ReceiverEnabled(adapter), 0);
}

TEST_F(HwCommandTest, SmallOperations) {
    EXPECT_EQ(Trace([&] { AcceptAllMulticast(adapter); }),
              (std::vector<Access>{W32(0x08, 0xFFFFFFFF), W32(0x0C, 0xFFFFFFFF)}));
    EXPECT_EQ(Trace([&] { EnableInterrupts(adapter); }), (std::vector<Access>{W16(0x3C, 0x006F)}));
    EXPECT_EQ(Trace([&] { DisableInterrupts(adapter); }), (std::vector<Access>{W16(0x3C, 0x0000)}));
    EXPECT_EQ(Trace([&] { EnableTransmitter(adapter); }), (std::vector<Access>{R8(0x37, 0x00), W8(0x37, 0x04)}));
    EXPECT_EQ(Trace([&] { DisableTransmitter(adapter); }), (std::vector<Access>{R8(0x37, 0x04), W8(0x37, 0x00)}));
}

TEST_F(HwCommandTest, ChipCommandUpdatesFromTwoThreadsLoseNoBit) {
    // The receive path and the transmit path update ChipCommand at the same
    // time under different locks; neither may write back a stale copy of the
    // other's bit.
    constexpr int rounds = 2000;
    std::atomic<bool> go{false};
    auto toggle = [&](UCHAR bit) {
        while (!go.load()) {
        }
        emu::HostCall call(machine);
        for (int i = 0; i < rounds; i++) {
            SetChipCommandBits(adapter, bit);
            ClearChipCommandBits(adapter, bit);
        }
        SetChipCommandBits(adapter, bit);
    };
    std::thread rx(toggle, (UCHAR)CHIP_COMMAND_RX_ENABLE);
    std::thread tx(toggle, (UCHAR)CHIP_COMMAND_TX_ENABLE);
    go = true;
    rx.join();
    tx.join();
    EXPECT_EQ(controller->peek8(0x37), CHIP_COMMAND_RX_ENABLE | CHIP_COMMAND_TX_ENABLE);
    EXPECT_EQ(controller->stats().chipCommandLostUpdates, 0u);
}

}  // namespace
