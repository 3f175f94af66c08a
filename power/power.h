// The power state machine: the device power states, the one request that may
// pend (a set-power request waiting for the stack to give back its frames),
// and the transitions to a low state and back to D0.
//
// It sits below the data path: the receive path and link-up finish a pending
// low-power transition and ask whether low power is requested, so the machine
// may call nothing of theirs. The part of a return to D0 that belongs to the
// data path (restarting the receiver, unmasking the interrupts) is left to the
// request that asked for D0.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"

// The set-power request: it may pend (only a low-power request does), in which
// case it is stored as the pending request in the same step that found frames
// still held by the stack. A return to D0 publishes D0 and restores the packet
// filter; the caller restarts reception (see ResumeReception in oid/).
NDIS_STATUS SetPower(Adapter* adapter, ULONG state, PNDIS_OID_REQUEST request);

// Takes the pending request away (AdapterLock held), for a path that ends it
// other than by completing the transition: cancel and reset. A low-power
// transition it abandons leaves the adapter in D0, so D0 is published before
// the request is gone: the interrupt path reads both without a lock and takes
// "no request, low state asked for" as low power reached.
PNDIS_OID_REQUEST TakePendingOidRequest(Adapter* adapter);

// Called with RxLock held at DISPATCH_LEVEL by the receive paths once the last
// indicated frame is back (and by link-up); returns with RxLock held again.
// Finishes the pending low-power request, if one is still pending.
void CompletePendingSetPower(Adapter* adapter);

// A low-power state has been asked for (pending or reached): the receiver
// stays off and waiting sends stay queued.
bool LowPowerRequested(const Adapter* adapter);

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

// True when a set-power request waits and the stack now holds no frame. RxLock held.
inline bool SetPowerWaitsOnNoFrame(const Adapter* adapter) {
    return adapter->RxIndicatedCount == 0 && IsSetPowerRequest(adapter->PendingOidRequest);
}
