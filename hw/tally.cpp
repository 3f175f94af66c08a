// The controller's hardware counters: dumped by DMA on command.
#include "hw/hw.h"

namespace {

constexpr ULONG kTallyPolls = 100000;
constexpr ULONG kTallyPollStallUs = 20;

}  // namespace

BOOLEAN WaitForTallyDump(ChipHw* hw) {
    for (ULONG poll = 0; poll < kTallyPolls; poll++) {
        // The controller clears the start bit once the dump is in memory.
        if ((RegRead8(hw->IoBase, kRegTallyAddrLow) & kTallyDumpStart) == 0) {
            // The dump's bytes are read only after the bit was seen clear.
            KeMemoryBarrier();
            return TRUE;
        }
        KeStallExecutionProcessor(kTallyPollStallUs);
    }
    return FALSE;
}
