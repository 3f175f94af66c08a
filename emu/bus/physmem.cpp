#include "emu/physmem.h"

#include <algorithm>
#include <cstring>

#include "emu/dma_order.h"

namespace emu {

namespace {
std::uint64_t pagesFor(std::uint64_t offset, std::uint64_t len) {
    return std::max<std::uint64_t>(1, (offset + len + kPageSize - 1) / kPageSize);
}
}  // namespace

void PhysicalMemory::setPlacement(PhysPlacement placement) {
    std::lock_guard lk(mutex_);
    placement_ = placement;
}

PhysPlacement PhysicalMemory::placement() const {
    std::lock_guard lk(mutex_);
    return placement_;
}

PhysAddr PhysicalMemory::allocate(std::uint64_t pageOffset, std::uint64_t len, bool followPlacement) {
    return allocateAt(pageOffset, len, followPlacement ? placement_ : PhysPlacement::Above4G);
}

PhysAddr PhysicalMemory::allocateAt(std::uint64_t pageOffset, std::uint64_t len, PhysPlacement p) {
    std::uint64_t pages = pagesFor(pageOffset, len);
    PhysAddr base = 0;
    switch (p) {
    case PhysPlacement::Above4G:
        base = nextHigh_;
        nextHigh_ += (pages + 1) * kPageSize;  // a gap page keeps neighbours discontiguous
        break;
    case PhysPlacement::Below4G:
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
        base = (nextBoundary_++ << 32) - below * kPageSize;
        break;
    }
    }
    return base + pageOffset;
}

PhysAddr PhysicalMemory::addShared(const void* va, std::uint64_t len, const void* owner, bool below4G) {
    std::lock_guard lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    PhysAddr pa = below4G ? allocateAt(v & (kPageSize - 1), len, PhysPlacement::Below4G)
                          : allocate(v & (kPageSize - 1), len, true);
    regions_[pa] = Region{std::max<std::uint64_t>(len, 1), static_cast<std::uint8_t*>(const_cast<void*>(va)),
                          Kind::Shared, 0, owner};
    sharedByVa_[v] = pa;
    sharedLen_[v] = len;
    return pa;
}

void PhysicalMemory::removeShared(const void* va) {
    std::lock_guard lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    auto it = sharedByVa_.find(v);
    if (it == sharedByVa_.end())
        return;
    regions_.erase(it->second);
    sharedByVa_.erase(it);
    sharedLen_.erase(v);
}

void PhysicalMemory::setStackPagesAcross4G(bool across4G) {
    std::lock_guard lk(mutex_);
    stackAcross4G_ = across4G;
}

void PhysicalMemory::addStackPages(const void* va, std::uint64_t len) {
    std::lock_guard lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    const PhysAddr contiguous = stackAcross4G_ ? allocateAt(0, len, PhysPlacement::Cross4G) : 0;
    for (std::uint64_t off = 0; off < len; off += kPageSize) {
        PhysAddr pa = stackAcross4G_ ? contiguous + off : allocate(0, kPageSize, false);
        regions_[pa] = Region{kPageSize, reinterpret_cast<std::uint8_t*>(v + off), Kind::StackPage, 0, nullptr};
        stackPageByVa_[v + off] = pa;
    }
}

void PhysicalMemory::removeStackPages(const void* va, std::uint64_t len) {
    std::lock_guard lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    for (std::uint64_t off = 0; off < len; off += kPageSize) {
        auto it = stackPageByVa_.find(v + off);
        if (it == stackPageByVa_.end())
            continue;
        regions_.erase(it->second);
        stackPageByVa_.erase(it);
    }
}

void PhysicalMemory::map(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& m) {
    std::lock_guard lk(mutex_);
    const PhysPlacement adHocPlacement = below4G ? PhysPlacement::Below4G : PhysPlacement::Above4G;
    auto fits = [below4G](PhysAddr pa, std::uint64_t n) { return !below4G || pa + n <= 0x100000000ull; };
    // A piece the device cannot address directly gets a fresh range that
    // aliases the host memory, like a map register would.
    auto alias = [&](std::uintptr_t at, std::uint64_t n) {
        PhysAddr pa = allocateAt(at & (kPageSize - 1), n, adHocPlacement);
        regions_[pa] = Region{n, reinterpret_cast<std::uint8_t*>(at), Kind::AdHoc, 1, owner};
        ++adHocRegions_;
        m.adHoc.push_back(pa);
        return pa;
    };
    auto push = [&m](PhysAddr pa, std::uint64_t n) {
        if (n == 0)
            return;
        if (!m.pieces.empty() && m.pieces.back().pa + m.pieces.back().len == pa)
            m.pieces.back().len += n;
        else
            m.pieces.push_back({pa, n});
    };
    auto v = reinterpret_cast<std::uintptr_t>(va);
    std::uint64_t left = len;
    while (left > 0) {
        // Shared memory: one contiguous run to the end of the block.
        auto s = sharedByVa_.upper_bound(v);
        if (s != sharedByVa_.begin()) {
            --s;
            std::uint64_t blockLen = sharedLen_[s->first];
            if (v >= s->first && v < s->first + blockLen) {
                std::uint64_t n = std::min(left, s->first + blockLen - v);
                PhysAddr pa = s->second + (v - s->first);
                push(fits(pa, n) ? pa : alias(v, n), n);
                v += n;
                left -= n;
                continue;
            }
        }
        std::uintptr_t page = v & ~(kPageSize - 1);
        std::uint64_t n = std::min(left, page + kPageSize - v);
        auto sp = stackPageByVa_.find(page);
        if (sp != stackPageByVa_.end() && fits(sp->second, kPageSize)) {
            ++regions_[sp->second].mapRefs;
            m.pages.push_back(page);
            push(sp->second + (v - page), n);
        } else {
            push(alias(v, n), n);
        }
        v += n;
        left -= n;
    }
}

void PhysicalMemory::unmap(const Mapping& mapping) {
    std::lock_guard lk(mutex_);
    for (auto page : mapping.pages) {
        auto sp = stackPageByVa_.find(page);
        if (sp == stackPageByVa_.end())
            continue;
        auto r = regions_.find(sp->second);
        if (r != regions_.end() && r->second.mapRefs > 0)
            --r->second.mapRefs;
    }
    for (auto pa : mapping.adHoc)
        adHocRegions_ -= regions_.erase(pa);
}

std::size_t PhysicalMemory::dropMappingsOver(const void* va, std::uint64_t len) {
    const auto lo = reinterpret_cast<std::uintptr_t>(va);
    const std::uintptr_t hi = lo + len;
    std::lock_guard lk(mutex_);
    if (adHocRegions_ == 0)
        return 0;  // every free would otherwise walk every page of the machine
    const std::size_t n = std::erase_if(regions_, [&](const auto& entry) {
        const Region& r = entry.second;
        const auto start = reinterpret_cast<std::uintptr_t>(r.host);
        return r.kind == Kind::AdHoc && start < hi && lo < start + r.len;
    });
    adHocRegions_ -= n;
    return n;
}

std::vector<PhysicalMemory::Piece> PhysicalMemory::translate(const void* va, std::uint64_t len) const {
    std::vector<Piece> out;
    translateInto(va, len, out);
    return out;
}

void PhysicalMemory::translateInto(const void* va, std::uint64_t len, std::vector<Piece>& out) const {
    std::lock_guard lk(mutex_);
    auto v = reinterpret_cast<std::uintptr_t>(va);
    std::uint64_t left = len;
    while (left > 0) {
        auto s = sharedByVa_.upper_bound(v);
        if (s != sharedByVa_.begin()) {
            --s;
            std::uint64_t blockLen = sharedLen_.at(s->first);
            if (v >= s->first && v < s->first + blockLen) {
                std::uint64_t n = std::min(left, s->first + blockLen - v);
                out.push_back({s->second + (v - s->first), n});
                v += n;
                left -= n;
                continue;
            }
        }
        std::uintptr_t page = v & ~(kPageSize - 1);
        std::uint64_t n = std::min(left, page + kPageSize - v);
        auto sp = stackPageByVa_.find(page);
        if (sp != stackPageByVa_.end())
            out.push_back({sp->second + (v - page), n});
        v += n;
        left -= n;
    }
}

void PhysicalMemory::hold(const void* owner, const std::vector<Piece>& pieces) {
    std::lock_guard lk(mutex_);
    for (const auto& p : pieces)
        held_.emplace_back(owner, p);
}

void PhysicalMemory::releaseHold(const void* owner) {
    std::lock_guard lk(mutex_);
    std::erase_if(held_, [owner](const auto& h) { return h.first == owner; });
}

bool PhysicalMemory::isHeld(const void* owner) const {
    std::lock_guard lk(mutex_);
    return std::any_of(held_.begin(), held_.end(), [owner](const auto& h) { return h.first == owner; });
}

PhysicalMemory::Regions::iterator PhysicalMemory::regionAt(PhysAddr pa) {
    auto it = regions_.upper_bound(pa);
    if (it == regions_.begin())
        return regions_.end();
    --it;
    if (pa >= it->first && pa - it->first < it->second.len)
        return it;
    return regions_.end();
}

bool PhysicalMemory::reachable(const void* accessor, PhysAddr pa, std::uint64_t len, bool forWrite, Access& why,
                               Regions::iterator& first) {
    if (pa + len < pa) {
        why = Access::Outside;
        return false;
    }
    PhysAddr at = pa;
    std::uint64_t left = len;
    first = regions_.end();
    while (left > 0) {
        auto it = regionAt(at);
        if (at == pa)
            first = it;
        if (it == regions_.end() || (it->second.kind == Kind::StackPage && it->second.mapRefs == 0) ||
            (it->second.owner && it->second.owner != accessor)) {
            why = Access::Outside;
            return false;
        }
        std::uint64_t n = std::min(left, it->first + it->second.len - at);
        at += n;
        left -= n;
    }
    if (forWrite) {
        for (const auto& [_, h] : held_) {
            if (pa < h.pa + h.len && h.pa < pa + len) {
                why = Access::HeldReceive;
                return false;
            }
        }
    }
    why = Access::Ok;
    return true;
}

void PhysicalMemory::transfer(Regions::iterator it, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                              std::uint64_t handoffBytes, bool toMemory) {
    auto copy = [toMemory](std::uint8_t* host, std::uint8_t* device, std::uint64_t n) {
        if (toMemory)
            std::memcpy(host, device, n);
        else
            std::memcpy(device, host, n);
    };
    // Regions do not overlap and reachable() found every byte in one, so
    // each next piece starts the next region.
    for (; len > 0; ++it) {
        std::uint8_t* host = it->second.host + (pa - it->first);
        const std::uint64_t n = std::min(len, it->first + it->second.len - pa);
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

PhysicalMemory::Access PhysicalMemory::read(const void* accessor, PhysAddr pa, void* dst, std::uint64_t len,
                                            std::uint64_t handoffBytes) {
    std::lock_guard lk(mutex_);
    Access why;
    Regions::iterator first;
    if (!reachable(accessor, pa, len, false, why, first))
        return why;
    transfer(first, pa, static_cast<std::uint8_t*>(dst), len, handoffBytes, false);
    return Access::Ok;
}

PhysicalMemory::Access PhysicalMemory::write(const void* accessor, PhysAddr pa, const void* src, std::uint64_t len,
                                             std::uint64_t handoffBytes) {
    std::lock_guard lk(mutex_);
    Access why;
    Regions::iterator first;
    if (!reachable(accessor, pa, len, true, why, first))
        return why;
    // The source is only read.
    transfer(first, pa, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(src)), len, handoffBytes, true);
    return Access::Ok;
}

std::size_t PhysicalMemory::regionCount() const {
    std::lock_guard lk(mutex_);
    return regions_.size();
}

}  // namespace emu
