// Non-paged lookaside lists over the 32-bit kernel's own record, as an
// image uses them: the kernel fills the record in, and the image allocates
// and frees inline, popping and pushing the record's interlocked S-list and
// calling the record's pool routines on a miss. The emulation sees every
// pop, push and pool call, so the verifier tracks each entry as it does the
// linked-in driver's (held, freed twice, leaked at the end).
#pragma once

#include "ddk/ddk.h"

namespace emu::image {

struct KernelSListHeader {
    SINGLE_LIST_ENTRY* next;
    USHORT depth;
    USHORT sequence;
};

struct KernelLookaside {
    KernelSListHeader listHead;
    USHORT depth;
    USHORT maximumDepth;
    ULONG totalAllocates;
    ULONG allocateMisses;
    ULONG totalFrees;
    ULONG freeMisses;
    ULONG type;
    ULONG tag;
    ULONG size;
    PALLOCATE_FUNCTION allocate;
    PFREE_FUNCTION free;
    LIST_ENTRY listEntry;
    ULONG lastTotalAllocates;
    ULONG lastAllocateMisses;
    ULONG future[2];
    KSPIN_LOCK lock;
};

void NTAPI initializeKernelLookaside(KernelLookaside* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void NTAPI deleteKernelLookaside(KernelLookaside* list);
SINGLE_LIST_ENTRY* FASTCALL popEntrySList(KernelSListHeader* head);
SINGLE_LIST_ENTRY* FASTCALL pushEntrySList(KernelSListHeader* head, SINGLE_LIST_ENTRY* entry);

}  // namespace emu::image
