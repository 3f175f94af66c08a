// NET_BUFFER_LIST pools and lists with one NET_BUFFER each.
#include "emu/frames.h"
#include "emu/platform.h"

namespace emu {

// A cycle is recognised by its length alone. Exactly kMaxMdlChain MDLs still pass, one more does
// not, and a null chain counts as ending.
bool mdlChainEnds(PMDL chain) {
    int hops = 0;
    for (PMDL mdl = chain; mdl; mdl = mdl->Next)
        if (++hops > kMaxMdlChain)
            return false;
    return true;
}

// Finds the MDL in which the data starts by taking the size of each skipped MDL off the offset.
// With MDLs of 14 and 1500 bytes and a DataOffset of 14, the result is the second MDL at offset 0.
// A null chain gives a null CurrentMdl and leaves the offset whole.
void locateCurrentMdl(PNET_BUFFER nb) {
    PMDL mdl = nb->MdlChain;
    ULONG offset = nb->DataOffset;
    // The test of Next keeps the walk on the last MDL instead of running off the end: an offset of
    // 20 in a single MDL of 14 bytes stays 20 in that MDL.
    for (int hops = 0; mdl && mdl->Next && offset >= mdl->ByteCount && hops < kMaxMdlChain; ++hops) {
        offset -= mdl->ByteCount;
        mdl = mdl->Next;
    }
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = offset;
}

}  // namespace emu

using namespace emu;

extern "C" {

NDIS_HANDLE NTAPI NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters) {
    PlatformCall c("NdisAllocateNetBufferListPool", DISPATCH_LEVEL);
    AdapterState* owner = c.owner(NdisHandle);
    if (!c.checkHeader(Parameters ? &Parameters->Header : nullptr, NDIS_OBJECT_TYPE_DEFAULT,
                       NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(NET_BUFFER_LIST_POOL_PARAMETERS),
                       "NET_BUFFER_LIST pool parameters", owner))
        return nullptr;
    // A wrong tag is reported, but the pool is made all the same.
    if (Parameters->PoolTag != c.m.expectedPoolTag())
        c.violation(
            Rule::BadTag,
            "NET_BUFFER_LIST pool with tag " + hex(Parameters->PoolTag) + ", expected " + hex(c.m.expectedPoolTag()),
            owner);
    if (c.m.faults().shouldFail("nbl-pool"))
        return nullptr;
    // Holds a copy of the parameters, so the caller's structure is not needed after the call.
    auto rec = std::make_unique<NblPoolRecord>(NblPoolRecord{owner, *Parameters, 0});
    // The handle is the address of the record, which stays put when its unique_ptr moves into the
    // table.
    void* handle = rec.get();
    {
        std::lock_guard lk(c.ps.nblMutex);
        c.ps.nblPools[handle] = std::move(rec);
    }
    c.m.resources().add(ResourceKind::NetBufferListPool, handle, owner, 0);
    return handle;
}

void NTAPI NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) {
    PlatformCall c("NdisFreeNetBufferListPool", DISPATCH_LEVEL);
    if (!c.release(ResourceKind::NetBufferListPool, PoolHandle, ", already freed", ", which is no pool"))
        return;
    std::lock_guard lk(c.ps.nblMutex);
    // Used without a test for the end: the pool is entered in this table before it becomes a
    // resource, so a successful release means that it is here.
    auto it = c.ps.nblPools.find(PoolHandle);
    std::unique_ptr<NblPoolRecord> rec = std::move(it->second);
    c.ps.nblPools.erase(it);
    if (rec->outstanding > 0) {
        c.violation(Rule::NblPoolBusy,
                    "NdisFreeNetBufferListPool with " + std::to_string(rec->outstanding) +
                        " NET_BUFFER_LIST(s) from it not freed",
                    rec->owner);
        // The record must outlive the handle: the lists still out point to it, and
        // NdisFreeNetBufferList lowers its count and reads its owner when they come back.
        c.ps.freedBusyPools.push_back(std::move(rec));
    }
}

// The pool is looked up twice, first for the checks and then to count the list, with the lock free
// between the two while the list is built.
PNET_BUFFER_LIST NTAPI NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                             USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                             SIZE_T DataLength) {
    (void)ContextSize;
    (void)ContextBackFill;
    PlatformCall c("NdisAllocateNetBufferAndNetBufferList", DISPATCH_LEVEL);
    // What the checks need is copied under the lock: another thread may free
    // the pool meanwhile; it is looked up again when the list is counted.
    bool found = false;
    bool allocatesNetBuffer = false;
    AdapterState* owner = nullptr;
    {
        std::lock_guard lk(c.ps.nblMutex);
        auto it = c.ps.nblPools.find(PoolHandle);
        if (it != c.ps.nblPools.end()) {
            found = true;
            allocatesNetBuffer = it->second->params.fAllocateNetBuffer;
            owner = it->second->owner;
        }
    }
    if (!found) {
        c.violation(Rule::InvalidHandle, "NdisAllocateNetBufferAndNetBufferList given an unknown pool");
        return nullptr;
    }
    if (!allocatesNetBuffer) {
        c.violation(Rule::InvalidParameter,
                    "NdisAllocateNetBufferAndNetBufferList on a pool made without fAllocateNetBuffer", owner);
        return nullptr;
    }
    if (std::uint64_t(DataLength) >> 32) {  // never on a 32-bit host, whose SIZE_T cannot say more
        c.violation(Rule::InvalidParameter, "NdisAllocateNetBufferAndNetBufferList data length above 32 bits", owner);
        return nullptr;
    }
    // Ensures that the chain has an end before a NET_BUFFER is built on it.
    if (!mdlChainEnds(MdlChain)) {
        c.violation(Rule::InvalidParameter,
                    "NdisAllocateNetBufferAndNetBufferList given an MDL chain of more than " +
                        std::to_string(kMaxMdlChain) + " MDLs (a cycle?)",
                    owner);
        return nullptr;
    }
    if (c.m.faults().shouldFail("nbl", DataLength))
        return nullptr;
    // List and buffer share one block, so they live and die together, and the pointer from one to
    // the other stays right when the owning unique_ptr is moved.
    auto block = std::make_unique<NblBlock>();
    NET_BUFFER_LIST& nbl = block->list;
    NET_BUFFER& nb = block->buffer;
    nbl = NET_BUFFER_LIST{};
    nb = NET_BUFFER{};
    nbl.FirstNetBuffer = &nb;
    nbl.NdisPoolHandle = PoolHandle;
    nb.NdisPoolHandle = PoolHandle;
    nb.MdlChain = MdlChain;
    nb.DataOffset = DataOffset;
    // Loses nothing, as lengths above 32 bits were turned away earlier.
    nb.DataLength = static_cast<ULONG>(DataLength);
    locateCurrentMdl(&nb);
    PNET_BUFFER_LIST p = &nbl;
    {
        // Counting and adding share one hold of the lock that freeing a pool takes too: a free
        // either finds this list counted or has already removed the pool.
        std::lock_guard lk(c.ps.nblMutex);
        auto it = c.ps.nblPools.find(PoolHandle);
        if (it == c.ps.nblPools.end()) {
            found = false;
        } else {
            ++it->second->outstanding;
            c.ps.nbls.add(std::move(block), it->second.get());
        }
    }
    // The block was not moved in this case and is freed on return. The violation is charged to the
    // owner copied earlier, as the pool can no longer be asked.
    if (!found) {
        c.violation(Rule::InvalidHandle, "NdisAllocateNetBufferAndNetBufferList on a pool freed while it ran", owner);
        return nullptr;
    }
    c.m.resources().add(ResourceKind::NetBufferList, p, owner, DataLength);
    return p;
}

void NTAPI NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList) {
    PlatformCall c("NdisFreeNetBufferList", DISPATCH_LEVEL);
    // Comes first, so that a pointer of unknown origin is reported without being followed.
    if (!c.release(ResourceKind::NetBufferList, NetBufferList, ", already freed",
                   ", which NdisAllocateNetBufferAndNetBufferList did not make"))
        return;
    // Declared ahead of the lock and the rundown so that it is destroyed last: the list's memory
    // is still there while the stack side is asked about it.
    std::unique_ptr<NblBlock> block;
    NblPoolRecord* pool = nullptr;
    {
        std::lock_guard lk(c.ps.nblMutex);
        block = c.ps.nbls.take(NetBufferList, &pool);
        // Lowered under the lock, because freeing the pool reads this count to tell whether lists
        // are still out.
        --pool->outstanding;
    }
    AdapterState* a = pool->owner;
    if (!a)
        return;
    RundownUse use(a->stackRundown, c.ts);
    StackSide* stack = use ? a->stack.load() : nullptr;
    // The free goes through even so; the stack side is told while the memory still exists, before
    // the block goes at the end of the function.
    if (stack && stack->holds(NetBufferList)) {
        c.violation(Rule::ReceiveListStillHeld, "NdisFreeNetBufferList of a list the stack still holds", a);
        stack->heldListFreed(NetBufferList);
    }
}

}  // extern "C"
