// The receive filter: RxConfig and the multicast hash registers.
#include "hw/hw.h"

void ProgramRxMode(ChipHw* hw) {
    PVOID io = hw->IoBase;
    ULONG keep = ChipRow(hw).RxConfigMask;
    RegWrite32(io, kRegRxConfig, (RegRead32(io, kRegRxConfig) & keep) | hw->RxMode.Accept | kRxConfigFixed);

    bool open = hw->RxMode.HashOpen || ChipHas(hw, kChipHashAlwaysOpen);
    ULONG hash = open ? kMarAcceptAll : kMarAcceptNone;
    RegWrite32(io, kRegMar0, hash);
    RegWrite32(io, kRegMar4, hash);
}
