// Transmit completion: finished blocks are released in ring order, sent
// frames counted, finished lists completed, and waiting lists restarted.
#include "tx/queue.h"

namespace {

#define ETH_GROUP_BIT 0x01

// By destination class, as the receive side counts: the group bit first, so
// a directed frame is told by one byte. The broadcast test folds the six
// bytes into one comparison.
__attribute__((always_inline)) inline void CountTxFrameInline(Adapter* adapter, PNET_BUFFER netBuffer) {
    if (netBuffer == NULL || NET_BUFFER_CURRENT_MDL(netBuffer) == NULL) {
        return;
    }
    PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    PUCHAR start = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (start == NULL) {
        return;  // not counted: its header cannot be read
    }
    ULONG64 bytes = NET_BUFFER_DATA_LENGTH(netBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    const UCHAR* d = start + offset;
    // Only the current MDL is read. Fewer than six bytes in it: the class
    // cannot be told, and the frame is counted as directed.
    if ((ULONG64)offset + ETH_ADDRESS_LENGTH > mdl->ByteCount || (d[0] & ETH_GROUP_BIT) == 0) {
        adapter->TxDirectedFrames++;
        adapter->TxDirectedBytes += bytes;
    } else if ((d[0] & d[1] & d[2] & d[3] & d[4] & d[5]) == 0xFF) {
        adapter->TxBroadcastFrames++;
        adapter->TxBroadcastBytes += bytes;
    } else {
        adapter->TxMulticastFrames++;
        adapter->TxMulticastBytes += bytes;
    }
}

}  // namespace

NDIS_STATUS CompleteTransmits(Adapter* adapter) {
    if (adapter->TxBusyCount == 0 && adapter->TxWaitHead == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    ReleaseFinishedBlocks(adapter);
    return DrainWaitQueue(adapter);
}

void ReleaseFinishedBlocks(Adapter* adapter) {
    // The lists to complete, in ring order; ReleaseTcb ends each with NULL.
    PNET_BUFFER_LIST head = NULL;
    PNET_BUFFER_LIST* tail = &head;
    while (adapter->TxBusyCount > 0) {
        TxControlBlock* block = adapter->TxHead;
        ULONG flags = block->Flags;
        if (flags & (TcbSgPending | TcbDropped)) {
            if (flags & TcbSgPending) {
                break;  // its list has not come: nothing is built yet
            }
            // Dropped: nothing was handed to the controller, nothing is counted.
        } else {
            // Committed: LastDescriptor is this frame's, and the controller
            // clears its OWN last.
            volatile HwDescriptor* last = block->LastDescriptor;
            if (last == NULL || (last->Opts1 & kDescOwn) != 0) {
                break;
            }
            CountTxFrameInline(adapter, block->NetBuffer);
        }
        // Status stays as recorded: SUCCESS from acceptance unless one of
        // the list's buffers failed, which must not be reported as sent.
        PNET_BUFFER_LIST list = ReleaseTcb(adapter, block);
        if (list != NULL) {
            *tail = list;
            tail = &NET_BUFFER_LIST_NEXT_NBL(list);
        }
    }
    CompleteChainAtDpc(adapter, head);
}

NDIS_STATUS DrainWaitQueue(Adapter* adapter) {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if ((AdapterFlags(adapter) & SendBlockMask) == 0) {
        while (adapter->TxWaitHead != NULL) {
            if (adapter->TxBusyCount >= adapter->TxCount || adapter->TxCurrentNbl != NULL) {
                break;
            }
            adapter->TxCurrentNbl = adapter->TxWaitHead;
            status = SendNetBufferList(adapter, adapter->TxWaitHead, TRUE);
            if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) {
                break;
            }
        }
    }
    // One poll for every frame started here, and for a frame whose late
    // scatter/gather list was just committed (MiniportProcessSGList).
    KickTransmitter(adapter);
    return status;
}

PNET_BUFFER_LIST ReleaseTcb(Adapter* adapter, TxControlBlock* block) {
    PNET_BUFFER buffer = block->NetBuffer;
    PSCATTER_GATHER_LIST sgList = block->SgList;
    PNET_BUFFER_LIST list = block->NetBufferList;
    ULONG flags = block->Flags;
    block->HangTicks = 0;
    adapter->TxBusyCount--;
    adapter->TxHead = block->Next;

    if (buffer != NULL && (flags & TcbSgPending)) {
        // Released before its list came (abort): the list still arrives, for
        // this block and this buffer, and must go back to NDIS before the
        // block carries anything else. Until then the frame's NET_BUFFER_LIST
        // stays ours: NDIS takes no list back while one of its buffers still
        // holds a scatter/gather list. The frame is counted off its list when
        // the late list has been given back.
        block->Flags = TcbSgLate | (flags & TcbSgDeferred);
        return NULL;
    } else if (buffer != NULL) {
        // NDIS built the list in the block's own buffer: the block stays out
        // of use until the list is given back.
        block->Flags = TcbSgReleasing;
        KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
        NdisMFreeNetBufferSGList(adapter->DmaHandle, sgList, buffer);
        KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);
        block->NetBuffer = NULL;
        block->Flags = 0;
    } else {
        block->Flags = 0;
    }

    if (list != NULL && DropOutstanding(list, 1)) {
        NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
        return list;
    }
    return NULL;
}

void CountTxFrame(Adapter* adapter, PNET_BUFFER netBuffer) {
    CountTxFrameInline(adapter, netBuffer);
}
