// The receive filter: RxConfig and the multicast hash registers.
#include "driver/adapter.h"
#include "hw/hw.h"

namespace {

// Variants whose hash registers stay open whatever the filter.
bool HashAlwaysOpen(ULONG macVersion) {
    return macVersion >= 11 && macVersion <= 15;
}

}  // namespace

void ProgramRxMode(Adapter* adapter) {
    ULONG filter = adapter->HwPacketFilter;
    ULONG accept;
    ULONG hash;
    if (filter & NDIS_PACKET_TYPE_PROMISCUOUS) {
        accept = RX_CONFIG_ACCEPT_ALL_PHYS | RX_CONFIG_ACCEPT_STATION | RX_CONFIG_ACCEPT_MULTICAST |
                 RX_CONFIG_ACCEPT_BROADCAST;
        hash = MAR_ACCEPT_ALL;
    } else if (filter & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST)) {
        // The driver never computes an exact hash, so multicast reception
        // needs the hash registers open: closed, they would reject every
        // multicast frame the protocol asked for and undo a list just set.
        accept = RX_CONFIG_ACCEPT_STATION | RX_CONFIG_ACCEPT_MULTICAST;
        hash = MAR_ACCEPT_ALL;
    } else if (filter & NDIS_PACKET_TYPE_DIRECTED) {
        accept = RX_CONFIG_ACCEPT_STATION;
        hash = MAR_ACCEPT_NONE;
    } else {
        accept = RX_CONFIG_ACCEPT_STATION | RX_CONFIG_ACCEPT_BROADCAST;
        hash = MAR_ACCEPT_ALL;
    }

    PVOID io = adapter->IoBase;
    ULONG keep = ChipTable[adapter->Chip.TableIndex].RxConfigMask;
    RegWrite32(io, RegRxConfig, (RegRead32(io, RegRxConfig) & keep) | accept | RX_CONFIG_FIXED);

    if (HashAlwaysOpen(adapter->Chip.MacVersion)) {
        hash = MAR_ACCEPT_ALL;
    }
    RegWrite32(io, RegMar0, hash);
    RegWrite32(io, RegMar4, hash);
}

NDIS_STATUS ApplyPacketFilter(Adapter* adapter, ULONG filter) {
    ULONG hw = filter & HW_PACKET_FILTER_MASK;
    if (hw != adapter->HwPacketFilter) {
        adapter->HwPacketFilter = hw;
        ProgramRxMode(adapter);
    }
    return NDIS_STATUS_SUCCESS;
}
