// The integrated PHY, reached through the PhyAccess register.
#include "hw/hw.h"

namespace {

ULONG PhyAccessValue(ULONG reg, ULONG value) {
    return ((reg & kPhyAccessRegMask) << kPhyAccessRegShift) | (value & kPhyAccessDataMask);
}

}  // namespace

void MdioWrite(PVOID ioBase, ULONG reg, ULONG value) {
    RegWrite32(ioBase, kRegPhyAccess, kPhyAccessFlag | PhyAccessValue(reg, value));
    for (ULONG poll = 0; poll < kMdioPolls; poll++) {
        if ((RegRead32(ioBase, kRegPhyAccess) & kPhyAccessFlag) == 0) {
            return;
        }
        KeStallExecutionProcessor(kMdioStallUs);
    }
}

ULONG MdioRead(PVOID ioBase, ULONG reg) {
    RegWrite32(ioBase, kRegPhyAccess, PhyAccessValue(reg, 0));
    for (ULONG poll = 0; poll < kMdioPolls; poll++) {
        if ((RegRead32(ioBase, kRegPhyAccess) & kPhyAccessFlag) != 0) {
            return RegRead32(ioBase, kRegPhyAccess) & kPhyAccessDataMask;
        }
        KeStallExecutionProcessor(kMdioStallUs);
    }
    return kMdioReadTimedOut;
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
    ULONG advertise = MdioRead(io, kPhyRegAdvertise);
    // A read that timed out is no register value: carrying its ones over
    // would advertise reserved bits. Start from the plain 802.3 selector.
    ULONG kept = advertise == kMdioReadTimedOut ? kPhyAdvertiseSelector802Dot3 : (advertise & kPhyAdvertiseKeep);
    MdioWrite(io, kPhyRegAdvertise, kept | kPhyAdvertise10And100All);
    MdioWrite(io, kPhyRegGigabitControl, kPhyGigabitAdvertiseAll);
    MdioWrite(io, kPhyRegControl, kPhyControlAutonegRestart);
}

void ResetPhy(ChipHw* hw) {
    PVOID io = hw->IoBase;
    ULONG control = MdioRead(io, kPhyRegControl);
    // Without a real value to keep, the reset bit goes alone (a timed-out
    // read would also set power-down, isolate and loopback).
    ULONG kept = control == kMdioReadTimedOut ? 0 : (control & ~(ULONG)kPhyControlReset);
    MdioWrite(io, kPhyRegControl, kept | kPhyControlReset);
    for (LONG n = kPhyResetCountdown; n >= 0; n--) {
        // A timed-out read keeps the bit "set": the wait runs out its bound.
        if ((MdioRead(io, kPhyRegControl) & kPhyControlReset) == 0) {
            return;
        }
        KeStallExecutionProcessor(kPhyResetStallUs);
    }
}

bool PhyLinkUp(ChipHw* hw) {
    return (RegRead8(hw->IoBase, kRegPhyStatus) & kPhyStatusLinkUp) != 0;
}
