/*
 * Keeps the simulated physical address space: which host memory lies behind each physical address,
 * and which device may reach it. Shared blocks and stack pages are registered as regions, and
 * mapping a buffer turns host addresses into physical pieces, adding ad hoc alias regions where no
 * usable one exists. Device accesses then go from physical address to region and copy to or from
 * host memory. A single reader-writer lock guards the tables: lookups, copies and reference counts
 * share it, while creating or removing regions needs it exclusively.
 */
#include "emu/physmem.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "emu/dma_order.h"

namespace emu {

void ReadMostlyLock::pause() {
    std::this_thread::yield();
}

// Entered with this reader already counted in state_. It takes the count back so that the writer
// can proceed, waits for the writer bit to clear, then counts itself again; if another writer got
// in between, the new count is withdrawn and the wait starts over.
void ReadMostlyLock::waitShared() {
    do {
        state_.fetch_sub(1, std::memory_order_relaxed);
        while (state_.load(std::memory_order_relaxed) & kWriter)
            pause();
    } while (state_.fetch_add(1, std::memory_order_acquire) & kWriter);
}

namespace {
// Counts the pages touched, not just the length: with 4 KiB pages, 0x20 bytes at offset 0xFF0
// touch two. An empty block still takes one, so that it gets an address of its own.
std::uint64_t pagesFor(std::uint64_t offset, std::uint64_t len) {
    return std::max<std::uint64_t>(1, (offset + len + kPageSize - 1) / kPageSize);
}
}  // namespace

// Affects later allocations only; blocks already placed keep their addresses.
void PhysicalMemory::setPlacement(PhysPlacement placement) {
    std::unique_lock lk(mutex_);
    placement_ = placement;
}

PhysPlacement PhysicalMemory::placement() const {
    std::shared_lock lk(mutex_);
    return placement_;
}

PhysAddr PhysicalMemory::allocate(std::uint64_t pageOffset, std::uint64_t len, bool followPlacement) {
    return allocateAt(pageOffset, len, followPlacement ? placement_ : PhysPlacement::Above4G);
}

// Needs the lock held exclusively, as it moves the counters on. They never go back, so an address
// once given out is not given out again, and a stale one cannot come to mean another block.
PhysAddr PhysicalMemory::allocateAt(std::uint64_t pageOffset, std::uint64_t len, PhysPlacement p) {
    std::uint64_t pages = pagesFor(pageOffset, len);
    PhysAddr base = 0;
    switch (p) {
    case PhysPlacement::Above4G:
        base = nextHigh_;
        nextHigh_ += (pages + 1) * kPageSize;  // a gap page keeps neighbours discontiguous
        break;
    case PhysPlacement::Below4G:
        // When the low range has no room left for the block and its gap page, the block comes from
        // the high range instead of failing.
        if (nextLow_ + (pages + 1) * kPageSize > 0xE0000000ull) {
            base = nextHigh_;
            nextHigh_ += (pages + 1) * kPageSize;
        } else {
            base = nextLow_;
            nextLow_ += (pages + 1) * kPageSize;
        }
        break;
    case PhysPlacement::Cross4G: {
        // Half the pages below the boundary, the rest above it; a one-page
        // block ends exactly at the boundary, so rounding up past it carries.
        std::uint64_t below = pages >= 2 ? (pages + 1) / 2 : 1;
        // Every block gets a 4 GiB boundary of its own. Three pages put two below it and one
        // above; a single page lies wholly below.
        base = (nextBoundary_++ << 32) - below * kPageSize;
        break;
    }
    }
    // The host's offset within the page is kept, so page boundaries fall at the same bytes in both
    // address spaces.
    return base + pageOffset;
}

// Keeps regions_ and starts_ sorted by address and parallel to each other, so that an index found
// in one is valid in the other. The exclusive lock must be held, and len must be at least 1.
PhysicalMemory::Region* PhysicalMemory::addRegion(PhysAddr pa, std::uint64_t len, std::uint8_t* host, Kind kind,
                                                  int mapRefs, const void* owner) {
    std::unique_ptr<Region> r;
    // Records dropped earlier are used again, which spares an allocation per region; their old
    // contents are overwritten below.
    if (!spareRegions_.empty()) {
        r = std::move(spareRegions_.back());
        spareRegions_.pop_back();
    } else {
        r = std::make_unique<Region>();
    }
    r->pa = pa;
    r->len = len;
    r->host = host;
    r->kind = kind;
    r->mapRefs.store(mapRefs, std::memory_order_relaxed);
    r->owner = owner;
    Region* out = r.get();
    const auto i = std::lower_bound(starts_.begin(), starts_.end(), pa) - starts_.begin();
    if (std::size_t(i) < starts_.size() && starts_[i] == pa) {
        std::swap(regions_[i], r);  // the old region at this PA goes, as a re-registration replaces it
        if (r->kind == Kind::Gone)
            --goneRegions_;
        else
            unindexPages(*r);
    } else {
        regions_.insert(regions_.begin() + i, std::move(r));
        starts_.insert(starts_.begin() + i, pa);
    }
    // Still set only if an old region was swapped out above; after an insertion r is empty.
    if (r)
        spareRegions_.push_back(std::move(r));
    indexPages(*out);
    return out;
}

// The last page is computed from the last byte, so a length of zero would give a wrong end;
// callers pass at least one byte.
void PhysicalMemory::indexPages(Region& r) {
    for (std::uint64_t page = r.pa / kPageSize; page <= (r.pa + r.len - 1) / kPageSize; ++page)
        regionByPage_.set(page, &r);
}

void PhysicalMemory::unindexPages(const Region& r) {
    // Only entries that still point at this region go; a page since taken over by another region
    // keeps its entry.
    for (std::uint64_t page = r.pa / kPageSize; page <= (r.pa + r.len - 1) / kPageSize; ++page)
        if (regionByPage_.find(page) == &r)
            regionByPage_.erase(page);
}

// Marks the region as gone but leaves it in the vectors, so indices and running loops over
// regions_ stay valid. An unknown address, or one already removed, is ignored.
void PhysicalMemory::removeRegion(PhysAddr pa) {
    const auto i = std::lower_bound(starts_.begin(), starts_.end(), pa) - starts_.begin();
    if (std::size_t(i) == starts_.size() || starts_[i] != pa)
        return;
    Region& r = *regions_[i];
    if (r.kind == Kind::Gone)
        return;
    if (r.kind == Kind::AdHoc)
        adHocRegions_.fetch_sub(1, std::memory_order_relaxed);
    // Holds no byte from now on, so every lookup passes it by.
    unindexPages(r);
    r.kind = Kind::Gone;
    r.len = 0;
    ++goneRegions_;
}

// Takes out the gone regions once there are at least 64 and they make up half the table or more:
// 100 gone of 200 starts a pass, 100 gone of 300 does not. That spreads the cost of a pass over
// many removals. Indices shift here, so callers run it last.
void PhysicalMemory::compactIfSparse() {
    constexpr std::size_t kFewGone = 64;  // below this a pass is not worth making
    if (goneRegions_ < kFewGone || goneRegions_ < regions_.size() - goneRegions_)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
        if (regions_[i]->kind == Kind::Gone) {
            spareRegions_.push_back(std::move(regions_[i]));
            continue;
        }
        // kept never exceeds i, so no entry is overwritten before it was looked at, and the sorted
        // order survives.
        regions_[kept] = std::move(regions_[i]);
        starts_[kept] = starts_[i];
        ++kept;
    }
    regions_.resize(kept);
    starts_.resize(kept);
    goneRegions_ = 0;
}

// Finds the last region starting at or below the address, then checks that it reaches that far.
// With a region at 0x1000 of length 0x800, 0x17FF is found and 0x1800 gives kNone. A gone region
// has length 0 and so never matches.
std::size_t PhysicalMemory::regionAt(PhysAddr pa) const {
    const auto i = std::upper_bound(starts_.begin(), starts_.end(), pa) - starts_.begin();
    if (i == 0 || pa - starts_[i - 1] >= regions_[i - 1]->len)
        return kNone;
    return std::size_t(i - 1);
}

inline const PhysicalMemory::SharedEntry* PhysicalMemory::sharedAt(std::uintptr_t va) const {
    const SharedEntry* s = sharedByPage_.find(va / kPageSize);
    // The subtraction is unsigned: an address below the block wraps to a huge value and fails the
    // test as well. No entry for the page means that no block touches it.
    if (!s || va - s->va < s->len) [[likely]]
        return s;
    return sharedOnPageAt(va);
}

const PhysicalMemory::SharedEntry* PhysicalMemory::sharedOnPageAt(std::uintptr_t va) const {
    // Another block on the same page, or none: the page's blocks decide.
    auto it = std::upper_bound(sharedByVa_.begin(), sharedByVa_.end(), va,
                               [](std::uintptr_t v, const auto& e) { return v < e->va; });
    if (it == sharedByVa_.begin())
        return nullptr;
    --it;
    return va - (*it)->va < (*it)->len ? it->get() : nullptr;
}

// A page has room for one entry, so the block indexed last wins a page it shares with others;
// sharedAt() falls back to the sorted list for those.
void PhysicalMemory::indexShared(const SharedEntry& e) {
    for (std::uint64_t page = firstPage(e); page <= lastPage(e); ++page)
        sharedByPage_.set(page, &e);
}

// Expects the exclusive lock. Pages shared with a neighbour are handed to it rather than cleared,
// because sharedAt() takes a missing entry as proof that no block is there.
void PhysicalMemory::eraseShared(std::size_t i) {
    // Moved out first, so that the block outlives its place in the vector while its pages are
    // being reassigned.
    const std::unique_ptr<SharedEntry> gone = std::move(sharedByVa_[i]);
    sharedByVa_.erase(sharedByVa_.begin() + std::ptrdiff_t(i));
    // The blocks that touch one of its pages lie right before and after it.
    const SharedEntry* before = i > 0 ? sharedByVa_[i - 1].get() : nullptr;
    const SharedEntry* after = i < sharedByVa_.size() ? sharedByVa_[i].get() : nullptr;
    for (std::uint64_t page = firstPage(*gone); page <= lastPage(*gone); ++page) {
        if (sharedByPage_.find(page) != gone.get())
            continue;
        if (before && lastPage(*before) >= page)
            sharedByPage_.set(page, before);
        else if (after && firstPage(*after) <= page)
            sharedByPage_.set(page, after);
        else
            sharedByPage_.erase(page);
    }
}

PhysAddr PhysicalMemory::addShared(const void* va, std::uint64_t len, const void* owner, bool below4G) {
    std::unique_lock lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    PhysAddr pa = below4G ? allocateAt(v & (kPageSize - 1), len, PhysPlacement::Below4G)
                          : allocate(v & (kPageSize - 1), len, true);
    // An empty block is registered with one byte, as a region of length zero could not be indexed
    // or found.
    addRegion(pa, std::max<std::uint64_t>(len, 1), static_cast<std::uint8_t*>(const_cast<void*>(va)), Kind::Shared,
              0, owner);
    auto at = std::lower_bound(sharedByVa_.begin(), sharedByVa_.end(), v,
                               [](const auto& e, std::uintptr_t x) { return e->va < x; });
    if (at != sharedByVa_.end() && (*at)->va == v) {
        const std::size_t i = std::size_t(at - sharedByVa_.begin());
        eraseShared(i);  // a re-registration replaces the block
        // The erase invalidated the iterator; the index still names the place where the new block
        // belongs.
        at = sharedByVa_.begin() + std::ptrdiff_t(i);
    }
    at = sharedByVa_.insert(at, std::make_unique<SharedEntry>(SharedEntry{v, len, pa}));
    indexShared(**at);
    return pa;
}

void PhysicalMemory::removeShared(const void* va) {
    std::unique_lock lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    auto at = std::lower_bound(sharedByVa_.begin(), sharedByVa_.end(), v,
                               [](const auto& e, std::uintptr_t x) { return e->va < x; });
    // Only the exact start address of a block removes it; an address inside one does nothing.
    if (at == sharedByVa_.end() || (*at)->va != v)
        return;
    removeRegion((*at)->pa);
    eraseShared(std::size_t(at - sharedByVa_.begin()));
    compactIfSparse();
}

void PhysicalMemory::setStackPagesAcross4G(bool across4G) {
    std::unique_lock lk(mutex_);
    stackAcross4G_ = across4G;
}

void PhysicalMemory::addStackPages(const void* va, std::uint64_t len) {
    std::unique_lock lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    // Across the boundary the pages form one contiguous run. Otherwise each page is allocated by
    // itself in the loop, and the gap page after it keeps neighbours from being physically
    // adjacent.
    const PhysAddr contiguous = stackAcross4G_ ? allocateAt(0, len, PhysPlacement::Cross4G) : 0;
    for (std::uint64_t off = 0; off < len; off += kPageSize) {
        PhysAddr pa = stackAcross4G_ ? contiguous + off : allocate(0, kPageSize, false);
        Region* r = addRegion(pa, kPageSize, reinterpret_cast<std::uint8_t*>(v + off), Kind::StackPage, 0, nullptr);
        stackPageByVa_.set((v + off) / kPageSize, r);
    }
}

void PhysicalMemory::removeStackPages(const void* va, std::uint64_t len) {
    std::unique_lock lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    for (std::uint64_t off = 0; off < len; off += kPageSize) {
        // Pages that were never added are skipped, so a range only partly registered can be
        // removed.
        Region* r = stackPageAt(v + off);
        if (!r)
            continue;
        removeRegion(r->pa);
        stackPageByVa_.erase((v + off) / kPageSize);
    }
    compactIfSparse();
}

// Tries under the shared lock first, which is enough when every piece already has a usable
// address, and repeats under the exclusive one if an alias must be created. Returns false if some
// of the buffer was neither shared memory nor a stack page; the mapping is made all the same.
bool PhysicalMemory::mapChecked(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& m) {
    bool registered = true;
    {
        std::shared_lock lk(mutex_);
        if (mapLocked(va, len, owner, below4G, m, false, registered))
            return registered;
    }
    std::unique_lock lk(mutex_);
    registered = true;
    mapLocked(va, len, owner, below4G, m, true, registered);
    return registered;
}

// Walks the buffer from front to back, one shared run or one page at a time, and adds to m.
// Returns false only without the exclusive lock, and then m and the reference counts are as they
// were before the call.
bool PhysicalMemory::mapLocked(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& m,
                               bool exclusive, bool& registered) {
    const PhysPlacement adHocPlacement = below4G ? PhysPlacement::Below4G : PhysPlacement::Above4G;
    auto fits = [below4G](PhysAddr pa, std::uint64_t n) { return !below4G || fitsBelow4G(pa, n); };
    const std::size_t piecesBefore = m.pieces.size();
    const std::size_t pagesBefore = m.pages.size();
    // A copy, because appending may alter the last piece already there, and cutting the vector
    // back to its old size would not undo that.
    const Piece lastBefore = piecesBefore > 0 ? m.pieces.back() : Piece{};
    // Under a shared lock nothing may be created: what this call counted is
    // undone, and the caller comes back with the lock held exclusively.
    auto giveUp = [&] {
        for (std::size_t i = pagesBefore; i < m.pages.size(); ++i)
            m.pages[i].region->mapRefs.fetch_sub(1, std::memory_order_relaxed);
        m.pages.resize(pagesBefore);
        m.pieces.resize(piecesBefore);
        if (piecesBefore > 0)
            m.pieces.back() = lastBefore;
        return false;
    };
    // A piece the device cannot address directly gets a fresh range that
    // aliases the host memory, like a map register would.
    auto alias = [&](std::uintptr_t at, std::uint64_t n) {
        PhysAddr pa = allocateAt(at & (kPageSize - 1), n, adHocPlacement);
        // Starts with one reference, held by this mapping, and is recorded in m.adHoc so that
        // unmapChecked() can remove it.
        addRegion(pa, n, reinterpret_cast<std::uint8_t*>(at), Kind::AdHoc, 1, owner);
        adHocRegions_.fetch_add(1, std::memory_order_relaxed);
        m.adHoc.push_back(pa);
        return pa;
    };
    auto push = [&m](PhysAddr pa, std::uint64_t n) { appendPiece(m, pa, n); };
    auto v = reinterpret_cast<std::uintptr_t>(va);
    std::uint64_t left = len;
    while (left > 0) {
        // Frames lie in stack pages: those are asked for first.
        std::uintptr_t page = v & ~(kPageSize - 1);
        Region* sp = stackPageAt(page);
        // Shared memory: one contiguous run to the end of the block.
        if (const SharedEntry* s = sp ? nullptr : sharedAt(v)) {
            // For a block of 0x3000 bytes, a buffer starting 0xF00 into it with 0x4000 bytes left
            // takes 0x2100 here; the rest goes through the loop again. Runs in shared memory take
            // no reference, so unmapping has nothing to release for them.
            std::uint64_t n = std::min(left, s->va + s->len - v);
            PhysAddr pa = s->pa + (v - s->va);
            if (!fits(pa, n)) {
                if (!exclusive)
                    return giveUp();
                pa = alias(v, n);
            }
            push(pa, n);
            v += n;
            left -= n;
            continue;
        }
        std::uint64_t n = std::min(left, page + kPageSize - v);
        if (sp && fits(sp->pa, kPageSize)) {
            sp->mapRefs.fetch_add(1, std::memory_order_relaxed);
            m.pages.push_back({page, sp});
            push(sp->pa + (v - page), n);
        } else {
            if (!exclusive)
                return giveUp();
            // A stack page that merely lies too high for the device still counts as registered;
            // only memory with no stack page clears the flag.
            registered = registered && sp;
            push(alias(v, n), n);
        }
        v += n;
        left -= n;
    }
    return true;
}

void PhysicalMemory::unmapChecked(const Mapping& mapping) {
    auto release = [&] {
        for (const Mapping::Page& page : mapping.pages)
            releasePage(page);
    };
    // Without aliases only reference counts change, so other readers may go on meanwhile.
    if (mapping.adHoc.empty()) {
        std::shared_lock lk(mutex_);
        release();
        return;
    }
    std::unique_lock lk(mutex_);
    release();
    for (auto pa : mapping.adHoc) {
        const std::size_t i = regionAt(pa);
        // The alias may already be gone if dropMappingsOver() ran while the buffer was mapped, so
        // it is removed only if it still starts here and is still ad hoc.
        if (i != kNone && regions_[i]->pa == pa && regions_[i]->kind == Kind::AdHoc)
            removeRegion(pa);
    }
    compactIfSparse();
}

std::size_t PhysicalMemory::dropMappingsOver(const void* va, std::uint64_t len) {
    // Every free would otherwise walk every page of the machine.
    if (adHocRegions_.load(std::memory_order_relaxed) == 0)
        return 0;
    const auto lo = reinterpret_cast<std::uintptr_t>(va);
    const std::uintptr_t hi = lo + len;
    std::unique_lock lk(mutex_);
    std::size_t n = 0;
    for (const auto& region : regions_) {
        const Region& r = *region;
        const auto start = reinterpret_cast<std::uintptr_t>(r.host);
        // Both ranges are half-open: an alias that starts exactly where the freed memory ends is
        // not touched. Removal only marks the region, so the loop over regions_ may go on.
        if (r.kind == Kind::AdHoc && start < hi && lo < start + r.len) {
            removeRegion(r.pa);
            ++n;
        }
    }
    compactIfSparse();
    return n;
}

std::vector<PhysicalMemory::Piece> PhysicalMemory::translate(const void* va, std::uint64_t len) const {
    std::vector<Piece> out;
    translateInto(va, len, out);
    return out;
}

// Appends to out without clearing it. Bytes in neither shared memory nor a stack page are skipped,
// so the pieces may add up to less than len. Nothing is created or counted, which is why the
// shared lock is enough.
void PhysicalMemory::translateInto(const void* va, std::uint64_t len, std::vector<Piece>& out) const {
    std::shared_lock lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    std::uint64_t left = len;
    while (left > 0) {
        if (const SharedEntry* s = sharedAt(v)) {
            std::uint64_t n = std::min(left, s->va + s->len - v);
            out.push_back({s->pa + (v - s->va), n});
            v += n;
            left -= n;
            continue;
        }
        std::uintptr_t page = v & ~(kPageSize - 1);
        std::uint64_t n = std::min(left, page + kPageSize - v);
        if (const Region* sp = stackPageAt(page))
            out.push_back({sp->pa + (v - page), n});
        v += n;
        left -= n;
    }
}

void PhysicalMemory::hold(std::span<const Hold> holds) {
    std::unique_lock lk(mutex_);
    held_.insert(held_.end(), holds.begin(), holds.end());
}

void PhysicalMemory::releaseHold(const void* owner) {
    std::unique_lock lk(mutex_);
    std::erase_if(held_, [owner](const auto& h) { return h.first == owner; });
}

// Compares runs: holds A, A, B match the owners A, B, but not B, A, nor a list with an owner that
// holds nothing. A false only sends releaseHolds() down its slower path. The caller holds the
// lock.
bool PhysicalMemory::heldAreExactly(std::span<const void* const> owners) const {
    std::size_t i = 0;
    for (const void* owner : owners) {
        if (i == held_.size() || held_[i].first != owner)
            return false;
        while (i < held_.size() && held_[i].first == owner)
            ++i;
    }
    return i == held_.size();
}

void PhysicalMemory::releaseHolds(std::span<const void* const> owners) {
    std::unique_lock lk(mutex_);
    // Lists mostly come back all at once in the order they were indicated:
    // then one pass shows that every hold goes.
    if (heldAreExactly(owners)) {
        held_.clear();
        return;
    }
    // Sorted once, so that the pass over the holds is not one over the owners for each.
    thread_local std::vector<const void*> sorted;  // its room kept from call to call
    sorted.assign(owners.begin(), owners.end());
    std::sort(sorted.begin(), sorted.end());
    std::erase_if(held_, [](const Hold& h) { return std::binary_search(sorted.begin(), sorted.end(), h.first); });
}

bool PhysicalMemory::isHeld(const void* owner) const {
    std::shared_lock lk(mutex_);
    return std::any_of(held_.begin(), held_.end(), [owner](const auto& h) { return h.first == owner; });
}

// Checks the whole range before a byte is copied, so a refused access leaves no partial result. On
// success first is where transfer() starts; the lock must stay held between the two, as the index
// means nothing after a change. An empty range passes, even where there is no region.
bool PhysicalMemory::reachable(const void* accessor, PhysAddr pa, std::uint64_t len, bool forWrite, Access& why,
                               std::size_t& first) const {
    why = Access::Outside;
    // A range that wraps past the top of the address space is refused before any sum of address
    // and length is used.
    if (pa + len < pa)
        return false;
    first = regionAt(pa);
    if (first == kNone && len > 0)
        return false;
    // Regions do not overlap: a range that runs on past a region's end goes
    // on in the next region only if that one starts right there.
    PhysAddr at = pa;
    std::uint64_t left = len;
    for (std::size_t i = first; left > 0; ++i) {
        if (i >= regions_.size() || (i != first && regions_[i]->pa != at))
            return false;
        const Region& r = *regions_[i];
        if (!reachableIn(r, accessor))
            return false;
        std::uint64_t n = std::min(left, r.pa + r.len - at);
        at += n;
        left -= n;
    }
    // Tested last, so an address that is out of reach is reported as Outside even if a hold covers
    // it. Reads from a held buffer are allowed.
    if (forWrite && heldWithin(pa, len)) {
        why = Access::HeldReceive;
        return false;
    }
    why = Access::Ok;
    return true;
}

void PhysicalMemory::transfer(std::size_t first, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                              std::uint64_t handoffBytes, bool toMemory) const {
    auto copy = [toMemory](std::uint8_t* host, std::uint8_t* device, std::uint64_t n) {
        if (toMemory)
            std::memcpy(host, device, n);
        else
            std::memcpy(device, host, n);
    };
#if !GBE8_DMA_ORDER_ANNOTATED
    handoffBytes = 0;  // only the race detector tells the ownership word apart
#endif
    // reachable() found every byte in this region and the ones right after it.
    for (std::size_t i = first; len > 0; ++i) {
        const Region& r = *regions_[i];
        std::uint8_t* host = r.host + (pa - r.pa);
        const std::uint64_t n = std::min(len, r.pa + r.len - pa);
        // The handoff bytes are the first of the whole transfer and may straddle regions: with 4
        // of them and 2 bytes left in the first region, 2 are copied there and 2 at the start of
        // the next.
        const std::uint64_t handoff = std::min(n, handoffBytes);
        if (handoff > 0) {
            HandoffWordAccess unseen;
            copy(host, device, handoff);
        }
        copy(host + handoff, device + handoff, n - handoff);
        handoffBytes -= handoff;
        device += n;
        pa += n;
        len -= n;
    }
}

PhysicalMemory::Access PhysicalMemory::accessChecked(const void* accessor, PhysAddr pa, std::uint8_t* device,
                                                     std::uint64_t len, std::uint64_t handoffBytes, bool toMemory) {
    // Held through the copy as well, so that no region can be removed while its host memory is in
    // use.
    std::shared_lock lk(mutex_);
    std::size_t first;
    Access why;
    if (!reachable(accessor, pa, len, toMemory, why, first))
        return why;
    transfer(first, pa, device, len, handoffBytes, toMemory);
    return Access::Ok;
}

std::size_t PhysicalMemory::regionCount() const {
    std::shared_lock lk(mutex_);
    // Gone regions stay in the vector until the next compaction and are not counted.
    return regions_.size() - goneRegions_;
}

}  // namespace emu
