#include "emu/resources.h"

#include <algorithm>

namespace emu {

namespace {
// Enough history to catch a double release long after the first; old
// entries age out so a long run does not grow without bound.
constexpr std::size_t kReleasedHistory = 1u << 16;
}  // namespace

std::string_view resourceKindName(ResourceKind kind) {
    switch (kind) {
    case ResourceKind::PoolMemory:
        return "pool memory";
    case ResourceKind::SharedMemory:
        return "shared memory";
    case ResourceKind::Mdl:
        return "MDL";
    case ResourceKind::NetBufferList:
        return "NET_BUFFER_LIST";
    case ResourceKind::NetBufferListPool:
        return "NET_BUFFER_LIST pool";
    case ResourceKind::LookasideList:
        return "lookaside list";
    case ResourceKind::LookasideEntry:
        return "lookaside entry";
    case ResourceKind::ScatterGatherList:
        return "scatter/gather list";
    case ResourceKind::ScatterGatherDma:
        return "scatter/gather DMA registration";
    case ResourceKind::Interrupt:
        return "interrupt";
    case ResourceKind::PortRange:
        return "I/O port range";
    case ResourceKind::IoSpaceMapping:
        return "I/O space mapping";
    case ResourceKind::Configuration:
        return "configuration handle";
    }
    return "resource";
}

void ResourceTable::add(ResourceKind kind, const void* key, AdapterState* owner, std::uint64_t size) {
    std::lock_guard lk(mutex_);
    Key k{kind, key};
    releasedNodes_.erase(released_, k);
    liveNodes_.assign(live_, k, Resource{kind, key, owner, size, ++serial_});
}

ResourceTable::Release ResourceTable::release(ResourceKind kind, const void* key, Resource* released) {
    std::lock_guard lk(mutex_);
    Key k{kind, key};
    auto it = live_.find(k);
    if (it == live_.end())
        return released_.count(k) ? Release::AlreadyReleased : Release::Unknown;
    if (released)
        *released = it->second;
    liveNodes_.erase(live_, it);
    if (releaseOrder_.size() < kReleasedHistory)
        releaseOrder_.resize(kReleasedHistory);
    if (releasedNodes_.insert(released_, k)) {
        // The oldest entry of the history makes room (it may have been
        // added again since, and so have left released_ already).
        Key& slot = releaseOrder_[nextRelease_];
        if (slot.second != nullptr)
            releasedNodes_.erase(released_, slot);
        slot = k;
        nextRelease_ = (nextRelease_ + 1) % kReleasedHistory;
    }
    return Release::Released;
}

std::optional<Resource> ResourceTable::find(ResourceKind kind, const void* key) const {
    std::lock_guard lk(mutex_);
    auto it = live_.find(Key{kind, key});
    if (it == live_.end())
        return std::nullopt;
    return it->second;
}

std::vector<Resource> ResourceTable::ownedBy(const AdapterState* owner) const {
    std::vector<Resource> out;
    {
        std::lock_guard lk(mutex_);
        for (const auto& [_, r] : live_)
            if (r.owner == owner)
                out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.serial < b.serial; });
    return out;
}

std::vector<Resource> ResourceTable::all() const {
    std::vector<Resource> out;
    {
        std::lock_guard lk(mutex_);
        for (const auto& [_, r] : live_)
            out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.serial < b.serial; });
    return out;
}

std::size_t ResourceTable::count(ResourceKind kind) const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& [k, _] : live_)
        n += k.first == kind ? 1 : 0;
    return n;
}

void ResourceTable::addHostRange(const void* start, std::size_t len) {
    std::lock_guard lk(mutex_);
    hostRanges_[reinterpret_cast<std::uintptr_t>(start)] = len;
}

void ResourceTable::removeHostRange(const void* start) {
    std::lock_guard lk(mutex_);
    hostRanges_.erase(reinterpret_cast<std::uintptr_t>(start));
}

bool ResourceTable::containsRange(const void* start, std::size_t len) const {
    auto p = reinterpret_cast<std::uintptr_t>(start);
    if (p + len < p)
        return false;
    std::lock_guard lk(mutex_);
    auto it = hostRanges_.upper_bound(p);
    if (it == hostRanges_.begin())
        return false;
    --it;
    return p >= it->first && p + len <= it->first + it->second;
}

}  // namespace emu
