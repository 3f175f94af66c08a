// The machine's physical memory map: every range a bus master may reach,
// PA -> (host VA, length, kind), so that a device access is one lookup.
//
// Shared memory is one contiguous physical range per block whose PA agrees
// with its VA modulo 4096 and lies above 4 GiB by default (or across a 4 GiB
// boundary, or below it). Frame buffers of the stack side are registered page
// by page with discontiguous PAs and are visible to devices only while a
// scatter/gather list maps them. Ranges of receive buffers the stack holds are
// tracked, and a device write into one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "emu/device.h"

namespace emu {

inline constexpr std::uint64_t kPageSize = 4096;

enum class PhysPlacement {
    Above4G,  // every block above 4 GiB: high halves are never zero (default)
    Cross4G,  // every block straddles (or ends at) a 4 GiB boundary: the high half carries inside it
    Below4G,  // every block below 4 GiB
};

class PhysicalMemory {
public:
    struct Piece {
        PhysAddr pa;
        std::uint64_t len;
    };
    // One DMA mapping made for a scatter/gather list; undone by unmap().
    struct Mapping {
        std::vector<Piece> pieces;          // physically contiguous pieces in VA order
        std::vector<std::uintptr_t> pages;  // stack pages whose visibility this mapping holds
        std::vector<PhysAddr> adHoc;        // regions created for memory outside both kinds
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
    void map(const void* va, std::uint64_t len, const void* owner, bool below4G, Mapping& into);
    void unmap(const Mapping& mapping);
    // Host memory [va, va+len) is being freed: every DMA-visible range a
    // mapping made over it goes away at once (a device access then misses);
    // returns how many there were.
    std::size_t dropMappingsOver(const void* va, std::uint64_t len);

    // The physical pieces of a host range in shared memory or stack pages
    // (empty where the range is neither).
    std::vector<Piece> translate(const void* va, std::uint64_t len) const;
    // The same, appended to `out` (whose room a caller can keep).
    void translateInto(const void* va, std::uint64_t len, std::vector<Piece>& out) const;

    // Receive buffers the stack holds, by owner (the indicated list).
    void hold(const void* owner, const std::vector<Piece>& pieces);
    void releaseHold(const void* owner);
    bool isHeld(const void* owner) const;

    // Device accesses on behalf of `accessor` (the adapter of the device's
    // slot). Nothing is transferred unless every byte is reachable. The first
    // `handoffBytes` are a descriptor's ownership word (see emu/dma_order.h).
    Access read(const void* accessor, PhysAddr pa, void* dst, std::uint64_t len, std::uint64_t handoffBytes = 0);
    Access write(const void* accessor, PhysAddr pa, const void* src, std::uint64_t len,
                 std::uint64_t handoffBytes = 0);

    std::size_t regionCount() const;

private:
    enum class Kind { Shared, StackPage, AdHoc };
    struct Region {
        std::uint64_t len;
        std::uint8_t* host;
        Kind kind;
        int mapRefs;        // stack pages: visible while > 0
        const void* owner;  // the adapter whose device may reach it; null: any
    };
    PhysAddr allocate(std::uint64_t pageOffset, std::uint64_t len, bool followPlacement);
    PhysAddr allocateAt(std::uint64_t pageOffset, std::uint64_t len, PhysPlacement placement);
    using Regions = std::map<PhysAddr, Region>;
    // Region containing pa, or end(); caller holds mutex_.
    Regions::iterator regionAt(PhysAddr pa);
    // `first` is left at the region holding pa, for transfer().
    bool reachable(const void* accessor, PhysAddr pa, std::uint64_t len, bool forWrite, Access& why,
                   Regions::iterator& first);
    // Copies between host memory at pa (reachable, in region `it`) and
    // `device`, the first handoffBytes unseen by the race detector.
    void transfer(Regions::iterator it, PhysAddr pa, std::uint8_t* device, std::uint64_t len,
                  std::uint64_t handoffBytes, bool toMemory);

    mutable std::mutex mutex_;
    PhysPlacement placement_ = PhysPlacement::Above4G;
    bool stackAcross4G_ = false;
    PhysAddr nextHigh_ = 0x100000000ull + 0x100000;  // sequential area above 4 GiB
    PhysAddr nextLow_ = 0x10000000;                  // sequential area below 4 GiB
    std::uint64_t nextBoundary_ = 0x100;             // next 4 GiB multiple (in units of 4 GiB) to straddle
    Regions regions_;
    std::size_t adHocRegions_ = 0;  // of regions_, Kind::AdHoc
    std::map<std::uintptr_t, PhysAddr> sharedByVa_;  // block start VA -> its PA
    std::map<std::uintptr_t, std::uint64_t> sharedLen_;
    std::map<std::uintptr_t, PhysAddr> stackPageByVa_;  // page VA -> page PA
    std::vector<std::pair<const void*, Piece>> held_;  // few at a time, scanned on every device write
};

}  // namespace emu
