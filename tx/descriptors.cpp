// Scatter/gather lists from NDIS become transmit descriptors: in place for up
// to 8 pieces, else one piece copied into the block's staging buffer.
#include "tx/queue.h"

namespace {

#define TX_MIN_FRAME 60  // a staged frame is padded to this

// The two halves of Opts1 are written with 16-bit accesses: the length half
// (low) and the flag half (high), each its own store the device may see.
typedef USHORT __attribute__((may_alias)) DescriptorHalf;
#define FLAG_HALF(bits) ((USHORT)((bits) >> 16))

volatile DescriptorHalf* Halves(HwDescriptor* d) {
    return (volatile DescriptorHalf*)&d->Opts1;
}
void WriteLength(HwDescriptor* d, ULONG length) {
    Halves(d)[0] = (USHORT)length;
}
USHORT ReadFlagHalf(HwDescriptor* d) {
    return Halves(d)[1];
}
void WriteFlagHalf(HwDescriptor* d, USHORT flags) {
    Halves(d)[1] = flags;
}

HwDescriptor* WritePiece(Adapter* adapter, HwDescriptor* d, ULONG64 address, ULONG length) {
    volatile HwDescriptor* v = d;
    v->AddrLow = (ULONG)address;
    v->AddrHigh = (ULONG)(address >> 32);
    WriteLength(d, length);
    return NextDescriptor(adapter, d);
}

PUCHAR SystemAddress(PMDL mdl) {
    return (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// A delivered frame that will not be sent: it finishes in ring order with
// the others, and its list records why.
void DropFrame(TxControlBlock* block, NDIS_STATUS status) {
    block->Flags = (block->Flags & ~TcbSgPending) | TcbDropped;
    block->DescriptorCount = 0;
    RecordFailure(block->NetBufferList, status);
}

// Builds the frame's descriptors, staging it when it is in too many pieces.
void ProcessFrame(Adapter* adapter, TxControlBlock* block, PSCATTER_GATHER_LIST list) {
    PNET_BUFFER buffer = block->NetBuffer;
    // Also the largest frame mapped (MaximumPhysicalMapping): a longer one
    // could neither be staged nor described by a 16-bit length.
    if (NET_BUFFER_DATA_LENGTH(buffer) > TX_STAGING_SIZE) {
        DropFrame(block, NDIS_STATUS_INVALID_LENGTH);
        return;
    }
    if (list->NumberOfElements <= TX_DESCRIPTORS_PER_TCB) {
        if (BuildTxDescriptors(adapter, block, list) != NDIS_STATUS_SUCCESS) {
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
    block->Flags |= TcbStaged;
    SCATTER_GATHER_LIST one;
    one.NumberOfElements = 1;
    one.Reserved = 0;
    one.Elements[0].Address.QuadPart = (LONGLONG)staging->AlignedPa;
    one.Elements[0].Length = copied < TX_MIN_FRAME ? TX_MIN_FRAME : copied;
    one.Elements[0].Reserved = 0;
    BuildTxDescriptors(adapter, block, &one);
}

// A list for a block an abort released before the list came: given back to
// NDIS, and only then is the block free again and the frame counted off its
// NET_BUFFER_LIST, which may complete now.
void ReturnLateList(Adapter* adapter, TxControlBlock* block, PSCATTER_GATHER_LIST list) {
    PNET_BUFFER buffer = block->NetBuffer;
    PNET_BUFFER_LIST owner = block->NetBufferList;
    KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
    if (list != NULL && buffer != NULL) {
        NdisMFreeNetBufferSGList(adapter->DmaHandle, list, buffer);
    }
    KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);
    block->Flags = 0;
    block->NetBuffer = NULL;
    block->NetBufferList = NULL;
    if (owner != NULL && DropOutstanding(owner, 1)) {
        NET_BUFFER_LIST_NEXT_NBL(owner) = NULL;
        CompleteChainAtDpc(adapter, owner);
    }
}

}  // namespace

void NTAPI MiniportProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGatherList,
                                 PVOID Context) {
    (void)DeviceObject;
    (void)Reserved;
    TxControlBlock* block = (TxControlBlock*)Context;
    Adapter* adapter = block->OwnerAdapter;
    KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);
    block->SgList = ScatterGatherList;
    ULONG flags = block->Flags;
    // Read now: once finished the block may be taken again.
    PNET_BUFFER_LIST owner = block->NetBufferList;
    block->Flags &= ~TcbSgDeferred;

    if (flags & TcbInUse) {
        ProcessFrame(adapter, block, ScatterGatherList);
    } else {
        ReturnLateList(adapter, block, ScatterGatherList);
    }
    if (flags & TcbSgDeferred) {
        // The send path stopped at this block; it goes on from here. A frame
        // dropped at the head gets no interrupt, so it finishes now.
        if ((block->Flags & TcbDropped) && block == adapter->TxHead) {
            ReleaseFinishedBlocks(adapter);
        }
        EndDispatch(adapter, owner);
    }
    if (!(flags & TcbInUse) || (flags & TcbSgDeferred)) {
        DrainWaitQueue(adapter);
    }
    KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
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
    if (copied > 0 && copied < TX_MIN_FRAME) {
        NdisZeroMemory(destination, TX_MIN_FRAME - copied);
    }
    staging->Mdl->ByteCount = copied;
    return copied;
}

NDIS_STATUS BuildTxDescriptors(Adapter* adapter, TxControlBlock* controlBlock, PSCATTER_GATHER_LIST sgList) {
    HwDescriptor* d = controlBlock->FirstDescriptor;
    ULONG count = 0;
    ULONG64 skip = 0;
    if (!(controlBlock->Flags & TcbStaged)) {
        skip = NET_BUFFER_CURRENT_MDL_OFFSET(controlBlock->NetBuffer);
    }
    for (ULONG i = 0; i < sgList->NumberOfElements && count < TX_DESCRIPTORS_PER_TCB; i++) {
        const SCATTER_GATHER_ELEMENT* e = &sgList->Elements[i];
        if (e->Length <= skip) {
            // Before the frame (zero-length pieces are passed over too).
            skip -= e->Length;
            continue;
        }
        d = WritePiece(adapter, d, (ULONG64)e->Address.QuadPart + skip, e->Length - (ULONG)skip);
        skip = 0;
        count++;
    }
    controlBlock->DescriptorCount = count;
    if (count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return CommitTxDescriptors(adapter, controlBlock);
}

NDIS_STATUS CommitTxDescriptors(Adapter* adapter, TxControlBlock* controlBlock) {
    controlBlock->Flags &= ~TcbSgPending;
    HwDescriptor* first = controlBlock->FirstDescriptor;
    HwDescriptor* d = first;
    for (ULONG i = 0; i < controlBlock->DescriptorCount; i++) {
        USHORT flags = ReadFlagHalf(d) & FLAG_HALF(DESC_EOR);
        if (i == 0) {
            flags |= FLAG_HALF(DESC_FS);
        }
        if (i + 1 == controlBlock->DescriptorCount) {
            flags |= FLAG_HALF(DESC_LS);
            controlBlock->LastDescriptor = d;
        }
        WriteFlagHalf(d, flags);
        d = NextDescriptor(adapter, d);
    }
    adapter->TxNextDescriptor = d;

    // Addresses, lengths and flags are in place before any OWN. The later
    // descriptors are handed over before the first: a controller still
    // walking the ring must not start a frame whose rest it does not own.
    KeMemoryBarrier();
    for (d = NextDescriptor(adapter, first); d != adapter->TxNextDescriptor; d = NextDescriptor(adapter, d)) {
        WriteFlagHalf(d, ReadFlagHalf(d) | FLAG_HALF(DESC_OWN));
    }
    KeMemoryBarrier();
    WriteFlagHalf(first, ReadFlagHalf(first) | FLAG_HALF(DESC_OWN));

    HwCommand(adapter, HwCmdTxStart);
    return NDIS_STATUS_SUCCESS;
}
