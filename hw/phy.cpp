// The integrated PHY, reached through the PhyAccess register.
#include "hw/hw.h"

namespace {

ULONG PhyAccessValue(ULONG reg, ULONG value) {
    return ((reg & PHY_ACCESS_REG_MASK) << PHY_ACCESS_REG_SHIFT) | (value & PHY_ACCESS_DATA_MASK);
}

}  // namespace

void MdioWrite(PVOID ioBase, ULONG reg, ULONG value) {
    RegWrite32(ioBase, RegPhyAccess, PHY_ACCESS_FLAG | PhyAccessValue(reg, value));
    for (ULONG poll = 0; poll < MDIO_POLLS; poll++) {
        if ((RegRead32(ioBase, RegPhyAccess) & PHY_ACCESS_FLAG) == 0) {
            return;
        }
        KeStallExecutionProcessor(MDIO_STALL_US);
    }
}

ULONG MdioRead(PVOID ioBase, ULONG reg) {
    RegWrite32(ioBase, RegPhyAccess, PhyAccessValue(reg, 0));
    for (ULONG poll = 0; poll < MDIO_POLLS; poll++) {
        if ((RegRead32(ioBase, RegPhyAccess) & PHY_ACCESS_FLAG) != 0) {
            return RegRead32(ioBase, RegPhyAccess) & PHY_ACCESS_DATA_MASK;
        }
        KeStallExecutionProcessor(MDIO_STALL_US);
    }
    return MDIO_READ_TIMED_OUT;
}

void ConfigurePhy(ChipHw* hw) {
    const PhySettings& settings = ChipRow(hw).Phy;
    for (ULONG i = 0; i < settings.Count; i++) {
        MdioWrite(hw->IoBase, settings.Writes[i].Reg, settings.Writes[i].Value);
    }
}

void SetupPhyLink(ChipHw* hw) {
    // Always auto-negotiation with every mode advertised: the driver never
    // forces a speed or duplex, whatever the speed keyword says.
    PVOID io = hw->IoBase;
    ULONG advertise = MdioRead(io, PHY_REG_ADVERTISE);
    // A read that timed out is no register value: carrying its ones over
    // would advertise reserved bits. Start from the plain 802.3 selector.
    ULONG kept = advertise == MDIO_READ_TIMED_OUT ? PHY_ADVERTISE_SELECTOR_802_3 : (advertise & PHY_ADVERTISE_KEEP);
    MdioWrite(io, PHY_REG_ADVERTISE, kept | PHY_ADVERTISE_10_100_ALL);
    MdioWrite(io, PHY_REG_GIGABIT_CONTROL, PHY_GIGABIT_ADVERTISE_ALL);
    MdioWrite(io, PHY_REG_CONTROL, PHY_CONTROL_AUTONEG_RESTART);
}

void ResetPhy(ChipHw* hw) {
    PVOID io = hw->IoBase;
    ULONG control = MdioRead(io, PHY_REG_CONTROL);
    // Without a real value to keep, the reset bit goes alone (a timed-out
    // read would also set power-down, isolate and loopback).
    ULONG kept = control == MDIO_READ_TIMED_OUT ? 0 : (control & ~(ULONG)PHY_CONTROL_RESET);
    MdioWrite(io, PHY_REG_CONTROL, kept | PHY_CONTROL_RESET);
    for (LONG n = PHY_RESET_COUNTDOWN; n >= 0; n--) {
        // A timed-out read keeps the bit "set": the wait runs out its bound.
        if ((MdioRead(io, PHY_REG_CONTROL) & PHY_CONTROL_RESET) == 0) {
            return;
        }
        KeStallExecutionProcessor(PHY_RESET_STALL_US);
    }
}

ULONG LinkUpState(ChipHw* hw) {
    UCHAR status = RegRead8(hw->IoBase, RegPhyStatus);
    return (status & PHY_STATUS_LINK_UP) ? MediaConnectStateConnected : MediaConnectStateDisconnected;
}
