#include "emu/resources.h"

#include <algorithm>

namespace emu {

namespace {
// Enough releases remembered to catch a double release long after the
// first; older ones age out so a long run does not grow without bound.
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
    return mix(std::uint64_t(reinterpret_cast<std::uintptr_t>(key)) ^ (std::uint64_t(kind) << 59));
}
auto holding(ResourceKind kind, const void* key) {
    return [=](const auto& slot) { return slot.key == key && slot.kind == kind; };
}
}  // namespace

std::uint64_t ResourceTable::SlotTraits::hash(const Slot& s) {
    return emu::hash(s.kind, s.key);
}

ResourceTable::Shard& ResourceTable::shard(std::uint64_t h) const {
    // The top bits: the table's home slot comes from the bits below.
    return const_cast<Shard&>(shards_[h >> (64 - kShardBits)]);
}

ResourceTable::Slot* ResourceTable::Shard::find(std::uint64_t h, ResourceKind kind, const void* key) {
    return table.find(h, holding(kind, key));
}

inline ResourceTable::Slot& ResourceTable::Shard::claim(std::uint64_t h, ResourceKind kind, const void* key) {
    // Room first, whether or not the key is there already: then one probe
    // finds its slot or the one it goes into.
    if (table.wantsRoom())
        makeRoom();
    return table.findOrPlace(h, holding(kind, key));
}

void ResourceTable::Shard::makeRoom() {
    constexpr std::uint64_t kKept = kReleasedHistory >> kShardBits;
    table.eraseIf([&](const Slot& s) { return s.state == Slot::State::Released && s.releasedAt + kKept <= releases; });
    // Room for half as many again as are kept: the next sweep is that many
    // new keys away, so sweeping costs a few slots per key. The table grows
    // while the run's high-water mark rises, never in its steady state.
    const std::size_t more = table.size() / 2 + 1;
    if (table.wantsRoom(more))
        table = table.grown(more);
}

void ResourceTable::add(ResourceKind kind, const void* key, AdapterState* owner, std::uint64_t size) {
    const std::uint64_t serial = serial_.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t h = hash(kind, key);
    Shard& sh = shard(h);
    std::lock_guard lk(sh.mutex);
    Slot& s = sh.claim(h, kind, key);
    s = Slot{kind, Slot::State::Live, key, owner, size, serial, 0};
}

ResourceTable::Release ResourceTable::release(ResourceKind kind, const void* key, Resource* released) {
    const std::uint64_t h = hash(kind, key);
    Shard& sh = shard(h);
    std::lock_guard lk(sh.mutex);
    Slot* s = sh.find(h, kind, key);
    if (!s)
        return Release::Unknown;
    if (s->state == Slot::State::Released)
        return Release::AlreadyReleased;
    if (released)
        *released = s->resource();
    s->state = Slot::State::Released;
    s->releasedAt = ++sh.releases;
    return Release::Released;
}

std::optional<Resource> ResourceTable::find(ResourceKind kind, const void* key) const {
    const std::uint64_t h = hash(kind, key);
    Shard& sh = shard(h);
    std::lock_guard lk(sh.mutex);
    const Slot* s = sh.find(h, kind, key);
    if (!s || s->state != Slot::State::Live)
        return std::nullopt;
    return s->resource();
}

template <class Pick>
std::vector<Resource> ResourceTable::collect(Pick pick) const {
    std::vector<Resource> out;
    for (const Shard& sh : shards_) {
        std::lock_guard lk(sh.mutex);
        for (const Slot& s : sh.table.slots())
            if (s.state == Slot::State::Live && pick(s.resource()))
                out.push_back(s.resource());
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
        for (const Slot& s : sh.table.slots())
            n += s.state == Slot::State::Live && s.kind == kind ? 1 : 0;
    }
    return n;
}

}  // namespace emu
