// The machine's physical memory map: every range a bus master may reach,
// PA -> (host VA, length, kind), so that a device access is one lookup.
//
// Shared memory is one contiguous physical range per block whose PA agrees
// with its VA modulo 4096 and lies above 4 GiB by default (or across a 4 GiB
// boundary, or below it). Frame buffers of the stack side are registered page
// by page with discontiguous PAs and are visible to devices only while a
// scatter/gather list maps them. Ranges of receive buffers the stack holds are
// tracked, and a device write into one is refused.
//
// Every frame reads the tables (device accesses, mappings of stack pages)
// and almost nothing changes them once the machine runs, so readers share
// the lock and never wait for one another: only registering or removing a
// range, or a mapping that needs a range of its own, excludes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "emu/device.h"
#include "emu/dma_order.h"
#include "emu/page_table.h"

namespace emu {

inline constexpr std::uint64_t kPageSize = 4096;

enum class PhysPlacement {
    Above4G,  // every block above 4 GiB: high halves are never zero (default)
    Cross4G,  // every block straddles (or ends at) a 4 GiB boundary: the high half carries inside it
    Below4G,  // every block below 4 GiB
};

// A reader-writer lock for tables that every frame reads and almost nothing
// writes: a reader costs one atomic add and one subtract, and readers never
// wait for one another; a writer waits for the readers in flight, and new
// readers wait for it. Not recursive.
class ReadMostlyLock {
public:
    void lock_shared() {
        if (state_.fetch_add(1, std::memory_order_acquire) & kWriter) [[unlikely]]
            waitShared();
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
    void lock() {
        while (state_.fetch_or(kWriter, std::memory_order_acquire) & kWriter)
            pause();  // another writer has it
        while (state_.load(std::memory_order_acquire) != kWriter)
            pause();  // readers in flight
    }
    void unlock() { state_.fetch_and(~kWriter, std::memory_order_release); }

private:
    static constexpr std::uint32_t kWriter = 1u << 31;
    static void pause();
    // Out of line: a reader's caller then keeps no registers for the wait.
    [[gnu::noinline]] void waitShared();
    std::atomic<std::uint32_t> state_{0};
};

class PhysicalMemory {
    struct Region;

public:
    struct Piece {
        PhysAddr pa;
        std::uint64_t len;
    };
    // One DMA mapping made for a scatter/gather list; undone by unmap().
    struct Mapping {
        // A stack page whose visibility the mapping holds, and the region
        // that held it then, so that undoing it needs no lookup while that
        // region still holds the page (a region object lives as long as the
        // machine; a removed one serves a later region).
        struct Page {
            std::uintptr_t va;
            Region* region;
        };
        std::vector<Piece> pieces;  // physically contiguous pieces in VA order
        std::vector<Page> pages;
        std::vector<PhysAddr> adHoc;  // regions created for memory outside both kinds
    };
    enum class Access { Ok, Outside, HeldReceive };

    void setPlacement(PhysPlacement placement);
    PhysPlacement placement() const;

    // Shared memory: the block at va (len bytes) gets a physical range that
    // only the owner's device may reach (owner null: any device).
    // below4G: for a bus master that addresses only 32 bits, whatever the
    // placement.
    PhysAddr addShared(const void* va, std::uint64_t len, const void* owner, bool below4G = false);
    void removeShared(const void* va);

    // The stack side's frame buffers: whole pages, page-aligned, each page
    // at a physical address of its own, or (across4G) each buffer one
    // contiguous range that a 4 GiB boundary cuts after its first half, as
    // Cross4G places shared memory, so that an element straddles it.
    void setStackPagesAcross4G(bool across4G);
    void addStackPages(const void* va, std::uint64_t len);
    void removeStackPages(const void* va, std::uint64_t len);

    // Maps [va, va+len) for bus-master access: shared memory as it lies,
    // stack pages by making them visible, anything else through fresh
    // physical ranges that exist only while the mapping does.
    // below4G: every piece lies below 4 GiB (stack pages and shared memory
    // above it get a low alias for the mapping's lifetime).
    // Appended to `into` (a piece contiguous with its last one joins it), so
    // that one mapping can cover an MDL chain and a caller can keep its room.
    // Returns whether every byte lay in shared memory or stack pages, both of
    // which an allocation holds for as long as they are registered here.
    bool map(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& into) {
        if (mapInOnePage(va, len, below4G, into)) [[likely]]
            return true;
        return mapChecked(va, len, owner, below4G, into);
    }
    void unmap(const Mapping& mapping) {
        if (mapping.pages.size() == 1 && mapping.adHoc.empty()) [[likely]] {
            std::shared_lock lk(mutex_);
            releasePage(mapping.pages.front());
            return;
        }
        unmapChecked(mapping);
    }
    // Host memory [va, va+len) is being freed: every DMA-visible range a
    // mapping made over it goes away at once (a device access then misses);
    // returns how many there were.
    std::size_t dropMappingsOver(const void* va, std::uint64_t len);

    // The physical pieces of a host range in shared memory or stack pages
    // (empty where the range is neither).
    std::vector<Piece> translate(const void* va, std::uint64_t len) const;
    // The same, appended to `out` (whose room a caller can keep).
    void translateInto(const void* va, std::uint64_t len, std::vector<Piece>& out) const;

    // Receive buffers the stack holds, by owner (the indicated list): the
    // pieces of every list of an indication in one call.
    using Hold = std::pair<const void*, Piece>;
    void hold(std::span<const Hold> holds);
    void releaseHold(const void* owner);
    // The holds of every owner in `owners` at once (one pass over the holds).
    void releaseHolds(std::span<const void* const> owners);
    bool isHeld(const void* owner) const;

    // Device accesses on behalf of `accessor` (the adapter of the device's
    // slot). Nothing is transferred unless every byte is reachable. The first
    // `handoffBytes` are a descriptor's ownership word (see emu/dma_order.h).
    Access read(const void* accessor, PhysAddr pa, void* dst, std::uint64_t len, std::uint64_t handoffBytes = 0) {
        return access(accessor, pa, static_cast<std::uint8_t*>(dst), len, handoffBytes, false);
    }
    Access write(const void* accessor, PhysAddr pa, const void* src, std::uint64_t len,
                 std::uint64_t handoffBytes = 0) {
        // The source is only read.
        return access(accessor, pa, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(src)), len,
                      handoffBytes, true);
    }

    // The fast way of read() and write(). Almost every access lies reachable
    // in one region and, if a write, clear of the receive buffers the stack
    // holds: that copy is made here, in the caller, with nothing kept across
    // it but the lock. False, with nothing copied, for anything else, which
    // read() and write() look at afresh. Only the race detector tells the
    // ownership word apart and orders the copy, so in its builds this never
    // copies.
    bool copyInOneRegion(const void* accessor, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                         bool toMemory) {
#if GBE8_DMA_ORDER_ANNOTATED
        (void)accessor, (void)pa, (void)device, (void)len, (void)toMemory;
        return false;
#else
        mutex_.lock_shared();
        const Region* r = regionByPage_.find(pa / kPageSize);
        const std::uint64_t at = r ? pa - r->pa : 0;
        if (r && at < r->len && len <= r->len - at && reachableIn(*r, accessor) &&
            !(toMemory && heldWithin(pa, len))) [[likely]] {
            if (toMemory)
                copyBytes(r->host + at, device, len);
            else
                copyBytes(device, r->host + at, len);
            mutex_.unlock_shared();
            return true;
        }
        mutex_.unlock_shared();
        return false;
#endif
    }

    std::size_t regionCount() const;

private:
    // Gone: a removed region left in place until the next compaction, so that
    // removing one does not shift every region after it.
    enum class Kind { Shared, StackPage, AdHoc, Gone };
    struct Region {
        PhysAddr pa;
        std::uint64_t len;
        std::uint8_t* host;
        Kind kind;
        std::atomic<int> mapRefs;  // stack pages: visible while > 0 (counted under a shared lock)
        const void* owner;         // the adapter whose device may reach it; null: any
    };
    struct SharedEntry {
        std::uintptr_t va;
        std::uint64_t len;
        PhysAddr pa;
    };
    static constexpr std::size_t kNone = ~std::size_t(0);

    PhysAddr allocate(std::uint64_t pageOffset, std::uint64_t len, bool followPlacement);
    PhysAddr allocateAt(std::uint64_t pageOffset, std::uint64_t len, PhysPlacement placement);
    // Inserts a region in PA order, in the room of a removed one where there
    // is one; caller holds mutex_ exclusively.
    Region* addRegion(PhysAddr pa, std::uint64_t len, std::uint8_t* host, Kind kind, int mapRefs, const void* owner);
    void removeRegion(PhysAddr pa);  // caller holds mutex_ exclusively
    // Drops the gone regions once they are as many as the live ones: a
    // removal costs a constant share of a pass, not a shift of the tables.
    void compactIfSparse();  // caller holds mutex_ exclusively
    // Index in regions_ of the region containing pa, or kNone; caller holds mutex_.
    std::size_t regionAt(PhysAddr pa) const;
    // Enters or removes every page of r in regionByPage_; caller holds mutex_ exclusively.
    void indexPages(Region& r);
    void unindexPages(const Region& r);
    // The shared block holding va, or null; caller holds mutex_.
    const SharedEntry* sharedAt(std::uintptr_t va) const;
    // sharedAt() where the block the page names ends before va: the blocks
    // on the page are searched.
    [[gnu::noinline]] const SharedEntry* sharedOnPageAt(std::uintptr_t va) const;
    // The pages a shared block touches (one at least, as a region has a byte at least).
    static std::uint64_t firstPage(const SharedEntry& e) { return e.va / kPageSize; }
    static std::uint64_t lastPage(const SharedEntry& e) {
        return (e.va + std::max<std::uint64_t>(e.len, 1) - 1) / kPageSize;
    }
    // Enters e for every page it touches; caller holds mutex_ exclusively.
    void indexShared(const SharedEntry& e);
    // Takes the block at sharedByVa_[i] out of both tables: a page it
    // shared goes to a neighbour that touches it; caller holds mutex_
    // exclusively.
    void eraseShared(std::size_t i);
    // The stack page starting at page, or null; caller holds mutex_.
    Region* stackPageAt(std::uintptr_t page) const { return stackPageByVa_.find(page / kPageSize); }
    // A frame mostly lies in one stack page the device can address: it is
    // made visible at once. False, with nothing done, for anything else.
    bool mapInOnePage(const void* va, std::uint64_t len, bool below4G, Mapping& m) {
        const auto v = reinterpret_cast<std::uintptr_t>(va);
        const std::uintptr_t page = v & ~(kPageSize - 1);
        if (len == 0 || len > page + kPageSize - v)
            return false;
        std::shared_lock lk(mutex_);
        Region* sp = stackPageAt(page);
        if (!sp || (below4G && !fitsBelow4G(sp->pa, kPageSize)))
            return false;
        sp->mapRefs.fetch_add(1, std::memory_order_relaxed);
        m.pages.push_back({page, sp});
        appendPiece(m, sp->pa + (v - page), len);
        return true;
    }
    [[gnu::noinline]] bool mapChecked(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& m);
    [[gnu::noinline]] void unmapChecked(const Mapping& mapping);
    // Gives back the visibility a mapping held of a page; caller holds mutex_.
    void releasePage(const Mapping::Page& page) {
        // A region removed since (and perhaps serving another page now)
        // leaves the page to whichever region holds it now, if any.
        Region* sp = page.region;
        if (sp->kind != Kind::StackPage || reinterpret_cast<std::uintptr_t>(sp->host) != page.va)
            sp = stackPageAt(page.va);
        if (!sp)
            return;
        int refs = sp->mapRefs.load(std::memory_order_relaxed);
        while (refs > 0 && !sp->mapRefs.compare_exchange_weak(refs, refs - 1, std::memory_order_relaxed)) {
        }
    }
    // A piece contiguous with the mapping's last one joins it.
    static void appendPiece(Mapping& m, PhysAddr pa, std::uint64_t n) {
        if (n == 0)
            return;
        if (!m.pieces.empty() && m.pieces.back().pa + m.pieces.back().len == pa)
            m.pieces.back().len += n;
        else
            m.pieces.push_back({pa, n});
    }
    static bool fitsBelow4G(PhysAddr pa, std::uint64_t n) { return pa + n <= 0x100000000ull; }
    // map() under a lock: false (and nothing appended or counted) where a
    // piece needs an alias range and the lock is only shared; `registered`
    // as map() returns it.
    bool mapLocked(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& m, bool exclusive,
                   bool& registered);
    // Most accesses move a descriptor (16 bytes) or its ownership word (4):
    // those sizes are copied inline, without the library's call.
    static void copyBytes(std::uint8_t* to, const std::uint8_t* from, std::uint64_t len) {
        switch (len) {
        case 4:
            std::memcpy(to, from, 4);
            break;
        case 16:
            std::memcpy(to, from, 16);
            break;
        default:
            std::memcpy(to, from, len);
        }
    }
    // Whether a device of `accessor` may reach the bytes of r.
    static bool reachableIn(const Region& r, const void* accessor) {
        if (r.owner && r.owner != accessor)
            return false;
        if (r.kind == Kind::StackPage)
            return r.mapRefs.load(std::memory_order_relaxed) > 0;
        return r.kind != Kind::Gone;
    }
    // Whether the holds are those of `owners` and no others, in that order
    // (one or more each); caller holds mutex_.
    bool heldAreExactly(std::span<const void* const> owners) const;
    // Whether a receive buffer the stack holds lies in [pa, pa+len); caller
    // holds mutex_.
    bool heldWithin(PhysAddr pa, std::uint64_t len) const {
        for (const auto& [_, h] : held_)
            if (pa < h.pa + h.len && h.pa < pa + len)
                return true;
        return false;
    }
    // `first` is left at the index of the region holding pa, for transfer().
    bool reachable(const void* accessor, PhysAddr pa, std::uint64_t len, bool forWrite, Access& why,
                   std::size_t& first) const;
    // Copies between host memory at pa (reachable, from region `first` on)
    // and `device`, the first handoffBytes unseen by the race detector.
    void transfer(std::size_t first, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                  std::uint64_t handoffBytes, bool toMemory) const;
    // read() and write(): the fast way where it serves, else every check.
    Access access(const void* accessor, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                  std::uint64_t handoffBytes, bool toMemory) {
        if (copyInOneRegion(accessor, pa, device, len, toMemory)) [[likely]]
            return Access::Ok;
        return accessChecked(accessor, pa, device, len, handoffBytes, toMemory);
    }
    // access() with every check, region by region.
    [[gnu::noinline]] Access accessChecked(const void* accessor, PhysAddr pa, std::uint8_t* device,
                                           std::uint64_t len, std::uint64_t handoffBytes, bool toMemory);

    mutable ReadMostlyLock mutex_;  // the tables below; shared for lookups
    PhysPlacement placement_ = PhysPlacement::Above4G;
    bool stackAcross4G_ = false;
    PhysAddr nextHigh_ = 0x100000000ull + 0x100000;  // sequential area above 4 GiB
    PhysAddr nextLow_ = 0x10000000;                  // sequential area below 4 GiB
    std::uint64_t nextBoundary_ = 0x100;             // next 4 GiB multiple (in units of 4 GiB) to straddle
    std::vector<std::unique_ptr<Region>> regions_;   // by PA, none overlapping; gone ones until compacted
    std::vector<PhysAddr> starts_;                   // regions_[i]->pa: a search stays in one block
    // No two regions share a physical page (each block gets pages of its
    // own), so a page names at most one region.
    PageTable<Region> regionByPage_;
    std::vector<std::unique_ptr<Region>> spareRegions_;  // removed, their room kept for the next
    std::size_t goneRegions_ = 0;                        // of regions_, Kind::Gone
    std::atomic<std::size_t> adHocRegions_{0};           // of regions_, Kind::AdHoc
    std::vector<std::unique_ptr<SharedEntry>> sharedByVa_;  // by block start VA
    // Each page a block touches: one of the blocks touching it (several
    // share a page only where a caller placed them so), none where none does.
    PageTable<const SharedEntry> sharedByPage_;
    PageTable<Region> stackPageByVa_;                    // by VA page number; looked up for each frame
    // Under mutex_: a device write checks them under the lock it looks its
    // region up with, and they change only once per indication.
    std::vector<Hold> held_;    // few at a time, scanned on every device write
};

}  // namespace emu
