// Kernel services the driver uses: IRQL and spin locks, interlocked
// operations, MDLs and their mapping, non-paged lookaside lists, events.
#pragma once

#include "ddk/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- IRQL and spin locks -------------------------------------------------

typedef UCHAR KIRQL, *PKIRQL;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 8  // the level interrupt service routines run at here
#define HIGH_LEVEL 31

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

KIRQL NTAPI KeGetCurrentIrql(void);
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---- Interlocked operations ------------------------------------------------

LONG FASTCALL InterlockedIncrement(LONG volatile* Addend);
LONG FASTCALL InterlockedDecrement(LONG volatile* Addend);
LONG FASTCALL InterlockedExchange(LONG volatile* Target, LONG Value);
LONG FASTCALL InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
// Both return the value before the operation.
#if defined(_WIN32)
// The 32-bit kernel exports neither: drivers get them from the compiler.
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
#else
LONG FASTCALL InterlockedOr(LONG volatile* Destination, LONG Value);
LONG FASTCALL InterlockedAnd(LONG volatile* Destination, LONG Value);
#endif

// ---- Memory ordering --------------------------------------------------------

// A full barrier for the compiler and the processor: every load and store
// before it is complete before any after it. Descriptor words the device
// reads by DMA are stored in program order only across one of these.
#if defined(_WIN32)
inline void KeMemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }  // not an export there
#else
void NTAPI KeMemoryBarrier(void);
#endif

// ---- Events ------------------------------------------------------------------

typedef struct _KEVENT {
    LONG Header[4];
} KEVENT, *PKEVENT;

// ---- MDLs ----------------------------------------------------------------------

typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned start of the described range
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the first byte from StartVa
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

typedef enum _KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE;

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                         ULONG BugCheckOnFailure, ULONG Priority);

#ifdef __cplusplus
}
#endif

// The system address of an MDL's pages: the existing mapping when there is
// one, else a new one (NULL when none can be made).
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}

#ifdef __cplusplus
extern "C" {
#endif

// ---- Pool priorities and lookaside lists ------------------------------------

typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    NormalPoolPriority = 16,
    HighPoolPriority = 32,
} EX_POOL_PRIORITY;

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

typedef PVOID (NTAPI *PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef void (NTAPI *PFREE_FUNCTION)(PVOID Buffer);

#if defined(_WIN32)
// On 32-bit Windows the record is the kernel's own: ExInitializeNPagedLookasideList
// fills it in and links it into the system's list of lookaside lists, and
// allocating and freeing are inline, over the record's interlocked S-list.
typedef union _SLIST_HEADER {
    ULONGLONG Alignment;
    struct {
        SINGLE_LIST_ENTRY Next;
        USHORT Depth;
        USHORT Sequence;
    };
} SLIST_HEADER, *PSLIST_HEADER;

typedef struct _NPAGED_LOOKASIDE_LIST {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;  // the kernel's pool routines when NULL was passed
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    ULONG LastTotalAllocates;
    ULONG LastAllocateMisses;
    ULONG Future[2];
    KSPIN_LOCK Lock;  // no longer used, still part of the layout
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

static_assert(offsetof(NPAGED_LOOKASIDE_LIST, Type) == 0x1C, "lookaside pool type");
static_assert(offsetof(NPAGED_LOOKASIDE_LIST, Allocate) == 0x28, "lookaside allocate routine");
static_assert(offsetof(NPAGED_LOOKASIDE_LIST, ListEntry) == 0x30, "lookaside system list entry");
static_assert(offsetof(NPAGED_LOOKASIDE_LIST, Lock) == 0x48, "lookaside lock");

PSINGLE_LIST_ENTRY FASTCALL InterlockedPopEntrySList(PSLIST_HEADER ListHead);
PSINGLE_LIST_ENTRY FASTCALL InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSINGLE_LIST_ENTRY ListEntry);

void NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                           USHORT Depth);
void NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);

inline PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    Lookaside->TotalAllocates += 1;
    PVOID entry = InterlockedPopEntrySList(&Lookaside->ListHead);
    if (entry == NULL) {
        Lookaside->AllocateMisses += 1;
        entry = Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
    }
    return entry;
}

inline void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    Lookaside->TotalFrees += 1;
    if (Lookaside->ListHead.Depth >= Lookaside->Depth) {
        Lookaside->FreeMisses += 1;
        Lookaside->Free(Entry);
    } else {
        InterlockedPushEntrySList(&Lookaside->ListHead, (PSINGLE_LIST_ENTRY)Entry);
    }
}
#else
// The list's state lives with the platform; the record only anchors it.
typedef struct _NPAGED_LOOKASIDE_LIST {
    PVOID PlatformList;
    ULONG Tag;
    ULONG Size;
    USHORT Depth;
    USHORT Reserved0;
    ULONG TotalAllocates;
    ULONG TotalFrees;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    ULONG_PTR Reserved[8];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

void NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                           USHORT Depth);
void NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
void NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
#endif

#ifdef __cplusplus
}
#endif
