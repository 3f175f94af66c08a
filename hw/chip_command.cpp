// ChipCommand: the bit updates every path shares, and the software reset.
//
// The receiver bit changes under RxLock, the transmitter bit under TxLock and
// power-down holds neither, so without a lock of its own two updates could
// each write back a stale copy of the other's bit. ChipCommandLock is a leaf:
// nothing is taken while it is held. The one update made without it is the
// reset of a shutdown after a crash, above DISPATCH_LEVEL, where a lock held
// by a stopped processor must not hang the shutdown; it is reachable only
// through ChipResetAtBugCheck, in this file.
#include "driver/adapter.h"
#include "hw/hw.h"

namespace {

enum class ChipCommandAccess { Locked, UnlockedAtBugCheck };

class ChipCommandGuard {
public:
    ChipCommandGuard(Adapter* adapter, ChipCommandAccess access)
        : adapter_(adapter), locked_(access == ChipCommandAccess::Locked) {
        if (locked_) {
            irql_ = KfAcquireSpinLock(&adapter_->ChipCommandLock);
        }
    }
    ~ChipCommandGuard() {
        if (locked_) {
            KfReleaseSpinLock(&adapter_->ChipCommandLock, irql_);
        }
    }
    ChipCommandGuard(const ChipCommandGuard&) = delete;
    ChipCommandGuard& operator=(const ChipCommandGuard&) = delete;

private:
    Adapter* adapter_;
    bool locked_;
    KIRQL irql_ = 0;
};

void UpdateChipCommand(Adapter* adapter, UCHAR set, UCHAR clear, ChipCommandAccess access) {
    ChipCommandGuard guard(adapter, access);
    UCHAR value = RegRead8(adapter->IoBase, RegChipCommand);
    value = (UCHAR)((value | set) & (UCHAR)~clear);
    RegWrite8(adapter->IoBase, RegChipCommand, value);
}

BOOLEAN ResetChip(Adapter* adapter, ChipCommandAccess access) {
    {
        // The reset bit alone: the enable bits are written as 0.
        ChipCommandGuard guard(adapter, access);
        RegWrite8(adapter->IoBase, RegChipCommand, CHIP_COMMAND_RESET);
    }
    bool done = false;
    for (ULONG poll = 0; poll < CHIP_RESET_POLLS; poll++) {
        if ((RegRead8(adapter->IoBase, RegChipCommand) & CHIP_COMMAND_RESET) == 0) {
            done = true;
            break;
        }
        KeStallExecutionProcessor(CHIP_RESET_STALL_US);
    }
    if (!done) {
        return FALSE;
    }
    KeStallExecutionProcessor(CHIP_RESET_STALL_US);
    UpdateChipCommand(adapter, 0, CHIP_COMMAND_RX_ENABLE, access);
    UpdateChipCommand(adapter, 0, CHIP_COMMAND_TX_ENABLE, access);
    DisableInterrupts(adapter);
    return TRUE;
}

}  // namespace

void SetChipCommandBits(Adapter* adapter, UCHAR bits) {
    UpdateChipCommand(adapter, bits, 0, ChipCommandAccess::Locked);
}

void ClearChipCommandBits(Adapter* adapter, UCHAR bits) {
    UpdateChipCommand(adapter, 0, bits, ChipCommandAccess::Locked);
}

BOOLEAN ChipReset(Adapter* adapter) {
    return ResetChip(adapter, ChipCommandAccess::Locked);
}

BOOLEAN ChipResetAtBugCheck(Adapter* adapter) {
    bool lockable = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    return ResetChip(adapter, lockable ? ChipCommandAccess::Locked : ChipCommandAccess::UnlockedAtBugCheck);
}
