// Transmit completion: finished blocks are released in ring order, sent
// frames counted, finished lists completed, and waiting lists restarted.
#include "tx/queue.h"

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
        TcbState state = block->State;
        if (state != TcbState::kCommitted) {
            if (state == TcbState::kAwaitingList) {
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
            CountFrameClass(&adapter->TxClass, block->NetBuffer, FrameSource::kProtocol);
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
    if ((AdapterFlags(adapter) & kSendBlockMask) == 0) {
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
    TcbState state = block->State;
    block->HangTicks = 0;
    adapter->TxBusyCount--;
    adapter->TxHead = block->Next;

    if (state == TcbState::kAwaitingList && buffer != NULL) {
        // Released before its list came (abort): the list still arrives, for
        // this block and this buffer, and must go back to NDIS before the
        // block carries anything else. Until then the frame's NET_BUFFER_LIST
        // stays ours: NDIS takes no list back while one of its buffers still
        // holds a scatter/gather list. The frame is counted off its list when
        // the late list has been given back.
        block->State = TcbState::kLate;
        block->Flags &= kTcbDispatchWaits;
        return NULL;
    } else if (buffer != NULL) {
        // NDIS built the list in the block's own buffer: the block stays out
        // of use until the list is given back.
        block->State = TcbState::kReleasing;
        ReleaseLockFromDpc(&adapter->TxLock);
        NdisMFreeNetBufferSGList(adapter->DmaHandle, sgList, buffer);
        AcquireLockAtDpc(&adapter->TxLock);
        block->NetBuffer = NULL;
        FreeBlock(block);
    } else {
        FreeBlock(block);
    }

    if (list != NULL && DropOutstanding(list, 1)) {
        NET_BUFFER_LIST_NEXT_NBL(list) = NULL;
        return list;
    }
    return NULL;
}
