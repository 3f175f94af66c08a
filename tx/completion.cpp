// Transmit completion: finished blocks are released in ring order, sent
// frames counted, finished lists completed, and waiting lists restarted.
#include "tx/queue.h"

namespace {

#define ETH_GROUP_BIT 0x01

bool BlockFinished(TxControlBlock* block) {
    if (block->Flags & TcbSgPending) {
        return false;  // its list has not come: nothing built yet
    }
    if (block->Flags & TcbDropped) {
        return true;  // nothing was handed to the controller
    }
    if (block->DescriptorCount == 0 || block->LastDescriptor == NULL) {
        return false;
    }
    volatile HwDescriptor* last = block->LastDescriptor;
    return (last->Opts1 & DESC_OWN) == 0;
}

bool IsBroadcast(const UCHAR* address) {
    for (int i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        if (address[i] != 0xFF) {
            return false;
        }
    }
    return true;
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
    CompletionChain chain = {NULL, NULL};
    while (adapter->TxBusyCount > 0 && BlockFinished(adapter->TxHead)) {
        TxControlBlock* block = adapter->TxHead;
        if (!(block->Flags & TcbDropped)) {
            CountTxFrame(adapter, block->NetBuffer);
        }
        // Status stays as recorded: SUCCESS from acceptance unless one of
        // the list's buffers failed, which must not be reported as sent.
        PNET_BUFFER_LIST list = ReleaseTcb(adapter, block);
        if (list != NULL) {
            AppendToChain(&chain, list);
        }
    }
    CompleteChainAtDpc(adapter, chain.Head);
}

NDIS_STATUS DrainWaitQueue(Adapter* adapter) {
    if (AdapterFlags(adapter) & SendBlockMask) {
        return NDIS_STATUS_SUCCESS;
    }
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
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
    // Only the current MDL is read. Fewer than six bytes in it: the class
    // cannot be told, and the frame is counted as directed.
    if (mdl->ByteCount < offset || mdl->ByteCount - offset < ETH_ADDRESS_LENGTH) {
        adapter->TxDirectedFrames++;
        adapter->TxDirectedBytes += bytes;
        return;
    }
    const UCHAR* destination = start + offset;
    if (IsBroadcast(destination)) {
        adapter->TxBroadcastFrames++;
        adapter->TxBroadcastBytes += bytes;
    } else if (destination[0] & ETH_GROUP_BIT) {
        adapter->TxMulticastFrames++;
        adapter->TxMulticastBytes += bytes;
    } else {
        adapter->TxDirectedFrames++;
        adapter->TxDirectedBytes += bytes;
    }
}
