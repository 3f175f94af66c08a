// The controller's hardware counters: dumped by DMA on command and copied
// into the adapter's counters.
#include "driver/adapter.h"
#include "hw/hw.h"

namespace {

#define TALLY_POLLS 100000
#define TALLY_POLL_STALL_US 20

// TRUE once the controller has cleared the start bit, i.e. the dump is in
// memory; FALSE after the last poll found it still set (about 2 s).
bool WaitForTallyDump(Adapter* adapter) {
    for (ULONG poll = 0; poll < TALLY_POLLS; poll++) {
        if ((RegRead8(adapter->IoBase, RegTallyAddrLow) & TALLY_DUMP_START) == 0) {
            // The dump's bytes are read only after the bit was seen clear.
            KeMemoryBarrier();
            return true;
        }
        KeStallExecutionProcessor(TALLY_POLL_STALL_US);
    }
    return false;
}

}  // namespace

void RefreshTallyCounters(Adapter* adapter) {
    KIRQL irql = KfAcquireSpinLock(&adapter->AdapterLock.SpinLock);
    HwCommand(adapter, HwCmdTallyDump);
    KfReleaseSpinLock(&adapter->AdapterLock.SpinLock, irql);

    if (!WaitForTallyDump(adapter)) {
        // The area may hold half a dump: the counters keep the last good
        // values and the next hang check has the adapter reset.
        SetAdapterFlags(adapter, kHardwareError);
        return;
    }

    // Each value is an assignment: the controller keeps running totals.
    const volatile TallyDump* dump = (const volatile TallyDump*)adapter->TallyDumpVa;
    adapter->TxOkFrames = dump->TxOk;
    adapter->RxOkFrames = dump->RxOk;
    ULONG moreCollisions = dump->TxMoreCollisions;
    adapter->TxMaxCollisions = moreCollisions;
    adapter->TxLateCollisions = moreCollisions;
    adapter->TxMoreCollisions = moreCollisions;
    adapter->TxUnderruns = dump->TxUnderrun;
    adapter->TxCarrierErrors = dump->TxAborted;
    adapter->TxOneCollision = dump->TxOneCollision;
    adapter->RxAlignmentErrors = dump->RxAlignmentErrors;
    adapter->RxOverruns = dump->RxMissed;
}

NDIS_STATUS ResetStatistics(Adapter* adapter) {
    HwCommand(adapter, HwCmdSetTallyAddress);
    HwCommand(adapter, HwCmdTallyDump);
    // Only the driver's copies are cleared, so whether the dump completed
    // does not matter here.
    (void)WaitForTallyDump(adapter);

    adapter->TxOkFrames = 0;
    adapter->RxOkFrames = 0;
    adapter->TxMaxCollisions = 0;
    adapter->TxLateCollisions = 0;
    adapter->TxUnderruns = 0;
    adapter->TxCarrierErrors = 0;
    adapter->TxDeferred = 0;
    adapter->TxOneCollision = 0;
    adapter->TxMoreCollisions = 0;
    adapter->RxCrcErrors = 0;
    adapter->RxAlignmentErrors = 0;
    adapter->RxNoBuffer = 0;
    adapter->RxOverruns = 0;
    return NDIS_STATUS_SUCCESS;
}
