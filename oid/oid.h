// Requests: dispatch of OID requests, queries, sets and receive filtering,
// statistics and the driver's private OIDs. The power transitions the
// set-power request asks for are the power state machine's (power/).
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"

MINIPORT_OID_REQUEST MiniportOidRequest;
MINIPORT_CANCEL_OID_REQUEST MiniportCancelOidRequest;

// ---- The supported-OID list reported to NDIS and answered for OID_GEN_SUPPORTED_LIST ----------

extern const NDIS_OID OidTable[];
extern const ULONG kOidTableCount;

// ---- The driver's own OIDs (vendor range) --------------------------------------------------------

constexpr NDIS_OID kOidCustomCounter = 0xFFA0C901u;
constexpr NDIS_OID kOidCustomCounterNext = 0xFFA0C902u;
constexpr NDIS_OID kOidCustomAddressWord = 0xFFA0C903u;
constexpr NDIS_OID kOidCustomVendorName = 0xFFA0C904u;
constexpr NDIS_OID kOidCustomArithmetic = 0xFFA0C905u;

constexpr ULONG kCustomMethodAdd = 1;
constexpr ULONG kCustomMethodSubtract = 2;

// The largest lookahead and frame the adapter reports: a frame buffer less
// the Ethernet header. The total and block sizes are the buffer itself.
constexpr ULONG kMaxFrameBytes = kFrameBufferBytes - kEthHeaderBytes;
constexpr ULONG kMaxSendPackets = 10;

// ---- The controller's counters -------------------------------------------------------------

// Takes a fresh dump and copies it into the adapter's hardware counters. A
// dump that does not complete sets kHardwareError and keeps the previous
// values. PASSIVE_LEVEL.
void RefreshTallyCounters(Adapter* adapter);

// Tells the controller where to dump, takes one dump and zeroes the
// tally-fed counters.
void ResetStatistics(Adapter* adapter);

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
