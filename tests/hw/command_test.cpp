// The hardware command layer and the small register operations, seen as the
// port accesses they make.
#include <gtest/gtest.h>

#include "tests/hw/command_fixture.h"

namespace {

using namespace gbe8::test;

TEST_F(HwCommandTest, UnlistedCodesTouchNothing) {
    // The counter is an int because a UCHAR would wrap from 255 to 0 and the loop would never end.
    for (int code = 0; code < 256; code++) {
        switch (code) {
        case 0x01: case 0x04: case 0x06: case 0x10: case 0x20: case 0x40: case 0x60: case 0x70:
            continue;
        }
        EXPECT_TRUE(Trace([&] { HwCommand(&adapter->Hw, (UCHAR)code); }).empty()) << "code 0x" << std::hex << code;
    }
}

TEST_F(HwCommandTest, BothTransmitStartCodesMakeTheSameFourAccesses) {
    // Each pair is a read followed by a write that adds one bit, 0x04 in 0x37 and then 0x40 in
    // 0x38, so the transmitter is enabled before it is told to start.
    const std::vector<Access> expected = {R8(0x37, 0x00), W8(0x37, 0x04), R8(0x38, 0x00), W8(0x38, 0x40)};
    for (UCHAR code : {(UCHAR)0x10, (UCHAR)0x20}) {
        {
            // The previous round leaves transmit enable set, and 0x37 would then read 0x04 where
            // 0x00 is expected. The inner block ends this HostCall before Trace opens its own.
            emu::HostCall call(machine);
            DisableTransmitter(&adapter->Hw);
        }
        EXPECT_EQ(Trace([&] { HwCommand(&adapter->Hw, code); }), expected) << "code 0x" << std::hex << (int)code;
        EXPECT_EQ(controller->peek8(0x37) & kChipCommandTxEnable, kChipCommandTxEnable);
    }
}

TEST_F(HwCommandTest, TallyDumpWritesTheHighWordFirstAndStartsWithTheLow) {
    NDIS_PHYSICAL_ADDRESS dump = adapter->Hw.TallyDumpPa;
    // The 0x08 start bit shares the register with the low address word, so the address must have
    // that bit clear for the OR to leave it intact: 0x1240 goes out as 0x1248.
    ASSERT_EQ(Low(dump) & 0x3F, 0u);
    // A zero high word would hide a driver that drops the upper half of the address.
    ASSERT_NE(High(dump), 0u);
    std::vector<Access> expected = {W32(0x14, High(dump)), W32(0x10, Low(dump) | 0x08)};
    EXPECT_EQ(Trace([&] { HwCommand(&adapter->Hw, HwCmdTallyDump); }), expected);
    // The controller writes the dump by DMA and clears the start bit.
    machine.advance(1'000'000);
    EXPECT_EQ(controller->peek8(0x10) & 0x08, 0);
}

TEST_F(HwCommandTest, AddressCommandsWriteLowThenHigh) {
    NDIS_PHYSICAL_ADDRESS dump = adapter->Hw.TallyDumpPa, tx = adapter->Hw.TxRingBasePa;
    // Here the low word goes out without 0x08, so no dump starts before the high word has
    // followed. The dump command needs the opposite order.
    EXPECT_EQ(Trace([&] { HwCommand(&adapter->Hw, HwCmdSetTallyAddress); }),
              (std::vector<Access>{W32(0x10, Low(dump)), W32(0x14, High(dump))}));
    EXPECT_EQ(Trace([&] { HwCommand(&adapter->Hw, HwCmdSetTxRing); }),
              (std::vector<Access>{W32(0x20, Low(tx)), W32(0x24, High(tx))}));
    EXPECT_EQ(controller->peek32(0x20), Low(tx));
    EXPECT_EQ(controller->peek32(0x24), High(tx));
}

TEST_F(HwCommandTest, SetRxRingLeavesTheReceiverOff) {
    {
        emu::HostCall call(machine);
        HwCommand(&adapter->Hw, HwCmdRxEnable);
        // With both engines on, 0x37 holds 0x08 | 0x04 = 0x0C. The ring command must then write
        // back 0x04, dropping the receive bit and keeping the transmit bit.
        HwCommand(&adapter->Hw, HwCmdTxStart);
        ASSERT_EQ(ReceiverEnabled(&adapter->Hw), 0x08);
    }
    NDIS_PHYSICAL_ADDRESS rx = adapter->Hw.RxRingBasePa;
    std::vector<Access> expected = {W32(0xE4, Low(rx)), W32(0xE8, High(rx)), R8(0x37, 0x0C), W8(0x37, 0x04)};
    EXPECT_EQ(Trace([&] { HwCommand(&adapter->Hw, HwCmdSetRxRing); }), expected);
    emu::HostCall call(machine);
    EXPECT_EQ(ReceiverEnabled(&adapter->Hw), 0);
    EXPECT_EQ(controller->peek8(0x37) & kChipCommandTxEnable, kChipCommandTxEnable);
}

TEST_F(HwCommandTest, ReceiverEnabledAnswersTheBitItself) {
    emu::HostCall call(machine);
    // The fixture's SetUp ends with the receiver off, because HwCmdSetRxRing clears its enable
    // bit.
    EXPECT_EQ(ReceiverEnabled(&adapter->Hw), 0);
    HwCommand(&adapter->Hw, HwCmdRxEnable);
    EXPECT_EQ(ReceiverEnabled(&adapter->Hw), 0x08);  // not 1
    HwCommand(&adapter->Hw, HwCmdRxDisable);
    EXPECT_EQ(ReceiverEnabled(&adapter->Hw), 0);
}

TEST_F(HwCommandTest, SmallOperations) {
    EXPECT_EQ(Trace([&] { AcceptAllMulticast(&adapter->Hw); }),
              (std::vector<Access>{W32(0x08, 0xFFFFFFFF), W32(0x0C, 0xFFFFFFFF)}));
    EXPECT_EQ(Trace([&] { EnableInterrupts(&adapter->Hw); }), (std::vector<Access>{W16(0x3C, 0x006F)}));
    EXPECT_EQ(Trace([&] { DisableInterrupts(&adapter->Hw); }), (std::vector<Access>{W16(0x3C, 0x0000)}));
    // These last two checks depend on their order: the enable finds 0x00 and leaves 0x04, which is
    // the value the disable must read.
    EXPECT_EQ(Trace([&] { EnableTransmitter(&adapter->Hw); }), (std::vector<Access>{R8(0x37, 0x00), W8(0x37, 0x04)}));
    EXPECT_EQ(Trace([&] { DisableTransmitter(&adapter->Hw); }), (std::vector<Access>{R8(0x37, 0x04), W8(0x37, 0x00)}));
}

}  // namespace
