// The platform's bookkeeping behind the handles it gives a driver: one record
// per registration, block, pool, list, mapping and handle, each group behind
// its own mutex. Handles given to the driver are the addresses of these
// records, so a lookup both validates a handle and finds its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ddk/ndis.h"
#include "emu/machine.h"
#include "emu/owned_table.h"
#include "emu/physmem.h"
#include "emu/pointer_table.h"
#include "emu/spin_mutex.h"

namespace emu {

struct AdapterState;
class StackList;

struct DriverRecord {
    bool registered = false;
    PDRIVER_OBJECT driverObject = nullptr;
    NDIS_HANDLE driverContext = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
};

struct PoolBlock {
    AdapterState* owner;
    std::size_t len;
    ULONG tag;
};

struct SharedBlock {
    AdapterState* owner;
    ULONG len;
    bool cached;
    PhysAddr pa;
    std::uint8_t* storage;  // page-aligned host allocation holding the block
    std::size_t storageLen;
};

struct DmaRegistration {
    AdapterState* adapter;
    NDIS_SG_DMA_DESCRIPTION desc;
    ULONG sgListSize;
    std::size_t outstandingLists = 0;
    std::size_t pendingAsync = 0;
};

struct AsyncRequest {
    std::uint64_t id;
    DmaRegistration* dma;
    ULONG len;
    BOOLEAN cached;
    PVOID context;
    bool ready;     // may complete now
    bool withNull;  // completes without memory
};

struct SgRecord {
    DmaRegistration* dma = nullptr;
    PNET_BUFFER netBuffer = nullptr;
    PVOID context = nullptr;
    std::unique_ptr<std::uint8_t[]> own;  // when the caller's buffer was too small
    PhysicalMemory::Mapping mapping;
    bool delivered = false;  // handed to MiniportProcessSGList (under dmaMutex)
};

struct NblPoolRecord {
    AdapterState* owner;
    NET_BUFFER_LIST_POOL_PARAMETERS params;
    std::size_t outstanding = 0;
};

// The list first: the list's address is the block's.
struct NblBlock {
    NET_BUFFER_LIST list;
    NET_BUFFER buffer;
};

struct LookasideRecord {
    AdapterState* owner;
    PNPAGED_LOOKASIDE_LIST list;
    SIZE_T size;
    ULONG tag;
    PALLOCATE_FUNCTION allocate;
    PFREE_FUNCTION free;
    std::vector<void*> cache;     // freed entries kept for reuse
    std::set<void*> outstanding;  // entries the driver holds
};

struct ConfigHandle {
    AdapterState* adapter;
    std::deque<NDIS_CONFIGURATION_PARAMETER> params;  // valid until the handle is closed
    std::deque<std::vector<UCHAR>> addresses;         // every address read, valid until the handle is closed
};

struct PortRangeRecord {
    AdapterState* adapter;
    UINT first;
    UINT count;
};

struct IoMappingRecord {
    AdapterState* adapter;
    PhysAddr pa;
    UINT len;
    std::unique_ptr<std::uint8_t[]> storage;
};

struct PlatformState {
    std::mutex driverMutex;
    DriverRecord driver;

    std::mutex poolMutex;
    std::map<void*, PoolBlock> pool;

    std::mutex sharedMutex;
    std::map<void*, SharedBlock> shared;

    // Taken two or three times for every frame sent, and held for a few
    // lookups: a word, not a library mutex.
    SpinMutex dmaMutex;  // registrations, async requests, SG lists
    // One per adapter, so a search of a few handles beats any tree: every
    // scatter/gather list asks for its registration.
    std::vector<std::unique_ptr<DmaRegistration>> dma;
    std::vector<std::unique_ptr<DmaRegistration>> deregisteredDma;  // lists may still name them
    std::deque<std::unique_ptr<AsyncRequest>> async;
    std::uint64_t nextAsyncId = 1;
    AsyncPolicy asyncPolicy;
    SgDelivery sgDelivery = SgDelivery::Immediate;
    // Flat: a list is looked up, added and removed for every frame sent.
    PointerTable<void, SgRecord*> sgLists;                 // live lists by buffer
    PointerTable<NET_BUFFER, std::size_t> sgPerNetBuffer;  // live lists of each NET_BUFFER
    // A list is made and freed for every frame sent: its record and its
    // mapping's room serve the next one. Records stay where they are as long
    // as the platform does, so a list freed on one processor leaves nothing
    // dangling for another that delivers it.
    std::deque<SgRecord> sgRecords;
    std::vector<SgRecord*> spareSg;
    std::deque<void*> deferredSg;

    std::mutex nblMutex;
    std::map<void*, std::unique_ptr<NblPoolRecord>> nblPools;
    std::vector<std::unique_ptr<NblPoolRecord>> freedBusyPools;  // freed with lists still out
    // Every indicated list is looked up; tagged with its pool.
    OwnedTable<NblBlock, NblPoolRecord*> nbls;

    std::mutex lookasideMutex;
    std::map<void*, std::unique_ptr<LookasideRecord>> lookasides;
    std::set<void*> orphanEntries;  // entries still out when their list was deleted

    std::mutex configMutex;
    std::map<void*, std::unique_ptr<ConfigHandle>> configs;

    std::mutex busMutex;
    std::vector<std::unique_ptr<PortRangeRecord>> portRanges;
    std::map<void*, std::unique_ptr<IoMappingRecord>> ioMappings;

    std::mutex mdlMutex;
    // Allocated by NdisAllocateMdl: a received list's MDLs are looked up for
    // each frame.
    OwnedTable<MDL, bool> mdls;
    // Every MDL object of the stack side's lists, made once and recycled with
    // its list: whether it is the machine's now is the list's to say.
    struct StackMdl {
        const StackList* list;
        std::size_t index;
    };
    std::unordered_map<const void*, StackMdl> stackMdls;

    PlatformState();
    ~PlatformState();
};

// True if mdl is one of the stack side's MDLs and the machine's now (caller
// holds ps.mdlMutex).
bool isLiveStackMdl(const PlatformState& ps, const void* mdl);
// Fills an MDL for [va, va+len) as NdisAllocateMdl does.
void fillMdl(MDL& mdl, void* va, ULONG len, CSHORT flags);
// A configuration keyword as the store keeps it: ASCII letters lower-cased.
std::u16string foldKeyword(std::u16string_view name);

// Host memory for pool-style allocations (pool, lookaside entries).
void* allocateHostBlock(std::size_t len);
void freeHostBlock(void* p);

// Allocates a shared-memory block for an adapter (no fault site, no IRQL
// check): the synchronous call and the asynchronous completion share it.
// True if the adapter registered scatter/gather DMA without 64-bit
// addressing: its shared memory and mappings must lie below 4 GiB.
bool dmaLimitedTo32Bits(PlatformState& ps, const AdapterState* adapter);
void* allocateSharedBlock(Machine& m, AdapterState* owner, ULONG len, bool cached, PhysAddr& pa);

// Completes asynchronous shared-memory requests: those that are ready, or
// (onDemand) every one, at most max; returns how many completed.
std::size_t completeAsyncRequests(Machine& m, std::size_t max, bool onDemand);
// The registration a DMA handle names, or null (caller holds ps.dmaMutex).
DmaRegistration* findDmaRegistration(PlatformState& ps, NDIS_HANDLE handle);
// True while a scatter/gather list of the NET_BUFFER is outstanding.
bool holdsSgList(PlatformState& ps, const NET_BUFFER* nb);

// Delivers deferred scatter/gather lists: at the end of a host call only
// those deferred to it, on demand every one; returns how many.
std::size_t deliverDeferredSg(Machine& m, std::size_t max, bool onDemand);

}  // namespace emu
