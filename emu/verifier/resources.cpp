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

ResourceTable::ResourceTable() : shards_(std::size_t(1) << kShardBits) {}

namespace {
std::uint64_t hash(ResourceKind kind, const void* key) {
    return (std::uint64_t(reinterpret_cast<std::uintptr_t>(key)) ^ (std::uint64_t(kind) << 59)) *
           0x9E3779B97F4A7C15ull;
}

// A slot's place in its shard: bits of the hash below those that chose the shard.
std::size_t home(ResourceKind kind, const void* key, std::size_t mask) {
    return static_cast<std::size_t>(hash(kind, key) >> 20) & mask;
}
}  // namespace

ResourceTable::Shard& ResourceTable::shard(ResourceKind kind, const void* key) const {
    return const_cast<Shard&>(shards_[hash(kind, key) >> (64 - kShardBits)]);
}

ResourceTable::Shard::Slot* ResourceTable::Shard::find(ResourceKind kind, const void* key) {
    if (slots.empty())
        return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = home(kind, key, mask);; i = (i + 1) & mask) {
        Slot& s = slots[i];
        if (s.state == Slot::State::Empty)
            return nullptr;
        if (s.resource.key == key && s.resource.kind == kind)
            return &s;
    }
}

ResourceTable::Shard::Slot& ResourceTable::Shard::claim(ResourceKind kind, const void* key) {
    if (Slot* s = find(kind, key))
        return *s;
    if ((used + 1) * 2 > slots.size()) {
        // Grows while the run's high-water mark rises, never in its steady state.
        std::vector<Slot> old(std::max<std::size_t>(64, slots.size() * 2));
        old.swap(slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& s : old) {
            if (s.state == Slot::State::Empty)
                continue;
            std::size_t i = home(s.resource.kind, s.resource.key, mask);
            while (slots[i].state != Slot::State::Empty)
                i = (i + 1) & mask;
            slots[i] = s;
        }
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t i = home(kind, key, mask);
    while (slots[i].state != Slot::State::Empty)
        i = (i + 1) & mask;
    ++used;
    slots[i].resource.kind = kind;
    slots[i].resource.key = key;
    return slots[i];
}

void ResourceTable::Shard::erase(Slot& slot) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>(&slot - slots.data());
    // Linear probing: the slots after the hole that could not sit in it
    // move up, so that no search stops early at it.
    for (std::size_t j = (i + 1) & mask; slots[j].state != Slot::State::Empty; j = (j + 1) & mask) {
        const std::size_t h = home(slots[j].resource.kind, slots[j].resource.key, mask);
        if (((j - h) & mask) < ((j - i) & mask))
            continue;
        slots[i] = slots[j];
        i = j;
    }
    slots[i].state = Slot::State::Empty;
    --used;
}

void ResourceTable::Shard::remember(ResourceKind kind, const void* key) {
    if (history.empty())
        history.resize(kReleasedHistory >> kShardBits);
    // The oldest release makes room, unless its key has been handed out
    // (or released) again since.
    Past& oldest = history[next];
    if (oldest.key) {
        Slot* s = find(oldest.kind, oldest.key);
        if (s && s->state == Slot::State::Released && s->releasedAt == oldest.releasedAt)
            erase(*s);
    }
    oldest = Past{kind, key, releases};
    next = (next + 1) % history.size();
}

void ResourceTable::add(ResourceKind kind, const void* key, AdapterState* owner, std::uint64_t size) {
    const std::uint64_t serial = serial_.fetch_add(1, std::memory_order_relaxed) + 1;
    Shard& sh = shard(kind, key);
    std::lock_guard lk(sh.mutex);
    Shard::Slot& s = sh.claim(kind, key);
    s.state = Shard::Slot::State::Live;
    s.resource = Resource{kind, key, owner, size, serial};
}

ResourceTable::Release ResourceTable::release(ResourceKind kind, const void* key, Resource* released) {
    Shard& sh = shard(kind, key);
    std::lock_guard lk(sh.mutex);
    Shard::Slot* s = sh.find(kind, key);
    if (!s)
        return Release::Unknown;
    if (s->state == Shard::Slot::State::Released)
        return Release::AlreadyReleased;
    if (released)
        *released = s->resource;
    s->state = Shard::Slot::State::Released;
    s->releasedAt = ++sh.releases;
    sh.remember(kind, key);  // may move slots
    return Release::Released;
}

std::optional<Resource> ResourceTable::find(ResourceKind kind, const void* key) const {
    Shard& sh = shard(kind, key);
    std::lock_guard lk(sh.mutex);
    const Shard::Slot* s = sh.find(kind, key);
    if (!s || s->state != Shard::Slot::State::Live)
        return std::nullopt;
    return s->resource;
}

template <class Pick>
std::vector<Resource> ResourceTable::collect(Pick pick) const {
    std::vector<Resource> out;
    for (const Shard& sh : shards_) {
        std::lock_guard lk(sh.mutex);
        for (const Shard::Slot& s : sh.slots)
            if (s.state == Shard::Slot::State::Live && pick(s.resource))
                out.push_back(s.resource);
    }
    std::sort(out.begin(), out.end(), [](const Resource& a, const Resource& b) { return a.serial < b.serial; });
    return out;
}

std::vector<Resource> ResourceTable::ownedBy(const AdapterState* owner) const {
    return collect([&](const Resource& r) { return r.owner == owner; });
}

std::vector<Resource> ResourceTable::all() const {
    return collect([](const Resource&) { return true; });
}

std::size_t ResourceTable::count(ResourceKind kind) const {
    std::size_t n = 0;
    for (const Shard& sh : shards_) {
        std::lock_guard lk(sh.mutex);
        for (const Shard::Slot& s : sh.slots)
            n += s.state == Shard::Slot::State::Live && s.resource.kind == kind ? 1 : 0;
    }
    return n;
}

}  // namespace emu
