// Hang detection from the periodic check and the adapter reset it leads to.
#include "driver/driver.h"
#include "hw/hw.h"
#include "intr/intr.h"
#include "power/power.h"
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

constexpr ULONG kHangThreshold = 5;    // checks that may find the same block oldest in flight
constexpr ULONG kResetRetryLimit = 5;  // failed resets counted before the adapter is given up
constexpr ULONG kResetGiveUpDetail = 0x503;

// AdapterLock with the raising operation, then TxLock and RxLock at
// DISPATCH_LEVEL; the IRQL to return to is the caller's.
void TakeAllLocks(Adapter* adapter, KIRQL* irql) {
    *irql = AcquireLock(&adapter->AdapterLock);
    AcquireLockAtDpc(&adapter->TxLock);
    AcquireLockAtDpc(&adapter->RxLock);
}
void DropAllLocks(Adapter* adapter, KIRQL irql) {
    ReleaseLockFromDpc(&adapter->RxLock);
    ReleaseLockFromDpc(&adapter->TxLock);
    ReleaseLock(&adapter->AdapterLock, irql);
}

// Completes, aborted, a request held pending; the three locks are held and
// are dropped around the completion.
void AbortPendingRequest(Adapter* adapter, KIRQL* irql) {
    // Taken as a cancel takes it: an abandoned low-power transition leaves
    // the adapter in D0, so the interrupt path does not take it for reached.
    PNDIS_OID_REQUEST request = TakePendingOidRequest(adapter);
    if (request == NULL) {
        return;
    }
    DropAllLocks(adapter, *irql);
    NdisMOidRequestComplete(adapter->MiniportAdapterHandle, request, NDIS_STATUS_REQUEST_ABORTED);
    TakeAllLocks(adapter, irql);
}

// The chip was reset under the sends: every one of them is given back and the
// ring starts again at block 0.
void RestartTransmitRing(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->TxLock);
    (void)FailWaitQueue(adapter);
    AbortInFlightSends(adapter, irql);
    for (LONG i = 0; i < adapter->TxCount; i++) {
        TxControlBlock* block = TcbAt(adapter, i);
        // A block still waiting for a scatter/gather list delivered late stays
        // as it is: the list finds it, and its adapter, through it. So does
        // one whose list is being given back on another processor: the
        // release clears its flag when NDIS has the list again.
        if (block->State == TcbState::kLate || block->State == TcbState::kReleasing) {
            continue;
        }
        NdisZeroMemory(block, sizeof(*block));
        block->OwnerAdapter = adapter;
    }
    InitTxRing(adapter);
    ReleaseLock(&adapter->TxLock, irql);
}

// Lists queued while the reset had its locks dropped would otherwise wait for
// a transmit interrupt that nothing in flight will raise.
void RestartWaitingSends(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->TxLock);
    (void)DrainWaitQueue(adapter);
    ReleaseLock(&adapter->TxLock, irql);
}

}  // namespace

BOOLEAN NTAPI MiniportCheckForHangEx(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    if (TestAdapterFlags(adapter, kHardwareError)) {
        return TRUE;
    }
    bool atDispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;

    // HangTicks starts at 0 whenever a block becomes the oldest in flight.
    LockHold hold = TakeLock(&adapter->TxLock, atDispatch);
    if (adapter->TxBusyCount > 0) {
        adapter->TxHead->HangTicks++;
        if (adapter->TxHead->HangTicks > kHangThreshold) {
            DropLock(hold);
            return TRUE;
        }
    }
    DropLock(hold);
    // A pause that waits for sends completes within one period even if the
    // transmit side's own hand-off was missed.
    ReleasePauseSendHold(adapter);

    TickRxSurplusAge(adapter);

    // A link change the interrupt path missed is indicated within one period.
    hold = TakeLock(&adapter->AdapterLock, atDispatch);
    ULONG state = LinkUpState(adapter);
    if (state != adapter->MediaConnectState) {
        SetMediaConnectState(adapter, state);
        IndicateLinkState(adapter);
    }
    DropLock(hold);
    return FALSE;
}

NDIS_STATUS NTAPI MiniportResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset) {
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    *AddressingReset = TRUE;  // NDIS restores the filter and multicast list

    KIRQL irql;
    TakeAllLocks(adapter, &irql);
    if (TestAdapterFlags(adapter, kResetInProgress)) {
        DropAllLocks(adapter, irql);
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    // New sends are queued or failed and requests refused from here on.
    SetAdapterFlags(adapter, kResetInProgress);
    AbortPendingRequest(adapter, &irql);
    DisableInterrupts(&adapter->Hw);
    (void)ChipReset(&adapter->Hw);
    DisableInterrupts(&adapter->Hw);
    DropAllLocks(adapter, irql);

    RestartTransmitRing(adapter);
    ReleasePauseSendHold(adapter);

    TakeAllLocks(adapter, &irql);
    ResetRxRing(adapter);
    NDIS_STATUS status = RestartReceiver(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        // The controller's interrupts stay masked and kHardwareError keeps
        // its value.
        if (adapter->ResetFailures < kResetRetryLimit) {
            adapter->ResetFailures++;
            ClearAdapterFlags(adapter, kResetInProgress);
            DropAllLocks(adapter, irql);
            return status;
        }
        ChangeAdapterFlags(adapter, kResetInProgress, kRemoved);
        DropAllLocks(adapter, irql);
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, kResetGiveUpDetail);
        NdisMRemoveMiniport(adapter->MiniportAdapterHandle);
        return status;
    }
    adapter->ResetFailures = 0;
    ClearAdapterFlags(adapter, kHardwareError);
    UnmaskInterrupts(adapter);
    ClearAdapterFlags(adapter, kResetInProgress);
    DropAllLocks(adapter, irql);

    RestartWaitingSends(adapter);
    return NDIS_STATUS_SUCCESS;
}
