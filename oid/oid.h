// Requests: dispatch of OID requests, queries, sets and receive filtering,
// power transitions, statistics and the driver's private OIDs.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"
#include "hw/hw.h"
#include "intr/intr.h"
#include "rx/rx.h"

// ---- The supported-OID list reported to NDIS and answered for OID_GEN_SUPPORTED_LIST ----------

#define OID_TABLE_COUNT 69
extern const NDIS_OID OidTable[OID_TABLE_COUNT];

// ---- The driver's own OIDs (vendor range) --------------------------------------------------------

#define OID_CUSTOM_COUNTER 0xFFA0C901u
#define OID_CUSTOM_COUNTER_NEXT 0xFFA0C902u
#define OID_CUSTOM_ADDRESS_WORD 0xFFA0C903u
#define OID_CUSTOM_VENDOR_NAME 0xFFA0C904u
#define OID_CUSTOM_ARITHMETIC 0xFFA0C905u

#define CUSTOM_METHOD_ADD 1
#define CUSTOM_METHOD_SUBTRACT 2

// The largest lookahead, frame and total sizes the adapter reports.
#define MAX_LOOKAHEAD 1586
#define MAX_FRAME_SIZE 1586
#define BLOCK_SIZE 1600
#define MAX_SEND_PACKETS 10

// Packet filter bits a protocol may set: every type the controller can tell
// apart, promiscuous included.
#define ACCEPTED_PACKET_FILTER 0x2Fu
// What the general attributes advertise: the same without promiscuous, which
// a set still accepts. Kept so on purpose; the README says what a user sees.
#define ADVERTISED_PACKET_FILTERS (ACCEPTED_PACKET_FILTER & ~(ULONG)NDIS_PACKET_TYPE_PROMISCUOUS)

// What the receiver takes for a packet filter.
RxFilter RxFilterFor(ULONG packetFilter);
// Takes the accepted bits of a packet filter into HwPacketFilter and
// reprograms the receiver when they changed. Called with AdapterLock held.
void ApplyPacketFilter(Adapter* adapter, ULONG filter);

// ---- Entry points of the request path ------------------------------------------------------------

NDIS_STATUS QueryInformation(Adapter* adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS SetInformation(Adapter* adapter, PNDIS_OID_REQUEST request);
NDIS_STATUS MethodRequest(Adapter* adapter, PNDIS_OID_REQUEST request);

// Private OIDs: a query answered here returns true and sets *status.
bool QueryPrivate(Adapter* adapter, PNDIS_OID_REQUEST request, NDIS_STATUS* status);
NDIS_STATUS SetPrivateCounter(Adapter* adapter, PNDIS_OID_REQUEST request);

// ---- Statistics ------------------------------------------------------------------------------------

// True for the OIDs whose answer is an 8-byte counter (OID_GEN_STATISTICS excluded).
bool IsCounterOid(NDIS_OID oid);
// For OID_GEN_STATISTICS `out` is a zeroed NDIS_STATISTICS_INFO; otherwise an 8-byte value.
NDIS_STATUS QueryStatistics(Adapter* adapter, NDIS_OID oid, PVOID out);

// ---- Power -----------------------------------------------------------------------------------------

// The set-power request: it may pend (only a low-power request does), in which
// case it is stored as the pending request in the same step that found frames
// still held by the stack.
NDIS_STATUS SetPower(Adapter* adapter, ULONG state, PNDIS_OID_REQUEST request);
void SetPowerD0(Adapter* adapter);
NDIS_STATUS SetPowerLow(Adapter* adapter, ULONG state, PNDIS_OID_REQUEST request);

// Takes the pending request away (AdapterLock held), for a path that ends it
// other than by completing the transition: cancel and reset. A low-power
// transition it abandons leaves the adapter in D0, so D0 is published before
// the request is gone: the interrupt path reads both without a lock and takes
// "no request, low state asked for" as low power reached.
PNDIS_OID_REQUEST TakePendingOidRequest(Adapter* adapter);

// Called with RxLock held at DISPATCH_LEVEL by the receive paths once the last
// indicated frame is back; returns with RxLock held again. Finishes the pending
// low-power request, if one is still pending.
void CompletePendingSetPower(Adapter* adapter);

// The interrupt path reads the power states and the pending request without
// a lock; they are published with release stores.
inline void PublishPowerState(ULONG* field, ULONG state) {
    __atomic_store_n(field, state, __ATOMIC_RELEASE);
}

// True when `request` is a set-power request (the one request that may pend).
inline bool IsSetPowerRequest(const NDIS_OID_REQUEST* request) {
    return request != NULL && request->RequestType == NdisRequestSetInformation &&
           request->DATA.SET_INFORMATION.Oid == OID_PNP_SET_POWER;
}
