// The per-adapter record: everything one controller instance owns. Several
// adapters run side by side, each with its own record; nothing about an
// adapter is kept driver-wide. With it come the few facts and helpers every
// driver folder shares: the adapter's locks (driver/locks.h), the frame-class
// counters (driver/frame_class.h), flags, sizes and list helpers. This is the
// one header of the record's layer: tx/, rx/, intr/, power/ and oid/ include
// it and nothing else of driver/.
#pragma once

#include "ddk/ddk.h"
#include "driver/frame_class.h"
#include "driver/locks.h"
#include "hw/hw.h"

struct TxControlBlock;
struct TxStagingBuffer;
struct RxControlBlock;

// "Gbe8" in memory order, read as a 32-bit value: the tag of every pool
// allocation, of the lookaside list and of the frame-list pool.
constexpr ULONG kDriverTag = (ULONG)'G' | ((ULONG)'b' << 8) | ((ULONG)'e' << 16) | ((ULONG)'8' << 24);

// The driver's version: registered with NDIS and reported by the requests.
constexpr ULONG kDriverMajorVersion = 6;
constexpr ULONG kDriverMinorVersion = 0;

// ---- Flags ------------------------------------------------------------------------------

// Resources held (the low bits) and adapter states (inside kSendBlockMask).
enum AdapterFlag : ULONG {
    kSgDmaRegistered = 0x00000001u,
    kLookasideReady = 0x00000004u,
    kInterruptRegistered = 0x00000008u,
    kResetInProgress = 0x01000000u,
    kMediaDisconnected = 0x02000000u,
    kHardwareError = 0x04000000u,
    kRemoved = 0x08000000u,
    kHalting = 0x10000000u,
};

// While any state bit is set the send path starts no transmission.
constexpr ULONG kSendBlockMask = 0x3FF00000u;
static_assert((kSendBlockMask & (kResetInProgress | kMediaDisconnected | kHardwareError | kRemoved | kHalting)) ==
                  (kResetInProgress | kMediaDisconnected | kHardwareError | kRemoved | kHalting),
              "every adapter state blocks sends");
static_assert((kSendBlockMask & (kSgDmaRegistered | kLookasideReady | kInterruptRegistered)) == 0,
              "a resource held blocks nothing");

// ---- Run states -----------------------------------------------------------------------------

enum AdapterRunState : ULONG {
    kPaused = 0,
    kPausing = 1,
    kRunning = 2,
};

// ---- Sizes ----------------------------------------------------------------------------------

// What one frame buffer holds, in both directions: a receive descriptor's
// buffer, a transmit staging buffer, the largest frame mapped for sending and
// the block size the adapter reports.
constexpr ULONG kFrameBufferBytes = 1600;
constexpr ULONG kEthHeaderBytes = 14;

constexpr ULONG64 kMaxUlong = 0xFFFFFFFFull;
constexpr LONG kRxSlotCount = 1024;  // the largest ring the receive-buffers keyword allows
constexpr ULONG kMulticastListSize = 32;

struct Adapter {
    // Identity, flags, station addresses
    NDIS_HANDLE MiniportAdapterHandle;
    ULONG Flags;  // changed only through the atomic helpers below
    UCHAR PermanentAddress[kStationAddressBytes];
    UCHAR CurrentAddress[kStationAddressBytes];
    UCHAR AddressOverridden;
    NDIS_EVENT HaltEvent;

    // Transmit ring state and wait queue (TxLock)
    TxControlBlock* TxHead;
    TxControlBlock* TxTail;
    LONG TxBusyCount;
    LONG TxWaitCount;
    PNET_BUFFER_LIST TxWaitHead;
    PNET_BUFFER_LIST TxWaitTail;

    // Transmit resources
    TxStagingBuffer* StagingFreeList;
    LONG TxCount;
    ULONG TcbArraySize;
    PVOID TcbArray;
    ULONG StagingBlockSize;
    NDIS_PHYSICAL_ADDRESS StagingBlockPa;
    PVOID StagingBlockVa;
    PVOID TxRingVa;
    ULONG TxRingSize;
    NDIS_PHYSICAL_ADDRESS TxRingPa;

    // Receive lists and counts (RxLock)
    LIST_ENTRY RxList;
    LIST_ENTRY RxIndicatedList;
    LONG RxOnRingCount;
    LONG volatile RefCount;  // interlocked only

    // Receive pool
    LONG RxCount;
    LONG RcbCount;
    LONG RcbLimit;
    ULONG RxBufferAllocSize;
    PVOID RxBufferBlockVa;
    NDIS_PHYSICAL_ADDRESS RxBufferBlockPa;
    LONG RxRingEntries;
    UCHAR RxGrowPending;
    LONG RxSurplusAge;
    NDIS_HANDLE NblPool;

    // Lock, lookaside, filtering, link, multicast
    NDIS_SPIN_LOCK AdapterLock;
    NPAGED_LOOKASIDE_LIST RcbLookaside;
    ULONG PacketFilter;
    ULONG SavedPacketFilter;
    ULONG Lookahead;
    USHORT LinkSpeedMbps;
    USHORT LinkDuplex;
    ULONG MulticastCount;
    UCHAR MulticastList[kMulticastListSize][kStationAddressBytes];

    // Statistics
    ULONG64 TxOkFrames;
    ULONG64 RxOkFrames;
    FrameClassCounters RxClass;  // RxLock
    FrameClassCounters TxClass;  // TxLock
    ULONG TxMaxCollisions;
    ULONG TxLateCollisions;
    ULONG TxUnderruns;
    ULONG TxCarrierErrors;
    ULONG TxDeferred;
    ULONG TxOneCollision;
    ULONG TxMoreCollisions;
    ULONG RxCrcErrors;
    ULONG RxAlignmentErrors;
    ULONG RxNoBuffer;
    ULONG RxOverruns;

    // Hardware resources
    NDIS_PHYSICAL_ADDRESS IoPortStart;
    ULONG IoPortLength;
    ULONG InterruptLevel;
    ULONG InterruptVector;
    NDIS_PHYSICAL_ADDRESS MemoryStart;
    ULONG MemoryLength;
    PVOID MappedMemory;
    NDIS_HANDLE InterruptHandle;
    PIO_INTERRUPT_MESSAGE_INFO MessageInfoTable;
    ULONG InterruptType;

    // Shared blocks and tally area
    ULONG StagingAlignment;
    PVOID TallyVa;
    ULONG TallyAllocSize;
    NDIS_PHYSICAL_ADDRESS TallyPa;

    // Configuration values
    ULONG PhyAddress;
    UCHAR Connector;
    UCHAR TxDmaCount;
    UCHAR RxDmaCount;
    UCHAR ForcedDuplex;
    USHORT ForcedSpeed;
    USHORT Threshold;
    UCHAR MwiEnable;
    UCHAR Congest;
    UCHAR SpeedDuplex;

    // Link, power, requests, reset
    ULONG MediaConnectState;  // SetMediaConnectState, MediaConnectStateOf
    ULONG MediaDuplexState;
    ULONG64 LinkSpeedBps;
    ULONG DevicePowerState;
    ULONG RequestedPowerState;
    ULONG HwPacketFilter;
    ULONG PrivateCounter;
    ULONG ResetFailures;
    PNDIS_OID_REQUEST PendingOidRequest;
    LONG RxIndicatedCount;  // changed under RxLock by AddIndicatedCount; the DPC's re-arm reads it unlocked

    // Locks, activity, run state
    NDIS_SPIN_LOCK TxLock;
    NDIS_SPIN_LOCK RxLock;
    LONG RxActivityRefs;
    PNET_BUFFER_LIST TxCurrentNbl;
    PVOID SgListArray;
    NDIS_HANDLE DmaHandle;
    ULONG SgListSize;
    ULONG RunState;

    // Receive ring
    ULONG RxRingAllocSize;
    ULONG RxRingUnit;
    PVOID RxRingVa;
    NDIS_PHYSICAL_ADDRESS RxRingPa;
    HwDescriptor* RxRingBase;
    LONG RxNextIndex;
    RxControlBlock* RxSlots[kRxSlotCount];
    LONG RxFreeSlotHint;

    // Transmit ring
    HwDescriptor* TxRingBase;
    LONG TxDescriptorCount;
    HwDescriptor* TxNextDescriptor;
    // The ring's last descriptor, the one that carries EOR; set with the ring.
    HwDescriptor* TxRingLast;
    // Non-zero when descriptors were handed to the controller and it has not
    // been told to poll since (TxLock). A dispatch polls once for all the
    // frames it handed over; see KickTransmitter in tx/queue.h.
    LONG TxKickOwed;

    // The controller as the hardware layer sees it: I/O base, identity,
    // ChipCommand lock, receive mode, and the ring and dump addresses.
    ChipHw Hw;

    // Non-zero while a pause also waits for the transmit side to give back
    // every send it owns; the pause then holds one RxActivityRefs reference
    // (TxLock, read once without it). See ReleasePauseSendHold.
    LONG PauseWaitsForSends;

    // Calls of MiniportSendNetBufferLists under way (interlocked). Such a call
    // owns the lists it was given until it has completed or queued them, with
    // TxLock released for the completion, so a pause waits for it as for the
    // sends in flight.
    LONG SendCallsInProgress;
};

// ---- Flags: every change is one atomic read-modify-write -------------------------------------

inline ULONG AdapterFlags(const Adapter* adapter) {
    return __atomic_load_n(&adapter->Flags, __ATOMIC_ACQUIRE);
}
inline bool TestAdapterFlags(const Adapter* adapter, ULONG bits) {
    return (AdapterFlags(adapter) & bits) != 0;
}
inline void SetAdapterFlags(Adapter* adapter, ULONG bits) {
    InterlockedOr((LONG volatile*)&adapter->Flags, (LONG)bits);
}
inline void ClearAdapterFlags(Adapter* adapter, ULONG bits) {
    InterlockedAnd((LONG volatile*)&adapter->Flags, (LONG)~bits);
}
// Clears and sets bits in one update, so no reader sees the state in between.
void ChangeAdapterFlags(Adapter* adapter, ULONG clear, ULONG set);

// The address StartChip programs: the accepted override, or NULL when the
// burned-in address stays.
inline const UCHAR* StationAddressOverride(const Adapter* adapter) {
    return adapter->AddressOverridden ? adapter->CurrentAddress : NULL;
}

// ---- The packet filter ---------------------------------------------------------------------

// Packet filter bits a protocol may set: every type the controller can tell
// apart, promiscuous included.
constexpr ULONG kAcceptedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                         NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                         NDIS_PACKET_TYPE_PROMISCUOUS;
// What the general attributes advertise: the same without promiscuous, which
// a set still accepts. Kept so on purpose; the README says what a user sees.
constexpr ULONG kAdvertisedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                           NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;

// What the receiver takes for a packet filter.
RxFilter RxFilterFor(ULONG packetFilter);
// Takes the accepted bits of a packet filter into HwPacketFilter and
// reprograms the receiver when they changed. Called with AdapterLock held.
void ApplyPacketFilter(Adapter* adapter, ULONG filter);

// ---- Link state as NDIS reports it -------------------------------------------------------

// MediaConnectStateConnected (1) or MediaConnectStateDisconnected (2), from
// the PHY's link bit.
inline ULONG LinkUpState(Adapter* adapter) {
    return PhyLinkUp(&adapter->Hw) ? MediaConnectStateConnected : MediaConnectStateDisconnected;
}

// The link state last indicated. It changes with AdapterLock held, but the
// send path reads it holding TxLock only: single atomic accesses on both
// sides, so that reader sees the old state or the new, never a torn one.
inline ULONG MediaConnectStateOf(const Adapter* adapter) {
    return __atomic_load_n(&adapter->MediaConnectState, __ATOMIC_RELAXED);
}
inline void SetMediaConnectState(Adapter* adapter, ULONG state) {
    __atomic_store_n(&adapter->MediaConnectState, state, __ATOMIC_RELAXED);
}

// ---- Lifetime -------------------------------------------------------------------------------

NDIS_STATUS AllocateAdapter(Adapter** adapter, NDIS_HANDLE miniportAdapterHandle);
void FreeAdapter(Adapter* adapter);

// ---- Alignment: virtual and 64-bit physical addresses, rounded up independently -----------

inline PVOID AlignUpVa(PVOID va, ULONG alignment) {
    return (PVOID)(((ULONG_PTR)va + (alignment - 1)) & ~(ULONG_PTR)(alignment - 1));
}
inline ULONG64 AlignUpPa(ULONG64 pa, ULONG alignment) {
    return (pa + (alignment - 1)) & ~(ULONG64)(alignment - 1);
}
inline NDIS_PHYSICAL_ADDRESS AlignUpPa(NDIS_PHYSICAL_ADDRESS pa, ULONG alignment) {
    NDIS_PHYSICAL_ADDRESS aligned;
    aligned.QuadPart = (LONGLONG)AlignUpPa((ULONG64)pa.QuadPart, alignment);
    return aligned;
}

// ---- Small list helpers for the intrusive LIST_ENTRY lists ------------------------------------

inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline bool IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}
inline void RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY first = head->Flink;
    RemoveEntryList(first);
    return first;
}

// ---- NDIS records -------------------------------------------------------------

inline void SetObjectHeader(NDIS_OBJECT_HEADER* header, UCHAR type, UCHAR revision, ULONG size) {
    header->Type = type;
    header->Revision = revision;
    header->Size = (USHORT)size;
}
// Zeroes a record that begins with its NDIS object header and fills the
// header in.
inline void InitNdisObject(PVOID record, ULONG size, UCHAR type, UCHAR revision) {
    NdisZeroMemory(record, size);
    SetObjectHeader((NDIS_OBJECT_HEADER*)record, type, revision, size);
}
