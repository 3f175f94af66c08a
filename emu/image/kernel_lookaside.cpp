/*
 * Plays the kernel's part for lookaside lists whose fast path is inlined in the image. The image
 * pops and pushes entries through the S-list routines, and on a miss calls the allocate or free
 * routine stored in the list's record. An entry is in held while the driver has it and leaves held
 * when pushed or freed, which is how a second return is noticed. One mutex guards both maps and
 * the S-list links. A header that belongs to no initialized lookaside list is worked as a plain
 * S-list, with nothing recorded.
 */
#include "emu/image/kernel_lookaside.h"

#include <map>
#include <mutex>

#include "emu/platform.h"

namespace emu::image {

// The image's compiled code uses these offsets directly, so a shifted field must stop the build.
static_assert(offsetof(KernelLookaside, type) == 0x1C && offsetof(KernelLookaside, allocate) == 0x28 &&
                  offsetof(KernelLookaside, listEntry) == 0x30 && offsetof(KernelLookaside, lock) == 0x48,
              "the 32-bit kernel's lookaside record");

namespace {

// The kernel's minimum depth: a list asked for depth 0 keeps this many.
constexpr USHORT kMinimumDepth = 4;
constexpr USHORT kMaximumDepth = 256;

struct ListState {
    // The adapter current when the list was initialized; popped entries are charged to it,
    // whichever thread pops them.
    AdapterState* owner;
    SIZE_T size;
};

// The kernel's side of every record: the lists, and the entries drivers
// hold (from a list's S-list or fresh from its pool routine).
struct Lists {
    std::mutex mutex;  // also makes each S-list operation atomic
    std::map<const KernelLookaside*, ListState> lists;
    // Entry address to size. An entry cached in a list is not in here.
    std::map<const void*, SIZE_T> held;
};

Lists& lists() {
    static Lists l;
    return l;
}

std::string address(const void* p) {
    return hex(reinterpret_cast<std::uintptr_t>(p));
}

// The kernel's pool routines, called by the image's inline code on a miss.
PVOID NTAPI allocateEntry(POOL_TYPE, SIZE_T size, ULONG) {
    PlatformCall c("ExAllocatePoolWithTag", DISPATCH_LEVEL);
    // An injected failure returns before anything is recorded, so there is nothing to undo.
    if (c.m.faults().shouldFail("lookaside", size))
        return nullptr;
    void* entry = allocateHostBlock(size);
    {
        std::lock_guard lk(lists().mutex);
        lists().held[entry] = size;
    }
    // The host range lasts until the block is freed, even while the entry sits cached in a list.
    // The LookasideEntry resource instead follows the driver's hold: a push releases it and a pop
    // adds it again.
    c.m.resources().addHostRange(entry, size);
    c.m.resources().add(ResourceKind::LookasideEntry, entry, c.ts.adapter, size);
    return entry;
}

void NTAPI freeEntry(PVOID entry) {
    PlatformCall c("ExFreePoolWithTag", DISPATCH_LEVEL);
    SIZE_T size = 0;
    {
        std::lock_guard lk(lists().mutex);
        auto it = lists().held.find(entry);
        // An unknown or already freed entry is reported and its memory left alone. Finding and
        // erasing under one lock lets only one of two racing frees go on.
        if (it == lists().held.end()) {
            c.violation(Rule::FreeUnknown, "ExFreeToNPagedLookasideList of " + address(entry) +
                                               ", which no lookaside list handed out or which was freed already");
            return;
        }
        size = it->second;
        lists().held.erase(it);
    }
    c.m.resources().release(ResourceKind::LookasideEntry, entry);
    c.m.hostMemoryReleased(entry, size, "ExFreeToNPagedLookasideList");
    c.m.resources().removeHostRange(entry);
    // Last, because once the block is given back its address could be handed out and registered
    // again, and removing the range after that would strike the new owner's.
    freeHostBlock(entry);
}

// The S-list itself; the caller holds the mutex.
SINGLE_LIST_ENTRY* pop(KernelSListHeader* head) {
    // An empty list gives null and leaves depth and sequence as they were.
    SINGLE_LIST_ENTRY* first = head->next;
    if (first) {
        head->next = first->Next;
        --head->depth;
        ++head->sequence;
    }
    return first;
}

// Returns the entry that was first before, null if the list was empty: pushing B onto A returns A,
// and the next pop returns B.
SINGLE_LIST_ENTRY* push(KernelSListHeader* head, SINGLE_LIST_ENTRY* entry) {
    SINGLE_LIST_ENTRY* first = head->next;
    entry->Next = first;
    head->next = entry;
    ++head->depth;
    ++head->sequence;
    return first;
}

}  // namespace

void NTAPI initializeKernelLookaside(KernelLookaside* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, ULONG,
                                     SIZE_T size, ULONG tag, USHORT depth) {
    PlatformCall c("ExInitializeNPagedLookasideList", DISPATCH_LEVEL);
    // A cached entry holds the S-list link in its own first bytes, so it must be at least that
    // large.
    if (!list || size < sizeof(SINGLE_LIST_ENTRY)) {
        c.violation(Rule::InvalidParameter, "ExInitializeNPagedLookasideList without a list or an entry size");
        return;
    }
    AdapterState* owner = c.ts.adapter;
    // A wrong tag is only recorded; the list is still set up.
    if (tag != c.m.expectedPoolTag())
        c.violation(Rule::BadTag, "lookaside list with tag " + hex(tag) + ", expected " + hex(c.m.expectedPoolTag()),
                    owner);
    *list = KernelLookaside{};
    // A depth of 2 becomes 4; 10 stays 10.
    list->depth = std::max(depth, kMinimumDepth);
    list->maximumDepth = kMaximumDepth;
    list->type = NonPagedPool;
    list->tag = tag;
    list->size = static_cast<ULONG>(size);
    // The image calls through these pointers, so a null argument is replaced by the routines
    // above.
    list->allocate = allocate ? allocate : &allocateEntry;
    list->free = free ? free : &freeEntry;
    list->listEntry.Flink = list->listEntry.Blink = &list->listEntry;
    {
        std::lock_guard lk(lists().mutex);
        lists().lists[list] = {owner, size};
    }
    c.m.resources().add(ResourceKind::LookasideList, list, owner, size);
}

void NTAPI deleteKernelLookaside(KernelLookaside* list) {
    PlatformCall c("ExDeleteNPagedLookasideList", DISPATCH_LEVEL);
    std::vector<SINGLE_LIST_ENTRY*> cached;
    {
        std::lock_guard lk(lists().mutex);
        // Once erased, the list's header counts as a plain S-list. The cached entries are gathered
        // under the lock but freed after it, since a driver's free routine may call back into code
        // that takes this mutex.
        if (lists().lists.erase(list) == 0) {
            c.release(ResourceKind::LookasideList, list, ", which is no live lookaside list",
                      ", which is no live lookaside list");
            return;
        }
        while (SINGLE_LIST_ENTRY* e = pop(&list->listHead))
            cached.push_back(e);
    }
    c.m.resources().release(ResourceKind::LookasideList, list);
    // Entries the driver still holds stay recorded: the leak check names them.
    for (SINGLE_LIST_ENTRY* e : cached) {
        // Cached entries are not in held, so freeEntry would report each as unknown; their blocks
        // are freed directly instead.
        if (list->free == &freeEntry) {
            c.m.resources().removeHostRange(e);
            freeHostBlock(e);
        } else {
            list->free(e);
        }
    }
}

SINGLE_LIST_ENTRY* FASTCALL popEntrySList(KernelSListHeader* head) {
    PlatformCall c("InterlockedPopEntrySList", HIGH_LEVEL);
    std::lock_guard lk(lists().mutex);
    SINGLE_LIST_ENTRY* entry = pop(head);
    // The header's address serves as the record's key, which relies on listHead being the record's
    // first member.
    auto list = lists().lists.find(reinterpret_cast<const KernelLookaside*>(head));
    // After an empty pop nothing is recorded here; allocateEntry records the entry if the image
    // then asks it for one.
    if (entry && list != lists().lists.end()) {
        lists().held[entry] = list->second.size;
        c.m.resources().add(ResourceKind::LookasideEntry, entry, list->second.owner, list->second.size);
    }
    return entry;
}

SINGLE_LIST_ENTRY* FASTCALL pushEntrySList(KernelSListHeader* head, SINGLE_LIST_ENTRY* entry) {
    PlatformCall c("InterlockedPushEntrySList", HIGH_LEVEL);
    std::unique_lock lk(lists().mutex);
    auto list = lists().lists.find(reinterpret_cast<const KernelLookaside*>(head));
    if (list != lists().lists.end()) {
        // A lookaside list's entry going back: the driver no longer holds it.
        auto held = lists().held.find(entry);
        if (held == lists().held.end()) {
            lk.unlock();
            c.violation(Rule::FreeUnknown,
                        "ExFreeToNPagedLookasideList of " + address(entry) +
                            ", which no lookaside list handed out or which was freed already",
                        list->second.owner);
            // The entry is not linked in. Pushing A twice in a row would set A's Next to A itself,
            // and pops would hand it out without end.
            return head->next;
        }
        SIZE_T size = held->second;
        lists().held.erase(held);
        c.m.resources().release(ResourceKind::LookasideEntry, entry);
        c.m.hostMemoryReleased(entry, size, "ExFreeToNPagedLookasideList");
    }
    return push(head, entry);
}

}  // namespace emu::image
