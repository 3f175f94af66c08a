// Statistics: the software frame and byte counters and the controller's tally
// counters, as counter answers and as the OID_GEN_STATISTICS record.
#include "hw/hw.h"
#include "oid/oid.h"

namespace {

// Sums of 32-bit counters, made in 32 bits as the counters themselves wrap.
ULONG TransmitErrors(const Adapter* a) {
    // Deferred frames and the one-collision and more-collisions counts have OIDs of their own and
    // stay out of this sum. The sum wraps like its parts: 0xFFFFFFFF and 2 make 1.
    return a->TxMaxCollisions + a->TxLateCollisions + a->TxUnderruns + a->TxCarrierErrors;
}
ULONG ReceiveErrors(const Adapter* a) {
    // Frames lost for want of a buffer are not errors here; only ReceiveDiscards adds them.
    return a->RxCrcErrors + a->RxAlignmentErrors + a->RxOverruns;
}
ULONG ReceiveDiscards(const Adapter* a) {
    // With 3 CRC errors, 1 alignment error, 2 overruns and 4 frames without a buffer, the errors
    // are 6 and the discards 10.
    return ReceiveErrors(a) + a->RxNoBuffer;
}

// Tells the reader of the record which fields carry real counts. Transmit discards have no flag
// here, in line with the constant zero FillRecord stores for them.
constexpr ULONG kRecordStatistics =
    NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV | NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV |
    NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV | NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV |
    NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS | NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR |
    NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT | NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT |
    NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT | NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR;

// Expects a record the caller has zeroed, since fields not assigned here keep what they held, and
// counters already refreshed by QueryStatistics.
void FillRecord(const Adapter* a, NDIS_STATISTICS_INFO* record) {
    SetObjectHeader(&record->Header, NDIS_OBJECT_TYPE_DEFAULT, NDIS_STATISTICS_INFO_REVISION_1,
                    sizeof(NDIS_STATISTICS_INFO));
    record->SupportedStatistics = kRecordStatistics;
    record->ifInDiscards = ReceiveDiscards(a);
    record->ifInErrors = record->ifInDiscards - a->RxNoBuffer;
    // This total is given only in the record: asked for singly, as OID_GEN_BYTES_RCV, it is
    // refused by QueryStatistics.
    record->ifHCInOctets = a->RxClass.BroadcastBytes + a->RxClass.MulticastBytes + a->RxClass.DirectedBytes;
    record->ifHCInUcastPkts = a->RxClass.DirectedFrames;
    record->ifHCInMulticastPkts = a->RxClass.MulticastFrames;
    record->ifHCInBroadcastPkts = a->RxClass.BroadcastFrames;
    record->ifHCOutOctets = a->TxClass.BroadcastBytes + a->TxClass.MulticastBytes + a->TxClass.DirectedBytes;
    record->ifHCOutUcastPkts = a->TxClass.DirectedFrames;
    record->ifHCOutMulticastPkts = a->TxClass.MulticastFrames;
    record->ifHCOutBroadcastPkts = a->TxClass.BroadcastFrames;
    record->ifOutErrors = TransmitErrors(a);
    record->ifOutDiscards = 0;
}

// Both ends belong to the range.
bool InRange(NDIS_OID oid, NDIS_OID first, NDIS_OID last) {
    return oid >= first && oid <= last;
}

}  // namespace

// Works by ranges of OID numbers, so it can be true for an OID that QueryStatistics has no case
// for. Such a query ends as not supported in QueryCounter and never reaches the private OIDs or
// the general switch. A new counter needs both a range that covers it here and a case there.
bool IsCounterOid(NDIS_OID oid) {
    return InRange(oid, OID_GEN_XMIT_OK, OID_GEN_RCV_NO_BUFFER) ||
           InRange(oid, OID_GEN_DIRECTED_BYTES_XMIT, OID_GEN_TRANSMIT_QUEUE_LENGTH) ||
           InRange(oid, OID_GEN_BYTES_RCV, OID_GEN_RCV_DISCARDS) ||
           InRange(oid, OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_MORE_COLLISIONS) ||
           InRange(oid, OID_802_3_XMIT_DEFERRED, OID_802_3_XMIT_LATE_COLLISIONS);
}

// Refreshes the controller's counters, then either fills the whole record or picks one counter
// into a 64-bit local that is copied out at the end. The copies are bytewise, so `out` needs room
// for 8 bytes but no particular alignment.
NDIS_STATUS QueryStatistics(Adapter* adapter, NDIS_OID oid, PVOID out) {
    ULONG64 value = 0;
    // Cleared first, so an OID refused below leaves a zero behind and not stale bytes.
    NdisMoveMemory(out, &value, sizeof(value));
    // Runs for every OID, also those fed by software counters alone, so each call has to be at
    // PASSIVE_LEVEL. Its outcome is not returned: after a dump that did not complete, the query
    // still succeeds with the earlier values.
    RefreshTallyCounters(adapter);

    const Adapter* a = adapter;
    switch (oid) {
    case OID_GEN_STATISTICS:
        FillRecord(a, (NDIS_STATISTICS_INFO*)out);
        // Returns at once because the copy at the end would overwrite the start of the record, its
        // header, with the zero still in `value`.
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_XMIT_OK: value = a->TxOkFrames; break;
    case OID_GEN_RCV_OK: value = a->RxOkFrames; break;
    case OID_GEN_XMIT_ERROR: value = TransmitErrors(a); break;
    case OID_GEN_RCV_ERROR: value = ReceiveErrors(a); break;
    case OID_GEN_RCV_NO_BUFFER: value = a->RxNoBuffer; break;
    case OID_GEN_DIRECTED_BYTES_XMIT: value = a->TxClass.DirectedBytes; break;
    case OID_GEN_DIRECTED_FRAMES_XMIT: value = a->TxClass.DirectedFrames; break;
    case OID_GEN_MULTICAST_BYTES_XMIT: value = a->TxClass.MulticastBytes; break;
    case OID_GEN_MULTICAST_FRAMES_XMIT: value = a->TxClass.MulticastFrames; break;
    case OID_GEN_BROADCAST_BYTES_XMIT: value = a->TxClass.BroadcastBytes; break;
    case OID_GEN_BROADCAST_FRAMES_XMIT: value = a->TxClass.BroadcastFrames; break;
    case OID_GEN_DIRECTED_BYTES_RCV: value = a->RxClass.DirectedBytes; break;
    case OID_GEN_DIRECTED_FRAMES_RCV: value = a->RxClass.DirectedFrames; break;
    case OID_GEN_MULTICAST_BYTES_RCV: value = a->RxClass.MulticastBytes; break;
    case OID_GEN_MULTICAST_FRAMES_RCV: value = a->RxClass.MulticastFrames; break;
    case OID_GEN_BROADCAST_BYTES_RCV: value = a->RxClass.BroadcastBytes; break;
    case OID_GEN_BROADCAST_FRAMES_RCV: value = a->RxClass.BroadcastFrames; break;
    case OID_GEN_RCV_CRC_ERROR: value = a->RxCrcErrors; break;
    case OID_GEN_TRANSMIT_QUEUE_LENGTH: value = (ULONG64)(LONGLONG)a->TxWaitCount; break;
    case OID_GEN_RCV_DISCARDS: value = ReceiveDiscards(a); break;
    case OID_802_3_RCV_ERROR_ALIGNMENT: value = a->RxAlignmentErrors; break;
    case OID_802_3_XMIT_ONE_COLLISION: value = a->TxOneCollision; break;
    case OID_802_3_XMIT_MORE_COLLISIONS: value = a->TxMoreCollisions; break;
    case OID_802_3_XMIT_DEFERRED: value = a->TxDeferred; break;
    case OID_802_3_XMIT_MAX_COLLISIONS: value = a->TxMaxCollisions; break;
    case OID_802_3_RCV_OVERRUN: value = a->RxOverruns; break;
    case OID_802_3_XMIT_UNDERRUN: value = a->TxUnderruns; break;
    // This OID and the next report the same counter, so one carrier error shows up in both, while
    // TransmitErrors adds it once.
    case OID_802_3_XMIT_HEARTBEAT_FAILURE: value = a->TxCarrierErrors; break;
    case OID_802_3_XMIT_TIMES_CRS_LOST: value = a->TxCarrierErrors; break;
    case OID_802_3_XMIT_LATE_COLLISIONS: value = a->TxLateCollisions; break;
    default:
        // OID_GEN_BYTES_RCV and OID_GEN_BYTES_XMIT among them.
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Always 8 bytes; QueryCounter cuts the value down for a smaller buffer. A count of
    // 0x100000005 read into 4 bytes arrives as 5.
    NdisMoveMemory(out, &value, sizeof(value));
    return NDIS_STATUS_SUCCESS;
}
