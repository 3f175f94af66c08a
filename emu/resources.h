// Everything the platform hands a driver that must be given back: one table,
// so that the leak checks after halt, after a failed initialisation and at
// teardown are one scan, and a second release of the same thing is told apart
// from the release of something never handed out.
//
// The table also knows which host memory ranges the platform handed out, so
// that the platform can bound-check addresses a driver passes in (MDLs, frame
// data) before it touches them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "emu/host_ranges.h"
#include "emu/open_table.h"
#include "emu/spin_mutex.h"

namespace emu {

struct AdapterState;

enum class ResourceKind {
    PoolMemory,
    SharedMemory,
    Mdl,
    NetBufferList,
    NetBufferListPool,
    LookasideList,
    LookasideEntry,
    ScatterGatherList,
    ScatterGatherDma,
    Interrupt,
    PortRange,
    IoSpaceMapping,
    Configuration,
};

std::string_view resourceKindName(ResourceKind kind);

struct Resource {
    ResourceKind kind;
    const void* key;
    AdapterState* owner;  // the adapter whose handle it was obtained with, or null
    std::uint64_t size;
    std::uint64_t serial;  // allocation order, for stable reports
};

class ResourceTable {
public:
    enum class Release { Released, AlreadyReleased, Unknown };

    ResourceTable();

    void add(ResourceKind kind, const void* key, AdapterState* owner, std::uint64_t size);
    Release release(ResourceKind kind, const void* key, Resource* released = nullptr);
    std::optional<Resource> find(ResourceKind kind, const void* key) const;
    std::vector<Resource> ownedBy(const AdapterState* owner) const;
    std::vector<Resource> all() const;
    std::size_t count(ResourceKind kind) const;

    // Host memory the platform handed out (pool, shared memory, mappings,
    // the stack side's frame buffers).
    void addHostRange(const void* start, std::size_t len) { hostRanges_.add(start, len); }
    void removeHostRange(const void* start) { hostRanges_.remove(start); }
    bool containsRange(const void* start, std::size_t len) const { return hostRanges_.contains(start, len); }

private:
    // Every processor adds and releases with each frame: the table is split
    // by key into shards, each with its own lock, so that they rarely meet.
    // Sixteen do that for a few processors, each lock held for a few dozen
    // instructions a frame, and their headers stay in cache where 64 missed
    // it on most calls.
    static constexpr std::size_t kShardBits = 4;
    // A Resource's fields with the slot's own beside them, the state in the
    // kind's padding: 48 bytes on a 64-bit host where the two apart took 56,
    // so a probe reads fewer lines.
    struct Slot {
        enum class State : std::uint8_t { Empty, Live, Released };
        ResourceKind kind{};
        State state = State::Empty;
        const void* key = nullptr;
        AdapterState* owner = nullptr;
        std::uint64_t size = 0;
        std::uint64_t serial = 0;
        std::uint64_t releasedAt = 0;  // the shard's release count when it was released

        Resource resource() const { return {kind, key, owner, size, serial}; }
    };
    struct SlotTraits {
        static std::uint64_t hash(const Slot& s);
        static bool empty(const Slot& s) { return s.state == Slot::State::Empty; }
        static void move(Slot& to, const Slot& from) { to = from; }
        static void clear(Slot& s) { s.state = Slot::State::Empty; }
    };
    // Live resources and recently released keys, in one table. A release
    // only marks its slot: released keys are swept out when the table
    // would grow, each kept until its shard has seen enough releases after
    // it, so that a long run does not grow without bound and a release
    // costs no more than its lookup.
    struct alignas(64) Shard {
        mutable SpinMutex mutex;
        OpenTable<Slot, SlotTraits> table;
        std::uint64_t releases = 0;

        // h is the key's hash (hash()), worked out once per call.
        Slot* find(std::uint64_t h, ResourceKind kind, const void* key);
        Slot& claim(std::uint64_t h, ResourceKind kind, const void* key);  // finds or inserts
        [[gnu::noinline]] void makeRoom();  // sweeps out old releases, grows if that is not enough
    };
    Shard& shard(std::uint64_t h) const;
    template <class Pick>
    std::vector<Resource> collect(Pick pick) const;  // in allocation order

    std::vector<Shard> shards_;
    std::atomic<std::uint64_t> serial_{0};
    HostRanges hostRanges_;
};

}  // namespace emu
