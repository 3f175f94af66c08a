// Scatter/gather lists from NDIS become transmit descriptors: in place for up
// to 8 pieces, else one piece copied into the block's staging buffer.
#include "tx/queue.h"

namespace {

constexpr ULONG kTxMinFrameBytes = 60;  // a staged frame is padded to this

// The two halves of Opts1 are written with 16-bit accesses: the length half
// (low) and the flag half (high), each its own store the device may see.
typedef USHORT __attribute__((may_alias)) DescriptorHalf;
constexpr USHORT FlagHalf(ULONG bits) {
    return (USHORT)(bits >> 16);
}

volatile DescriptorHalf* Halves(HwDescriptor* d) {
    return (volatile DescriptorHalf*)&d->Opts1;
}
void WriteLength(HwDescriptor* d, ULONG length) {
    Halves(d)[0] = (USHORT)length;
}
void WriteFlagHalf(HwDescriptor* d, USHORT flags) {
    Halves(d)[1] = flags;
}

PUCHAR SystemAddress(PMDL mdl) {
    return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// Writes one descriptor per piece of `sgList` from the block's first
// descriptor on and hands them to the controller; false, with nothing
// handed over, when the list holds no byte to send. The list has at most 8
// elements (the callers see to it), the descriptors a block may use. `skip`
// is how far into the list the frame starts; `flags` are the block's Flags.
//
// Addresses and lengths go first. Each flag half is then written once, OWN
// with FS, LS and EOR in the same store, so the controller never sees OWN
// beside stale flags; the later descriptors are handed over before the first,
// so a controller still walking the ring never starts a frame whose rest it
// does not own. EOR stays where the ring ends, the only descriptor that
// carries it: it is known from the position, not read back from the device's
// memory. The controller is told to poll by whoever ends the dispatch
// (KickTransmitter), once for all the frames handed over meanwhile.
__attribute__((always_inline)) inline bool BuildTxDescriptors(Adapter* adapter, TxControlBlock* block,
                                                              PSCATTER_GATHER_LIST sgList, ULONG skip) {
    HwDescriptor* const base = adapter->TxRingBase;
    HwDescriptor* const ringLast = adapter->TxRingLast;
    HwDescriptor* const first = block->FirstDescriptor;
    HwDescriptor* d = first;
    HwDescriptor* last = first;
    ULONG count = 0;
    const SCATTER_GATHER_ELEMENT* e = sgList->Elements;
    const SCATTER_GATHER_ELEMENT* const stop = e + sgList->NumberOfElements;
    for (; e != stop; e++) {
        if (e->Length <= skip) {
            // Before the frame (zero-length pieces are passed over too).
            skip -= e->Length;
            continue;
        }
        ULONG64 address = (ULONG64)e->Address.QuadPart + skip;
        volatile HwDescriptor* v = d;
        v->AddrLow = (ULONG)address;
        v->AddrHigh = (ULONG)(address >> 32);
        WriteLength(d, e->Length - skip);
        skip = 0;
        last = d;
        d = d == ringLast ? base : d + 1;
        count++;
    }
    if (count == 0) {
        return false;
    }
    block->DescriptorCount = count;
    block->LastDescriptor = last;
    block->State = TcbState::kCommitted;
    adapter->TxNextDescriptor = d;

    USHORT firstFlags = FlagHalf(kDescOwn | kDescFs) | (first == ringLast ? FlagHalf(kDescEor) : 0);
    if (count == 1) {
        firstFlags |= FlagHalf(kDescLs);
    } else {
        KeMemoryBarrier();
        for (d = first == ringLast ? base : first + 1; d != last; d = d == ringLast ? base : d + 1) {
            WriteFlagHalf(d, FlagHalf(kDescOwn) | (d == ringLast ? FlagHalf(kDescEor) : 0));
        }
        WriteFlagHalf(last, FlagHalf(kDescOwn | kDescLs) | (last == ringLast ? FlagHalf(kDescEor) : 0));
    }
    KeMemoryBarrier();
    WriteFlagHalf(first, firstFlags);
    adapter->TxKickOwed = 1;
    return true;
}

// A delivered frame that will not be sent: it finishes in ring order with
// the others, and its list records why.
void DropFrame(TxControlBlock* block, NDIS_STATUS status) {
    block->State = TcbState::kDropped;
    block->DescriptorCount = 0;
    RecordFailure(block->NetBufferList, status);
}

// Builds the frame's descriptors, staging it when it is in too many pieces.
__attribute__((noinline)) void ProcessFrame(Adapter* adapter, TxControlBlock* block, PSCATTER_GATHER_LIST list) {
    PNET_BUFFER buffer = block->NetBuffer;
    // Also the largest frame mapped (MaximumPhysicalMapping): a longer one
    // could neither be staged nor described by a 16-bit length.
    if (NET_BUFFER_DATA_LENGTH(buffer) > kFrameBufferBytes) {
        DropFrame(block, NDIS_STATUS_INVALID_LENGTH);
        return;
    }
    if (list->NumberOfElements <= kTxDescriptorsPerTcb) {
        if (!BuildTxDescriptors(adapter, block, list, NET_BUFFER_CURRENT_MDL_OFFSET(buffer))) {
            DropFrame(block, NDIS_STATUS_INVALID_LENGTH);  // no byte to send
        }
        return;
    }
    // A record that never got its MDL (start-up shortage) cannot be staged
    // into: such a frame fails alone.
    TxStagingBuffer* staging = UsableStaging(block);
    ULONG copied = staging != NULL ? CopyToStaging(buffer, staging) : 0;
    if (copied == 0) {
        DropFrame(block, NDIS_STATUS_RESOURCES);
        return;
    }
    block->Flags |= kTcbStaged;
    SCATTER_GATHER_LIST one;
    one.NumberOfElements = 1;
    one.Reserved = 0;
    one.Elements[0].Address.QuadPart = (LONGLONG)staging->AlignedPa;
    one.Elements[0].Length = copied < kTxMinFrameBytes ? kTxMinFrameBytes : copied;
    one.Elements[0].Reserved = 0;
    BuildTxDescriptors(adapter, block, &one, 0);
}

// A list for a block an abort released before the list came: given back to
// NDIS, and only then is the block free again and the frame counted off its
// NET_BUFFER_LIST, which may complete now.
void ReturnLateList(Adapter* adapter, TxControlBlock* block, PSCATTER_GATHER_LIST list) {
    PNET_BUFFER buffer = block->NetBuffer;
    PNET_BUFFER_LIST owner = block->NetBufferList;
    ReleaseLockFromDpc(&adapter->TxLock);
    if (list != NULL && buffer != NULL) {
        NdisMFreeNetBufferSGList(adapter->DmaHandle, list, buffer);
    }
    AcquireLockAtDpc(&adapter->TxLock);
    FreeBlock(block);
    block->NetBuffer = NULL;
    block->NetBufferList = NULL;
    if (owner != NULL && DropOutstanding(owner, 1)) {
        NET_BUFFER_LIST_NEXT_NBL(owner) = NULL;
        CompleteChainAtDpc(adapter, owner);
    }
}

// A list delivered after the send path stopped waiting for it, or for a
// block an abort released meanwhile. TxLock held.
__attribute__((noinline)) void ProcessLateDelivery(Adapter* adapter, TxControlBlock* block, PSCATTER_GATHER_LIST list,
                                                   bool inUse, bool dispatchWaits) {
    // Read now: once finished the block may be taken again.
    PNET_BUFFER_LIST owner = block->NetBufferList;
    block->Flags &= ~kTcbDispatchWaits;
    if (inUse) {
        ProcessFrame(adapter, block, list);
    } else {
        ReturnLateList(adapter, block, list);
    }
    if (dispatchWaits) {
        // The send path stopped at this block; it goes on from here. A frame
        // dropped at the head gets no interrupt, so it finishes now.
        if (block->State == TcbState::kDropped && block == adapter->TxHead) {
            ReleaseFinishedBlocks(adapter);
        }
        EndDispatch(adapter, owner);
    }
    // Also polls the transmitter for this frame: no dispatch waits for it.
    DrainWaitQueue(adapter);
}

}  // namespace

void NTAPI MiniportProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGatherList,
                                 PVOID Context) {
    (void)DeviceObject;
    (void)Reserved;
    TxControlBlock* block = (TxControlBlock*)Context;
    Adapter* adapter = block->OwnerAdapter;
    AcquireLockAtDpc(&adapter->TxLock);
    block->SgList = ScatterGatherList;
    PNET_BUFFER buffer = block->NetBuffer;
    if (block->State != TcbState::kAwaitingList || (block->Flags & kTcbDispatchWaits) != 0) {
        ProcessLateDelivery(adapter, block, ScatterGatherList, BlockInUse(block),
                            (block->Flags & kTcbDispatchWaits) != 0);
    } else if (ScatterGatherList->NumberOfElements <= kTxDescriptorsPerTcb &&
               NET_BUFFER_DATA_LENGTH(buffer) <= kFrameBufferBytes) {
        // The usual case: a frame sent in place, delivered while the send
        // path waits for it. That dispatch goes on with the next frame and
        // polls the transmitter.
        if (!BuildTxDescriptors(adapter, block, ScatterGatherList, NET_BUFFER_CURRENT_MDL_OFFSET(buffer))) {
            DropFrame(block, NDIS_STATUS_INVALID_LENGTH);  // no byte to send
        }
    } else {
        ProcessFrame(adapter, block, ScatterGatherList);
    }
    ReleaseLockFromDpc(&adapter->TxLock);
}

ULONG CopyToStaging(PNET_BUFFER netBuffer, TxStagingBuffer* staging) {
    PUCHAR destination = (PUCHAR)staging->AlignedVa;
    ULONG skip = NET_BUFFER_DATA_OFFSET(netBuffer);
    ULONG remaining = NET_BUFFER_DATA_LENGTH(netBuffer);
    ULONG copied = 0;
    if (remaining > staging->Length) {
        return 0;  // nothing is written beyond the buffer
    }
    for (PMDL mdl = NET_BUFFER_FIRST_MDL(netBuffer); mdl != NULL && remaining > 0; mdl = mdl->Next) {
        PUCHAR address = SystemAddress(mdl);
        if (address == NULL) {
            return 0;
        }
        if (mdl->ByteCount > skip) {
            ULONG length = mdl->ByteCount - skip;
            if (length > remaining) {
                length = remaining;
            }
            NdisMoveMemory(destination, address + skip, length);
            destination += length;
            copied += length;
            remaining -= length;
            skip = 0;
        } else {
            skip -= mdl->ByteCount;
        }
    }
    if (remaining > 0) {
        return 0;  // the chain ended short of the frame: never send a cut frame
    }
    if (copied > 0 && copied < kTxMinFrameBytes) {
        NdisZeroMemory(destination, kTxMinFrameBytes - copied);
    }
    staging->Mdl->ByteCount = copied;
    return copied;
}
