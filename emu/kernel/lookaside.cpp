// Non-paged lookaside lists. Entries are tagged pool-style allocations of the
// list's size; freed entries are kept for reuse until the list is deleted.
#include <algorithm>

#include "emu/platform.h"

using namespace emu;

namespace {

// Caps the freed entries one list keeps. With 255 cached, a freed entry becomes the 256th; with
// 256 cached, the next one goes back to its allocator at once.
constexpr std::size_t kMaxCached = 256;

// The caller holds lookasideMutex for as long as it uses the result, because the map owns the
// record. PlatformList serves only as a lookup key and is not dereferenced here. The record must
// also point back at this very structure, so a copy of an initialised list is not accepted as the
// list.
LookasideRecord* findList(PlatformCall& c, PNPAGED_LOOKASIDE_LIST list) {
    if (!list)
        return nullptr;
    auto it = c.ps.lookasides.find(list->PlatformList);
    if (it == c.ps.lookasides.end() || it->second->list != list)
        return nullptr;
    return it->second.get();
}

}  // namespace

extern "C" {

void NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                           PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth) {
    (void)Flags;
    PlatformCall c("ExInitializeNPagedLookasideList", DISPATCH_LEVEL);
    if (!Lookaside || Size == 0) {
        c.violation(Rule::InvalidParameter, "ExInitializeNPagedLookasideList without a list or an entry size");
        return;
    }
    AdapterState* owner = c.ts.adapter;
    // A wrong tag is reported but does not stop the setup: the list is still registered, with the
    // tag it was given.
    if (Tag != c.m.expectedPoolTag())
        c.violation(Rule::BadTag, "lookaside list with tag " + hex(Tag) + ", expected " + hex(c.m.expectedPoolTag()),
                    owner);
    auto rec = std::make_unique<LookasideRecord>();
    rec->owner = owner;
    rec->list = Lookaside;
    rec->size = Size;
    rec->tag = Tag;
    rec->allocate = Allocate;
    rec->free = Free;
    // The record's own address is the key findList looks up later. It stays the same when
    // ownership moves into the map below.
    Lookaside->PlatformList = rec.get();
    Lookaside->Tag = Tag;
    Lookaside->Size = static_cast<ULONG>(Size);
    Lookaside->Depth = Depth;
    Lookaside->TotalAllocates = 0;
    Lookaside->TotalFrees = 0;
    Lookaside->Allocate = Allocate;
    Lookaside->Free = Free;
    {
        std::lock_guard lk(c.ps.lookasideMutex);
        c.ps.lookasides[rec.get()] = std::move(rec);
    }
    c.m.resources().add(ResourceKind::LookasideList, Lookaside, owner, Size);
}

void NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    PlatformCall c("ExDeleteNPagedLookasideList", DISPATCH_LEVEL);
    std::unique_ptr<LookasideRecord> rec;
    {
        std::lock_guard lk(c.ps.lookasideMutex);
        // Taking the record out of the map under the lock makes later lookups fail, so the
        // teardown below can run the driver's free function without holding the lock.
        if (LookasideRecord* r = findList(c, Lookaside)) {
            rec = std::move(c.ps.lookasides[r]);
            c.ps.lookasides.erase(r);
            // Blocks from allocateHostBlock that are still out lose their record when this call
            // ends, so they are moved to the orphan set first.
            if (!rec->allocate)
                for (void* e : rec->outstanding)
                    c.ps.orphanEntries.insert(e);
        }
    }
    if (!rec) {
        // The resource table tells a list deleted earlier from one it never knew, which decides
        // the rule reported.
        auto result = c.m.resources().release(ResourceKind::LookasideList, Lookaside);
        c.violation(result == ResourceTable::Release::AlreadyReleased ? Rule::DoubleFree : Rule::FreeUnknown,
                    "ExDeleteNPagedLookasideList of " + hex(reinterpret_cast<std::uintptr_t>(Lookaside)) +
                        ", which is no live lookaside list");
        return;
    }
    c.m.resources().release(ResourceKind::LookasideList, Lookaside);
    // Entries the driver still holds stay recorded: the leak check names them.
    for (void* e : rec->cache) {
        if (!rec->allocate)
            c.m.resources().removeHostRange(e);
        if (rec->free)
            rec->free(e);
        else
            freeHostBlock(e);
    }
    Lookaside->PlatformList = nullptr;
}

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    PlatformCall c("ExAllocateFromNPagedLookasideList", DISPATCH_LEVEL);
    void* entry = nullptr;
    PALLOCATE_FUNCTION allocate = nullptr;
    SIZE_T size = 0;
    ULONG tag = 0;
    AdapterState* owner = nullptr;
    {
        // This first pass only validates the list and reads the size the fault predicate needs.
        std::lock_guard lk(c.ps.lookasideMutex);
        LookasideRecord* r = findList(c, Lookaside);
        if (!r) {
            c.violation(Rule::InvalidHandle, "ExAllocateFromNPagedLookasideList on a list that is not initialised");
            return nullptr;
        }
        size = r->size;
    }
    // The fault predicate is the test's code: asked with no platform lock held.
    if (c.m.faults().shouldFail("lookaside", size))
        return nullptr;
    {
        std::lock_guard lk(c.ps.lookasideMutex);
        // Looked up again because the lock was dropped for the predicate and the list may have
        // been deleted meanwhile. That case returns null without a report.
        LookasideRecord* r = findList(c, Lookaside);
        if (!r)
            return nullptr;
        // Counted before the allocator runs, so an allocation that then fails still counts, while
        // an injected fault does not.
        ++Lookaside->TotalAllocates;
        owner = r->owner;
        size = r->size;
        tag = r->tag;
        if (!r->cache.empty()) {
            // Reuse is last in, first out: after A and then B are freed, B is handed out first.
            entry = r->cache.back();
            r->cache.pop_back();
            r->outstanding.insert(entry);
        } else {
            allocate = r->allocate;
        }
    }
    if (!entry) {
        // The driver's allocator is its own code: call it without the lock.
        entry = allocate ? allocate(NonPagedPool, size, tag) : allocateHostBlock(size);
        if (!entry)
            return nullptr;
        std::lock_guard lk(c.ps.lookasideMutex);
        if (LookasideRecord* r = findList(c, Lookaside))
            r->outstanding.insert(entry);
    }
    if (!allocate)
        c.m.resources().addHostRange(entry, size);
    c.m.resources().add(ResourceKind::LookasideEntry, entry, owner, size);
    return entry;
}

void NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    PlatformCall c("ExFreeToNPagedLookasideList", DISPATCH_LEVEL);
    PFREE_FUNCTION freeFn = nullptr;
    bool releaseNow = false;
    bool ownAllocation = false;
    SIZE_T size = 0;
    {
        std::lock_guard lk(c.ps.lookasideMutex);
        LookasideRecord* r = findList(c, Lookaside);
        if (!r) {
            c.violation(Rule::InvalidHandle, "ExFreeToNPagedLookasideList on a list that is not initialised");
            return;
        }
        // An entry still in the cache is a double free. One that was released past the cap is in
        // neither container, so freeing it again is reported as unknown.
        if (!r->outstanding.erase(Entry)) {
            bool again = std::find(r->cache.begin(), r->cache.end(), Entry) != r->cache.end();
            c.violation(again ? Rule::DoubleFree : Rule::FreeUnknown,
                        "ExFreeToNPagedLookasideList of " + hex(reinterpret_cast<std::uintptr_t>(Entry)) +
                            (again ? ", already freed to the list" : ", which was not allocated from this list"),
                        r->owner);
            return;
        }
        ++Lookaside->TotalFrees;
        size = r->size;
        ownAllocation = !r->allocate;
        if (r->cache.size() < kMaxCached) {
            r->cache.push_back(Entry);
        } else {
            releaseNow = true;
            freeFn = r->free;
        }
    }
    c.m.resources().release(ResourceKind::LookasideEntry, Entry);
    // The next user of the entry is a new object: its locks are new locks.
    c.m.hostMemoryReleased(Entry, size, "ExFreeToNPagedLookasideList");
    // The entry is now neither outstanding nor cached, so the list cannot hand it out again, and
    // the driver's free function runs without the lock.
    if (releaseNow) {
        if (ownAllocation)
            c.m.resources().removeHostRange(Entry);
        if (freeFn)
            freeFn(Entry);
        else
            freeHostBlock(Entry);
    }
}

}  // extern "C"
