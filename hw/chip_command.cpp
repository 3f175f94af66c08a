// ChipCommand: the bit updates every path shares, and the software reset.
//
// The receiver bit changes under RxLock, the transmitter bit under TxLock and
// power-down holds neither, so without a lock of its own two updates could
// each write back a stale copy of the other's bit. ChipCommandLock is a leaf:
// nothing is taken while it is held. The one update made without it is the
// reset of a shutdown after a crash, above DISPATCH_LEVEL, where a lock held
// by a stopped processor must not hang the shutdown; it is reachable only
// through ChipResetAtBugCheck, in this file.
#include "hw/hw.h"

namespace {

enum class ChipCommandAccess { Locked, UnlockedAtBugCheck };

class ChipCommandGuard {
public:
    ChipCommandGuard(ChipHw* hw, ChipCommandAccess access)
        : hw_(hw), locked_(access == ChipCommandAccess::Locked) {
        if (locked_) {
            irql_ = KfAcquireSpinLock(&hw_->ChipCommandLock);
        }
    }
    ~ChipCommandGuard() {
        if (locked_) {
            KfReleaseSpinLock(&hw_->ChipCommandLock, irql_);
        }
    }
    ChipCommandGuard(const ChipCommandGuard&) = delete;
    ChipCommandGuard& operator=(const ChipCommandGuard&) = delete;

private:
    ChipHw* hw_;
    bool locked_;
    KIRQL irql_ = 0;
};

void UpdateChipCommand(ChipHw* hw, UCHAR set, UCHAR clear, ChipCommandAccess access) {
    ChipCommandGuard guard(hw, access);
    UCHAR value = RegRead8(hw->IoBase, kRegChipCommand);
    value = (UCHAR)((value | set) & (UCHAR)~clear);
    RegWrite8(hw->IoBase, kRegChipCommand, value);
}

BOOLEAN ResetChip(ChipHw* hw, ChipCommandAccess access) {
    {
        // The reset bit alone: the enable bits are written as 0.
        ChipCommandGuard guard(hw, access);
        RegWrite8(hw->IoBase, kRegChipCommand, kChipCommandReset);
    }
    bool done = false;
    for (ULONG poll = 0; poll < kChipResetPolls; poll++) {
        if ((RegRead8(hw->IoBase, kRegChipCommand) & kChipCommandReset) == 0) {
            done = true;
            break;
        }
        KeStallExecutionProcessor(kChipResetStallUs);
    }
    if (!done) {
        return FALSE;
    }
    KeStallExecutionProcessor(kChipResetStallUs);
    UpdateChipCommand(hw, 0, kChipCommandRxEnable, access);
    UpdateChipCommand(hw, 0, kChipCommandTxEnable, access);
    DisableInterrupts(hw);
    return TRUE;
}

}  // namespace

void SetChipCommandBits(ChipHw* hw, UCHAR bits) {
    UpdateChipCommand(hw, bits, 0, ChipCommandAccess::Locked);
}

void ClearChipCommandBits(ChipHw* hw, UCHAR bits) {
    UpdateChipCommand(hw, 0, bits, ChipCommandAccess::Locked);
}

BOOLEAN ChipReset(ChipHw* hw) {
    return ResetChip(hw, ChipCommandAccess::Locked);
}

BOOLEAN ChipResetAtBugCheck(ChipHw* hw) {
    bool lockable = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    return ResetChip(hw, lockable ? ChipCommandAccess::Locked : ChipCommandAccess::UnlockedAtBugCheck);
}
