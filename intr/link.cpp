// Link state: what the controller reports, kept in the adapter and told to
// NDIS, and the work that waits for a link.
#include "hw/hw.h"
#include "intr/intr.h"
#include "power/power.h"
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

constexpr ULONG64 kBpsPerMbps = 1000000u;

// Speed and duplex of a link that is up, from PhyStatus. AdapterLock held.
void DecodeLinkUp(Adapter* adapter) {
    UCHAR status = RegRead8(adapter->Hw.IoBase, kRegPhyStatus);
    bool speedKnown = true;
    if (status & kPhyStatus1000Mbps) {
        adapter->LinkSpeedMbps = 1000;
    } else if (status & kPhyStatus100Mbps) {
        adapter->LinkSpeedMbps = 100;
    } else if (status & kPhyStatus10Mbps) {
        adapter->LinkSpeedMbps = 10;
    } else {
        speedKnown = false;
    }
    bool full = (RegRead8(adapter->Hw.IoBase, kRegPhyStatus) & kPhyStatusFullDuplex) != 0;
    adapter->LinkDuplex = (USHORT)(full ? MediaDuplexStateFull : MediaDuplexStateHalf);
    adapter->MediaDuplexState = adapter->LinkDuplex;
    ClearAdapterFlags(adapter, kMediaDisconnected);
    // A link without a speed bit has no speed we know: reporting the last
    // link's speed, or 0 bit/s, would both be false.
    adapter->LinkSpeedBps = speedKnown ? (ULONG64)adapter->LinkSpeedMbps * kBpsPerMbps : NDIS_LINK_SPEED_UNKNOWN;
}

void RecordLinkDown(Adapter* adapter) {
    SetAdapterFlags(adapter, kMediaDisconnected);
    adapter->MediaDuplexState = MediaDuplexStateUnknown;
    adapter->LinkSpeedBps = NDIS_LINK_SPEED_UNKNOWN;
    // An unknown state is published as disconnected.
    SetMediaConnectState(adapter, MediaConnectStateDisconnected);
}

}  // namespace

void IndicateLinkState(Adapter* adapter) {
    NDIS_LINK_STATE state;
    InitNdisObject(&state, sizeof(state), NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1);

    if (adapter->MediaConnectState == MediaConnectStateConnected) {
        DecodeLinkUp(adapter);
    } else {
        RecordLinkDown(adapter);
    }
    // Filled before the lock is dropped: it describes the state of this moment.
    state.MediaConnectState = (NDIS_MEDIA_CONNECT_STATE)adapter->MediaConnectState;
    state.MediaDuplexState = (NDIS_MEDIA_DUPLEX_STATE)adapter->MediaDuplexState;
    state.XmitLinkSpeed = adapter->LinkSpeedBps;
    state.RcvLinkSpeed = adapter->LinkSpeedBps;
    state.PauseFunctions = NdisPauseFunctionsUnsupported;

    ReleaseLockFromDpc(&adapter->AdapterLock);
    NDIS_STATUS_INDICATION indication;
    InitNdisObject(&indication, sizeof(indication), NDIS_OBJECT_TYPE_STATUS_INDICATION,
                   NDIS_STATUS_INDICATION_REVISION_1);
    indication.SourceHandle = adapter->MiniportAdapterHandle;
    indication.StatusCode = NDIS_STATUS_LINK_STATE;
    indication.StatusBuffer = &state;
    indication.StatusBufferSize = sizeof(state);
    NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &indication);
    AcquireLockAtDpc(&adapter->AdapterLock);
}

void HandleLinkChange(Adapter* adapter) {
    ULONG state = LinkUpState(adapter);
    AcquireLockAtDpc(&adapter->AdapterLock);
    // Stored and indicated whether or not it changed: one indication for
    // every link-change interrupt.
    SetMediaConnectState(adapter, state);
    IndicateLinkState(adapter);
    if (state == MediaConnectStateConnected) {
        HandleLinkUp(adapter);
    } else {
        ReleaseLockFromDpc(&adapter->AdapterLock);
    }
}

void HandleLinkUp(Adapter* adapter) {
    bool requestPending = adapter->PendingOidRequest != NULL;
    ReleaseLockFromDpc(&adapter->AdapterLock);

    // A waiting low-power request ends here as it ends on the receive path:
    // the controller masked and acknowledged before the request completes.
    if (requestPending) {
        AcquireLockAtDpc(&adapter->RxLock);
        CompletePendingSetPower(adapter);
        ReleaseLockFromDpc(&adapter->RxLock);
    }
    // A device going to (or in) low power keeps its receiver off and its
    // sends queued; the return to D0 restarts both.
    if (LowPowerRequested(adapter)) {
        return;
    }

    AcquireLockAtDpc(&adapter->RxLock);
    if (ReceiverMayRun(adapter) && RestartReceiver(adapter) != NDIS_STATUS_SUCCESS) {
        SetAdapterFlags(adapter, kHardwareError);  // the next hang check asks for a reset
    }
    ReleaseLockFromDpc(&adapter->RxLock);

    AcquireLockAtDpc(&adapter->TxLock);
    DrainWaitQueue(adapter);
    ReleaseLockFromDpc(&adapter->TxLock);
}
