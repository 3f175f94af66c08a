// The adapter's copies of the controller's hardware counters.
#include "oid/oid.h"
#include "hw/hw.h"

void RefreshTallyCounters(Adapter* adapter) {
    KIRQL irql = KfAcquireSpinLock(&adapter->AdapterLock.SpinLock);
    HwCommand(&adapter->Hw, HwCmdTallyDump);
    KfReleaseSpinLock(&adapter->AdapterLock.SpinLock, irql);

    if (!WaitForTallyDump(&adapter->Hw)) {
        // The area may hold half a dump: the counters keep the last good
        // values and the next hang check has the adapter reset.
        SetAdapterFlags(adapter, kHardwareError);
        return;
    }

    // Each value is an assignment: the controller keeps running totals.
    const volatile TallyDump* dump = TallyDumpArea(&adapter->Hw);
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

void ResetStatistics(Adapter* adapter) {
    HwCommand(&adapter->Hw, HwCmdSetTallyAddress);
    HwCommand(&adapter->Hw, HwCmdTallyDump);
    // Only the driver's copies are cleared, so whether the dump completed
    // does not matter here.
    (void)WaitForTallyDump(&adapter->Hw);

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
}
