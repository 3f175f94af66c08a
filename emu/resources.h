// Everything the platform hands a driver that must be given back: one table,
// so that the leak checks after halt, after a failed initialisation and at
// teardown are one scan, and a second release of the same thing is told apart
// from the release of something never handed out.
//
// The table also knows which host memory ranges the platform handed out, so
// that the platform can bound-check addresses a driver passes in (MDLs, frame
// data) before it touches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/node_recycler.h"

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

    void add(ResourceKind kind, const void* key, AdapterState* owner, std::uint64_t size);
    Release release(ResourceKind kind, const void* key, Resource* released = nullptr);
    std::optional<Resource> find(ResourceKind kind, const void* key) const;
    std::vector<Resource> ownedBy(const AdapterState* owner) const;
    std::vector<Resource> all() const;
    std::size_t count(ResourceKind kind) const;

    // Host memory the platform handed out (pool, shared memory, mappings,
    // the stack side's frame buffers).
    void addHostRange(const void* start, std::size_t len);
    void removeHostRange(const void* start);
    bool containsRange(const void* start, std::size_t len) const;

private:
    using Key = std::pair<ResourceKind, const void*>;
    mutable std::mutex mutex_;
    std::map<Key, Resource> live_;
    std::set<Key> released_;          // recently released, to recognise a second release
    std::vector<Key> releaseOrder_;   // a ring of the last releases, which bounds released_
    std::size_t nextRelease_ = 0;     // the oldest slot of the ring
    // Handed out and released with every frame: the nodes are reused.
    NodeRecycler<std::map<Key, Resource>> liveNodes_;
    NodeRecycler<std::set<Key>> releasedNodes_;
    std::uint64_t serial_ = 0;
    std::map<std::uintptr_t, std::size_t> hostRanges_;  // start -> length
};

}  // namespace emu
