// The host memory ranges the platform handed out, asked on every frame
// whether an address range lies inside one of them (MDLs, frame data).
//
// The ranges are indexed by the pages they touch: a range is entered once
// for each page, so that a question looks at the entries of one page only.
// Questions come from every processor at once and changes are rare (an
// allocation, not a frame), so a question takes no lock: it reads under a
// sequence count and asks again if a change ran meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "emu/open_table.h"

namespace emu {

class HostRanges {
public:
    HostRanges();
    ~HostRanges();
    HostRanges(const HostRanges&) = delete;
    HostRanges& operator=(const HostRanges&) = delete;

    // A second add of the same start replaces the first.
    void add(const void* start, std::size_t len);
    void remove(const void* start);
    bool contains(const void* start, std::size_t len) const;

private:
    // One page a range touches. Written by writers only, read by anyone:
    // hence atomics, relaxed, under the sequence count.
    struct Entry {
        std::atomic<std::uintptr_t> page{0};  // page number + 1; 0: empty
        std::atomic<std::uintptr_t> start{0};
        std::atomic<std::uintptr_t> end{0};
    };
    struct EntryTraits {
        static std::uint64_t hash(const Entry& e) { return mix(e.page.load(std::memory_order_relaxed)); }
        static bool empty(const Entry& e) { return e.page.load(std::memory_order_relaxed) == 0; }
        static void move(Entry& to, const Entry& from);
        static void clear(Entry& e) { e.page.store(0, std::memory_order_relaxed); }
    };
    using Table = OpenTable<Entry, EntryTraits>;
    class Change;

    [[gnu::noinline]] bool look(std::uintptr_t p, std::uintptr_t end) const;  // contains, past the last one found
    static Entry* entryOf(Table& t, std::uintptr_t page, std::uintptr_t start);  // the range's on that page
    void dropLocked(std::uintptr_t start);  // the range that starts there, if any

    const std::uint64_t instance_;
    std::mutex mutex_;                         // between writers
    std::atomic<std::uint64_t> sequence_{0};  // odd while a writer changes the table
    std::atomic<Table*> table_{nullptr};
    // Every table ever used: a reader may still be inside an old one.
    std::vector<std::unique_ptr<Table>> tables_;
};

}  // namespace emu
