// Query requests: every query OID but the counters (statistics.cpp) and the
// private ones (private.cpp), and the tail they share.
#include "hw/hw.h"
#include "intr/intr.h"
#include "oid/oid.h"
#include "oid/query_answer.h"

NDIS_STATUS QueryTail(PNDIS_OID_REQUEST request, const QueryAnswer& answer) {
    auto& query = request->DATA.QUERY_INFORMATION;
    query.BytesNeeded = answer.needed;
    if (answer.length > query.InformationBufferLength) {
        query.BytesNeeded = answer.length;
        query.BytesWritten = 0;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    query.BytesWritten = answer.length;
    if (answer.length != 0) {
        NdisMoveMemory(query.InformationBuffer, answer.source, answer.length);
    }
    return NDIS_STATUS_SUCCESS;
}

namespace {

NDIS_STATUS NotSupported(PNDIS_OID_REQUEST request) {
    request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// The counters are answered from an 8-byte local: a buffer of 4 to 7 bytes
// gets that many low-order bytes of it.
NDIS_STATUS QueryCounter(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& query = request->DATA.QUERY_INFORMATION;
    ULONG64 value = 0;
    NDIS_STATUS status = QueryStatistics(adapter, query.Oid, &value);
    if (status != NDIS_STATUS_SUCCESS) {
        query.BytesWritten = 0;
        query.BytesNeeded = 0;
        return status;
    }
    query.BytesNeeded = sizeof(value);
    if (query.InformationBufferLength < sizeof(ULONG)) {
        query.BytesWritten = 0;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG length = query.InformationBufferLength < sizeof(value) ? query.InformationBufferLength : sizeof(value);
    NdisMoveMemory(query.InformationBuffer, &value, length);
    query.BytesWritten = length;
    return NDIS_STATUS_SUCCESS;
}

// The length is checked before anything is written; the record is built
// whole (the per-class octet counters at its end zero) and then copied, so the
// caller's buffer needs no particular alignment.
NDIS_STATUS QueryStatisticsRecord(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& query = request->DATA.QUERY_INFORMATION;
    if (query.InformationBufferLength < sizeof(NDIS_STATISTICS_INFO)) {
        query.BytesWritten = 0;
        query.BytesNeeded = sizeof(NDIS_STATISTICS_INFO);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_STATISTICS_INFO record;
    NdisZeroMemory(&record, sizeof(record));
    NDIS_STATUS status = QueryStatistics(adapter, OID_GEN_STATISTICS, &record);
    if (status != NDIS_STATUS_SUCCESS) {
        query.BytesWritten = 0;
        query.BytesNeeded = 0;
        return status;
    }
    NdisMoveMemory(query.InformationBuffer, &record, sizeof(record));
    query.BytesWritten = sizeof(record);
    query.BytesNeeded = sizeof(record);
    return NDIS_STATUS_SUCCESS;
}

// Answers the live link bit and publishes it when it differs from what was
// last indicated, so a change the interrupt path has not reported yet is not
// lost to the protocols.
ULONG QueryMediaConnectStatus(Adapter* adapter) {
    ULONG state = LinkUpState(adapter);
    // The indication drops the lock: whoever takes it meanwhile rewrites the
    // IRQL stored with it, so the release goes to the one returned here.
    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    if (state != adapter->MediaConnectState) {
        SetMediaConnectState(adapter, state);
        IndicateLinkState(adapter);
    }
    ReleaseLock(&adapter->AdapterLock, irql);
    return state == MediaConnectStateConnected ? NdisMediaStateConnected : NdisMediaStateDisconnected;
}

ULONG QueryLinkSpeed(Adapter* adapter) {
    KIRQL irql = AcquireLock(&adapter->AdapterLock);
    ULONG speed = (ULONG)adapter->LinkSpeedMbps * 10000;  // in units of 100 bit/s
    ReleaseLock(&adapter->AdapterLock, irql);
    return speed;
}

}  // namespace

NDIS_STATUS QueryInformation(Adapter* adapter, PNDIS_OID_REQUEST request) {
    NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;
    if (oid == OID_GEN_STATISTICS) {
        return QueryStatisticsRecord(adapter, request);
    }
    if (IsCounterOid(oid)) {
        return QueryCounter(adapter, request);
    }
    NDIS_STATUS privateStatus;
    if (QueryPrivate(adapter, request, &privateStatus)) {
        return privateStatus;
    }

    QueryAnswer answer;
    // Locals the answer may point at; they live until the tail has copied.
    UCHAR vendorId[4] = {0, 0, 0, 0};
    const char vendorDescription[8] = "Tarnvel";
    USHORT driverVersion = (kDriverMajorVersion << 8) | kDriverMinorVersion;
    NDIS_INTERRUPT_MODERATION_PARAMETERS moderation;

    switch (oid) {
    case OID_GEN_SUPPORTED_LIST:
        AnswerFrom(&answer, OidTable, kOidTableCount * sizeof(NDIS_OID));
        break;
    case OID_GEN_HARDWARE_STATUS:
        answer.value = NdisHardwareStatusReady;
        break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        answer.value = NdisMedium802_3;
        break;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_CURRENT_LOOKAHEAD:
        if (adapter->Lookahead == 0) {
            adapter->Lookahead = kMaxFrameBytes;
        }
        // The largest lookahead is a constant, whatever the current one is.
        answer.value = oid == OID_GEN_MAXIMUM_LOOKAHEAD ? kMaxFrameBytes : adapter->Lookahead;
        break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        answer.value = kMaxFrameBytes;
        break;
    case OID_GEN_LINK_SPEED:
        if (request->DATA.QUERY_INFORMATION.InformationBufferLength >= sizeof(ULONG)) {
            answer.value = QueryLinkSpeed(adapter);
        }
        break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
        if (request->DATA.QUERY_INFORMATION.InformationBufferLength >= sizeof(ULONG)) {
            answer.value = QueryMediaConnectStatus(adapter);
        }
        break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
        answer.value = (ULONG)adapter->TxCount * kFrameBufferBytes;
        break;
    case OID_GEN_RECEIVE_BUFFER_SPACE:
        answer.value = (ULONG)adapter->RcbCount * kFrameBufferBytes;
        break;
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        answer.value = kFrameBufferBytes;
        break;
    case OID_GEN_VENDOR_ID:
        NdisMoveMemory(vendorId, adapter->PermanentAddress, 3);
        AnswerFrom(&answer, vendorId, sizeof(vendorId));
        break;
    case OID_GEN_VENDOR_DESCRIPTION:
        AnswerFrom(&answer, vendorDescription, sizeof(vendorDescription));
        break;
    case OID_GEN_DRIVER_VERSION:
        AnswerFrom(&answer, &driverVersion, sizeof(driverVersion));
        break;
    case OID_GEN_MAC_OPTIONS:
        answer.value =
            NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
        break;
    case OID_GEN_MAXIMUM_SEND_PACKETS:
        answer.value = kMaxSendPackets;
        break;
    case OID_GEN_VENDOR_DRIVER_VERSION:
        answer.value = ((ULONG)kDriverMajorVersion << 16) | kDriverMinorVersion;
        break;
    case OID_GEN_PHYSICAL_MEDIUM:
        answer.value = NdisPhysicalMediumUnspecified;
        break;
    case OID_GEN_INTERRUPT_MODERATION:
        InitNdisObject(&moderation, sizeof(moderation), NDIS_OBJECT_TYPE_DEFAULT,
                       NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1);
        moderation.InterruptModeration = NdisInterruptModerationNotSupported;
        AnswerFrom(&answer, &moderation, sizeof(moderation));
        break;
    case OID_802_3_PERMANENT_ADDRESS:
        AnswerFrom(&answer, adapter->PermanentAddress, kStationAddressBytes);
        break;
    case OID_802_3_CURRENT_ADDRESS:
        AnswerFrom(&answer, adapter->CurrentAddress, kStationAddressBytes);
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
        answer.value = kMulticastListSize;
        break;
    case OID_PNP_QUERY_POWER:
        break;  // every state is fine: four zero bytes
    default:
        // Among these OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_SUPPORTED_GUIDS,
        // OID_802_3_MULTICAST_LIST and OID_PNP_CAPABILITIES, though listed.
        return NotSupported(request);
    }
    return QueryTail(request, answer);
}
