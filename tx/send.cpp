// The send path: lists from NDIS get a control block per frame and are
// handed to scatter/gather mapping, or wait on the queue, or fail at once.
#include "tx/queue.h"

namespace {

ULONG CompleteFlagsFor(ULONG sendFlags) {
    return (sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

void FailChain(Adapter* adapter, PNET_BUFFER_LIST chain, NDIS_STATUS status, ULONG completeFlags) {
    for (PNET_BUFFER_LIST list = chain; list != NULL; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
        NET_BUFFER_LIST_STATUS(list) = status;
    }
    CompleteSends(adapter, chain, completeFlags);
}

void Accept(PNET_BUFFER_LIST list) {
    SetOutstanding(list, CountBuffersFrom(NET_BUFFER_LIST_FIRST_NB(list)));
    NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_SUCCESS;
}

// The count a dispatch holds on its list, on top of the list's buffers: with
// TxLock dropped the last buffer may complete on another processor, and the
// list must not go back to NDIS while it is still being walked here.
constexpr LONG kDispatchHold = 1;

void Wait(Adapter* adapter, PNET_BUFFER_LIST list) {
    SetNextToDispatch(list, NET_BUFFER_LIST_FIRST_NB(list));
    QueueAtTail(adapter, list);
}

// The dispatch cannot go on at `buffer` for now: the list waits at the head
// of the queue (where a list from the queue already is), ahead of anything
// queued meanwhile, so frame order holds.
void Postpone(Adapter* adapter, PNET_BUFFER_LIST list, PNET_BUFFER buffer, BOOLEAN fromQueue) {
    SetNextToDispatch(list, buffer);
    if (!fromQueue) {
        QueueAtHead(adapter, list);
    }
}

// A block can be taken only when it is wholly free: not in flight, not
// waiting for a late scatter/gather list, not giving one back.
bool TailBlockFree(Adapter* adapter) {
    return adapter->TxBusyCount < adapter->TxCount && adapter->TxTail->State == TcbState::kFree;
}

TxControlBlock* TakeBlock(Adapter* adapter, PNET_BUFFER_LIST list, PNET_BUFFER buffer) {
    TxControlBlock* block = adapter->TxTail;
    block->OwnerAdapter = adapter;
    block->NetBuffer = buffer;
    block->NetBufferList = list;
    block->FirstDescriptor = TakeDescriptor(adapter);
    block->DescriptorCount = 0;
    adapter->TxBusyCount++;
    adapter->TxTail = block->Next;
    block->State = TcbState::kAwaitingList;  // a free block's flags are clear
    return block;
}

// Mapping failed for `buffer`: the buffer and every later one of the list are
// dropped and the list records the failure.
void DropFromBuffer(Adapter* adapter, PNET_BUFFER_LIST list, TxControlBlock* block, PNET_BUFFER buffer) {
    LONG dropped = CountBuffersFrom(buffer);
    if (BlockInUse(block) && block->NetBuffer == buffer) {
        // Still the block last taken (the dispatch is the only taker): undo.
        adapter->TxBusyCount--;
        adapter->TxTail = block;
        FreeBlock(block);
        block->NetBuffer = NULL;
        block->NetBufferList = NULL;
    } else if (block->State == TcbState::kLate && block->NetBuffer == buffer) {
        // An abort released the block meanwhile, leaving this buffer on its
        // list for the late list; no list will come for it, so the block is
        // free now and the buffer is dropped with the rest.
        FreeBlock(block);
        block->NetBuffer = NULL;
        block->NetBufferList = NULL;
    }
    RecordFailure(list, NDIS_STATUS_RESOURCES);
    DropOutstanding(list, dropped);
}

// The dispatch of one list whose outstanding count already includes the
// dispatch's hold; inlined into the send handler's loop, and reached from the
// queue's drain through SendNetBufferList.
__attribute__((always_inline)) inline NDIS_STATUS DispatchList(Adapter* adapter, PNET_BUFFER_LIST list,
                                                               BOOLEAN fromQueue) {
    PNET_BUFFER buffer = NET_BUFFER_LIST_FIRST_NB(list);
    if (fromQueue) {
        buffer = NextToDispatch(list);
        SetNextToDispatch(list, NULL);
    }
    while (buffer != NULL) {
        if (!TailBlockFree(adapter)) {
            Postpone(adapter, list, buffer, fromQueue);
            EndDispatch(adapter, list);
            return NDIS_STATUS_RESOURCES;
        }
        // Read while the buffer is surely still the list's.
        PNET_BUFFER next = NET_BUFFER_NEXT_NB(buffer);
        TxControlBlock* block = TakeBlock(adapter, list, buffer);

        KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
        NDIS_STATUS status = NdisMAllocateNetBufferSGList(adapter->DmaHandle, buffer, block,
                                                          NDIS_SG_LIST_WRITE_TO_DEVICE, block->SgListBuffer,
                                                          adapter->SgListSize);
        KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);

        if (status != NDIS_STATUS_SUCCESS) {
            DropFromBuffer(adapter, list, block, buffer);
            break;
        }
        // Usually the frame is committed by now (or finished, or being
        // released on another processor), and the dispatch goes on.
        if (block->State != TcbState::kCommitted && BlockInUse(block) && block->NetBuffer == buffer) {
            if (block->State == TcbState::kAwaitingList) {
                // The list is delivered later. The descriptor cursor moves
                // only when a frame is committed, so taking the next block
                // now would give two frames the same descriptors: the
                // dispatch waits, still the current one, until
                // MiniportProcessSGList resumes it.
                block->Flags |= kTcbDispatchWaits;
                Postpone(adapter, list, next, fromQueue);
                return NDIS_STATUS_PENDING;
            }
            if (block == adapter->TxHead) {
                // Dropped, so nothing was handed to the controller and no
                // interrupt will come for it: it finishes here.
                ReleaseFinishedBlocks(adapter);
            }
        }
        buffer = next;
    }
    if (fromQueue) {
        Unqueue(adapter, NULL, list);
    }
    EndDispatch(adapter, list);
    return NDIS_STATUS_PENDING;
}

// Every list of a send call in chain order, with TxLock held at
// DISPATCH_LEVEL and sends not blocked; then one poll of the transmitter for
// all the frames handed over. Out of line, so that the dispatch has the
// registers to itself.
__attribute__((noinline)) void SendChain(Adapter* adapter, PNET_BUFFER_LIST chain) {
    for (PNET_BUFFER_LIST list = chain, next; list != NULL; list = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(list);
        LONG buffers = CountBuffersFrom(NET_BUFFER_LIST_FIRST_NB(list));
        NET_BUFFER_LIST_STATUS(list) = NDIS_STATUS_SUCCESS;
        if (adapter->TxWaitHead == NULL && adapter->TxCurrentNbl == NULL && adapter->TxBusyCount < adapter->TxCount) {
            SetOutstanding(list, buffers + kDispatchHold);
            adapter->TxCurrentNbl = list;
            DispatchList(adapter, list, FALSE);
        } else {
            SetOutstanding(list, buffers);
            Wait(adapter, list);
        }
    }
    KickTransmitter(adapter);
}

}  // namespace

NDIS_STATUS FailStatus(Adapter* adapter) {
    ULONG flags = AdapterFlags(adapter);
    if (flags & kResetInProgress) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if (flags & kHardwareError) {
        return NDIS_STATUS_DEVICE_FAILED;
    }
    if (flags & kMediaDisconnected) {
        return NDIS_STATUS_NO_CABLE;
    }
    return NDIS_STATUS_FAILURE;
}

namespace {

// The part of a send call between taking the lists and having completed or
// queued every one of them.
void SendCall(Adapter* adapter, PNET_BUFFER_LIST lists, ULONG sendFlags) {
    ULONG completeFlags = CompleteFlagsFor(sendFlags);
    if (__atomic_load_n(&adapter->RunState, __ATOMIC_ACQUIRE) != kRunning) {
        FailChain(adapter, lists, NDIS_STATUS_PAUSED, completeFlags);
        return;
    }

    // The dispatch below drops the lock; the hold, not the lock, keeps the
    // IRQL to return to.
    LockHold hold = TakeLock(&adapter->TxLock, (sendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) != 0);

    // Tested again under the lock: a pause may have begun since the test
    // above, and the pause looks at what the transmit side owns under this
    // lock only after it has left kRunning. Either it sees these lists, or
    // they see the pause; none is accepted after the pause has looked.
    if (__atomic_load_n(&adapter->RunState, __ATOMIC_ACQUIRE) != kRunning) {
        DropLock(hold);
        FailChain(adapter, lists, NDIS_STATUS_PAUSED, completeFlags);
        return;
    }

    if (AdapterFlags(adapter) & kSendBlockMask) {
        if (MediaConnectStateOf(adapter) == MediaConnectStateConnected) {
            for (PNET_BUFFER_LIST list = lists, next; list != NULL; list = next) {
                next = NET_BUFFER_LIST_NEXT_NBL(list);
                Accept(list);
                Wait(adapter, list);
            }
            lists = NULL;
        }
    } else {
        SendChain(adapter, lists);
        lists = NULL;
    }

    // Read under the lock; the chain is failed with the lock released.
    NDIS_STATUS failStatus = FailStatus(adapter);
    DropLock(hold);
    if (lists != NULL) {
        FailChain(adapter, lists, failStatus, completeFlags);
    }
}

}  // namespace

void NTAPI MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                      NDIS_PORT_NUMBER PortNumber, ULONG SendFlags) {
    (void)PortNumber;
    Adapter* adapter = (Adapter*)MiniportAdapterContext;
    // Counted before the run state is read, as a pause leaves kRunning before
    // it looks at the count (each side a full barrier between its write and
    // its read): either the pause sees this call, or this call sees the pause
    // and fails its lists, and the pause then waits for the call to end.
    InterlockedIncrement(&adapter->SendCallsInProgress);
    SendCall(adapter, NetBufferLists, SendFlags);
    if (InterlockedDecrement(&adapter->SendCallsInProgress) == 0) {
        ReleasePauseSendHold(adapter);
    }
}

NDIS_STATUS SendNetBufferList(Adapter* adapter, PNET_BUFFER_LIST list, BOOLEAN fromQueue) {
    SetOutstanding(list, Outstanding(list) + kDispatchHold);
    return DispatchList(adapter, list, fromQueue);
}
