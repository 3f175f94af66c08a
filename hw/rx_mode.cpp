// The receive filter: RxConfig and the multicast hash registers.
#include "hw/hw.h"

void ProgramRxMode(ChipHw* hw) {
    PVOID io = hw->IoBase;
    ULONG keep = ChipRow(hw).RxConfigMask;
    RegWrite32(io, RegRxConfig, (RegRead32(io, RegRxConfig) & keep) | hw->RxMode.Accept | RX_CONFIG_FIXED);

    bool open = hw->RxMode.HashOpen || ChipHas(hw, kChipHashAlwaysOpen);
    ULONG hash = open ? MAR_ACCEPT_ALL : MAR_ACCEPT_NONE;
    RegWrite32(io, RegMar0, hash);
    RegWrite32(io, RegMar4, hash);
}
