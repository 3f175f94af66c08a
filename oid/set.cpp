// Set requests: packet filter, multicast list and lookahead, which the
// protocols own; set-power and the private counter go on to their own files.
#include "hw/hw.h"
#include "intr/intr.h"
#include "oid/oid.h"
#include "power/power.h"
#include "rx/rx.h"

namespace {

// Filter and multicast changes hold both, so they do not interleave with
// receive processing.
KIRQL TakeFilterLocks(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    AcquireLockAtDpc(&adapter->RxLock);
    return irql;
}
void ReleaseFilterLocks(Adapter* adapter, KIRQL irql) {
    ReleaseLockFromDpc(&adapter->RxLock);
    ReleaseLock(&adapter->AdapterLock, irql);
}

NDIS_STATUS Accepted(PNDIS_OID_REQUEST request, ULONG bytesRead) {
    request->DATA.SET_INFORMATION.BytesRead = bytesRead;
    request->DATA.SET_INFORMATION.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Refused(PNDIS_OID_REQUEST request, NDIS_STATUS status, ULONG bytesNeeded) {
    request->DATA.SET_INFORMATION.BytesNeeded = bytesNeeded;
    return status;
}

// The list is kept for reference only: whatever it holds, the chip is told
// to take every multicast frame.
NDIS_STATUS SetMulticastList(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& set = request->DATA.SET_INFORMATION;
    if (set.InformationBufferLength % kStationAddressBytes != 0) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG count = set.InformationBufferLength / kStationAddressBytes;
    if (count > kMulticastListSize) {
        return NDIS_STATUS_INVALID_DATA;
    }
    adapter->MulticastCount = count;
    if (count != 0) {
        NdisMoveMemory(adapter->MulticastList, set.InformationBuffer, set.InformationBufferLength);
    }
    KIRQL irql = TakeFilterLocks(adapter);
    AcceptAllMulticast(&adapter->Hw);
    ReleaseFilterLocks(adapter, irql);
    return Accepted(request, set.InformationBufferLength);
}

NDIS_STATUS SetPacketFilter(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& set = request->DATA.SET_INFORMATION;
    if (set.InformationBufferLength != sizeof(ULONG)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG filter;
    NdisMoveMemory(&filter, set.InformationBuffer, sizeof(filter));
    if ((filter & ~kAcceptedPacketFilters) != 0) {
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (filter == adapter->PacketFilter) {
        return NDIS_STATUS_SUCCESS;
    }
    KIRQL irql = TakeFilterLocks(adapter);
    ApplyPacketFilter(adapter, filter);
    __atomic_store_n(&adapter->PacketFilter, filter, __ATOMIC_RELAXED);  // the receive path reads it unlocked
    ReleaseFilterLocks(adapter, irql);
    return Accepted(request, sizeof(filter));
}

NDIS_STATUS SetLookahead(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& set = request->DATA.SET_INFORMATION;
    if (set.InformationBufferLength < sizeof(ULONG)) {
        return Refused(request, NDIS_STATUS_INVALID_LENGTH, sizeof(ULONG));
    }
    ULONG lookahead;
    NdisMoveMemory(&lookahead, set.InformationBuffer, sizeof(lookahead));
    if (lookahead > kMaxFrameBytes) {
        return Refused(request, NDIS_STATUS_INVALID_DATA, 0);
    }
    adapter->Lookahead = lookahead;
    return Accepted(request, sizeof(lookahead));
}

// The data path's part of a return to D0, once the power state machine has
// entered it: multicast reception re-opened, the receiver restarted and the
// interrupts unmasked.
void ResumeReception(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->RxLock);
    AcceptAllMulticast(&adapter->Hw);
    RestartReceiver(adapter);
    ReleaseLock(&adapter->RxLock, irql);
    UnmaskInterrupts(adapter);
}

NDIS_STATUS SetPowerState(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& set = request->DATA.SET_INFORMATION;
    if (set.InformationBufferLength != sizeof(ULONG)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG state;
    NdisMoveMemory(&state, set.InformationBuffer, sizeof(state));
    // Everything the request reports is written before it may become pending:
    // from then on another path may complete it at any moment.
    set.BytesNeeded = 0;
    NDIS_STATUS status = SetPower(adapter, state, request);
    if (status != NDIS_STATUS_SUCCESS) {  // pending or refused
        return status;
    }
    if (state == NdisDeviceStateD0) {
        ResumeReception(adapter);
    }
    return Accepted(request, sizeof(state));
}

}  // namespace

NDIS_STATUS SetInformation(Adapter* adapter, PNDIS_OID_REQUEST request) {
    switch (request->DATA.SET_INFORMATION.Oid) {
    case OID_802_3_MULTICAST_LIST:
        return SetMulticastList(adapter, request);
    case OID_GEN_CURRENT_PACKET_FILTER:
        return SetPacketFilter(adapter, request);
    case OID_GEN_CURRENT_LOOKAHEAD:
        return SetLookahead(adapter, request);
    case OID_GEN_INTERRUPT_MODERATION:
        return Refused(request, NDIS_STATUS_INVALID_DATA, 0);
    case OID_PNP_SET_POWER:
        return SetPowerState(adapter, request);
    case kOidCustomCounter:
        return SetPrivateCounter(adapter, request);
    default:
        // The wake-up OIDs among them: the adapter has no wake-up features.
        return Refused(request, NDIS_STATUS_NOT_SUPPORTED, 0);
    }
}
