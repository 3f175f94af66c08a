// From the packet filter a protocol sets to what the controller's receiver
// takes.
#include "driver/adapter.h"

RxFilter RxFilterFor(ULONG packetFilter) {
    if (packetFilter & NDIS_PACKET_TYPE_PROMISCUOUS) {
        return {kRxConfigAcceptAllPhys | kRxConfigAcceptStation | kRxConfigAcceptMulticast |
                    kRxConfigAcceptBroadcast,
                TRUE};
    }
    if (packetFilter & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST)) {
        // The driver never computes an exact hash, so multicast reception
        // needs the hash registers open: closed, they would reject every
        // multicast frame the protocol asked for and undo a list just set.
        return {kRxConfigAcceptStation | kRxConfigAcceptMulticast, TRUE};
    }
    if (packetFilter & NDIS_PACKET_TYPE_DIRECTED) {
        return {kRxConfigAcceptStation, FALSE};
    }
    return kRxFilterStationAndBroadcast;
}

void ApplyPacketFilter(Adapter* adapter, ULONG filter) {
    ULONG kept = filter & kAcceptedPacketFilters;
    if (kept != adapter->HwPacketFilter) {
        adapter->HwPacketFilter = kept;
        adapter->Hw.RxMode = RxFilterFor(kept);
        ProgramRxMode(&adapter->Hw);
    }
}
