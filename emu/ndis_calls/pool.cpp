// Tagged pool memory.
#include <cstring>
#include <new>

#include "emu/platform.h"

namespace emu {

namespace {
constexpr std::align_val_t kPoolAlignment{16};
// Fresh pool memory is not zeroed on a real system either; a fixed pattern
// makes a driver that forgets to initialise fail the same way every run.
constexpr unsigned char kFreshPattern = 0xA5;
}  // namespace

void* allocateHostBlock(std::size_t len) {
    void* p = ::operator new(len == 0 ? 1 : len, kPoolAlignment);
    std::memset(p, kFreshPattern, len == 0 ? 1 : len);
    return p;
}

void freeHostBlock(void* p) {
    ::operator delete(p, kPoolAlignment);
}

// Buckets for every scatter/gather list a ring of sends holds at once: the
// tables never rehash (and allocate) on the data path.
constexpr std::size_t kSgListBuckets = 4096;

PlatformState::PlatformState() {
    sgLists.reserve(kSgListBuckets);
    sgPerNetBuffer.reserve(kSgListBuckets);
}

PlatformState::~PlatformState() {
    // Whatever the driver never gave back is released here; the verifier has
    // already said so.
    for (auto& [p, _] : pool)
        freeHostBlock(p);
    for (auto& [_, b] : shared)
        ::operator delete (b.storage, std::align_val_t{kPageSize});
    for (auto& [_, l] : lookasides) {
        if (l->allocate)
            continue;  // the driver's own allocator: its blocks are pool blocks above
        for (void* e : l->cache)
            freeHostBlock(e);
        for (void* e : l->outstanding)
            freeHostBlock(e);
    }
    for (void* e : orphanEntries)
        freeHostBlock(e);
}

}  // namespace emu

using namespace emu;

extern "C" {

PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag,
                                              EX_POOL_PRIORITY Priority) {
    (void)Priority;
    PlatformCall c("NdisAllocateMemoryWithTagPriority", DISPATCH_LEVEL);
    AdapterState* owner = c.owner(NdisHandle);
    if (Tag != c.m.expectedPoolTag())
        c.violation(Rule::BadTag,
                    "pool allocation of " + std::to_string(Length) + " bytes with tag " + hex(Tag) + ", expected " +
                        hex(c.m.expectedPoolTag()),
                    owner);
    if (c.m.faults().shouldFail("pool", Length))
        return nullptr;
    void* p = allocateHostBlock(Length);
    {
        std::lock_guard lk(c.ps.poolMutex);
        c.ps.pool[p] = PoolBlock{owner, Length, Tag};
    }
    c.m.resources().add(ResourceKind::PoolMemory, p, owner, Length);
    c.m.resources().addHostRange(p, Length);
    return p;
}

void NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    (void)Length;  // 0 or the allocated length; non-paged memory needs neither
    (void)MemoryFlags;
    PlatformCall c("NdisFreeMemory", DISPATCH_LEVEL);
    Resource r{};
    if (!c.release(ResourceKind::PoolMemory, VirtualAddress, ", already freed", ", which is no pool allocation",
                   nullptr, &r))
        return;
    std::size_t len = 0;
    {
        std::lock_guard lk(c.ps.poolMutex);
        auto it = c.ps.pool.find(VirtualAddress);
        if (it != c.ps.pool.end()) {
            len = it->second.len;
            c.ps.pool.erase(it);
        }
    }
    c.m.resources().removeHostRange(VirtualAddress);
    c.m.hostMemoryReleased(VirtualAddress, len, "NdisFreeMemory");
    freeHostBlock(VirtualAddress);
}

}  // extern "C"
