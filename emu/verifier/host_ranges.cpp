#include "emu/host_ranges.h"

#include <thread>

namespace emu {

namespace {
constexpr unsigned kPageShift = 12;
constexpr std::size_t kInitialSlots = 1024;

struct Pages {
    std::uintptr_t first, last;
};

// The pages [p, end) touches; an empty range touches the page it starts in.
Pages pagesOf(std::uintptr_t p, std::uintptr_t end) {
    return {p >> kPageShift, (end > p ? end - 1 : p) >> kPageShift};
}
}  // namespace

HostRanges::HostRanges() {
    tables_.push_back(std::make_unique<Table>(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
}

HostRanges::~HostRanges() = default;

std::size_t HostRanges::slotOf(std::uintptr_t page, std::size_t mask) {
    return static_cast<std::size_t>((std::uint64_t(page) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

bool HostRanges::covers(const Table& t, std::uintptr_t page, std::uintptr_t p, std::uintptr_t end) const {
    const std::uintptr_t key = page + 1;
    for (std::size_t i = slotOf(key, t.mask), n = 0; n <= t.mask; i = (i + 1) & t.mask, ++n) {
        const Entry& e = t.entries[i];
        const std::uintptr_t k = e.page.load(std::memory_order_relaxed);
        if (k == 0)
            return false;
        if (k == key && p >= e.start.load(std::memory_order_relaxed) && end <= e.end.load(std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool HostRanges::contains(const void* start, std::size_t len) const {
    const auto p = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t end = p + len;
    if (end < p)
        return false;
    for (;;) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        const Table& t = *table_.load(std::memory_order_acquire);
        // An empty range at the very end of one is inside it too, though it
        // starts on the next page.
        const bool found = covers(t, p >> kPageShift, p, end) ||
                           (len == 0 && p != 0 && covers(t, (p - 1) >> kPageShift, p, end));
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before)
            return found;
    }
}

void HostRanges::insert(Table& t, std::uintptr_t page, std::uintptr_t start, std::uintptr_t end) {
    const std::uintptr_t key = page + 1;
    std::size_t i = slotOf(key, t.mask);
    while (t.entries[i].page.load(std::memory_order_relaxed) != 0)
        i = (i + 1) & t.mask;
    t.entries[i].start.store(start, std::memory_order_relaxed);
    t.entries[i].end.store(end, std::memory_order_relaxed);
    t.entries[i].page.store(key, std::memory_order_relaxed);
}

void HostRanges::erase(Table& t, std::uintptr_t page, std::uintptr_t start) {
    const std::uintptr_t key = page + 1;
    std::size_t i = slotOf(key, t.mask);
    for (;; i = (i + 1) & t.mask) {
        const std::uintptr_t k = t.entries[i].page.load(std::memory_order_relaxed);
        if (k == 0)
            return;
        if (k == key && t.entries[i].start.load(std::memory_order_relaxed) == start)
            break;
    }
    // Linear probing: the entries after the hole that could not sit in it
    // move up, so that no search stops early at it.
    for (std::size_t j = (i + 1) & t.mask;; j = (j + 1) & t.mask) {
        Entry& next = t.entries[j];
        const std::uintptr_t k = next.page.load(std::memory_order_relaxed);
        if (k == 0)
            break;
        const std::size_t home = slotOf(k, t.mask);
        if (((j - home) & t.mask) < ((j - i) & t.mask))
            continue;
        Entry& hole = t.entries[i];
        hole.start.store(next.start.load(std::memory_order_relaxed), std::memory_order_relaxed);
        hole.end.store(next.end.load(std::memory_order_relaxed), std::memory_order_relaxed);
        hole.page.store(k, std::memory_order_relaxed);
        i = j;
    }
    t.entries[i].page.store(0, std::memory_order_relaxed);
}

bool HostRanges::endOf(const Table& t, std::uintptr_t start, std::uintptr_t& end) const {
    const std::uintptr_t key = (start >> kPageShift) + 1;
    for (std::size_t i = slotOf(key, t.mask), n = 0; n <= t.mask; i = (i + 1) & t.mask, ++n) {
        const Entry& e = t.entries[i];
        const std::uintptr_t k = e.page.load(std::memory_order_relaxed);
        if (k == 0)
            return false;
        if (k == key && e.start.load(std::memory_order_relaxed) == start) {
            end = e.end.load(std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

void HostRanges::growFor(std::size_t more) {
    Table& old = *table_.load(std::memory_order_relaxed);
    if ((entries_ + more) * 2 <= old.entries.size())
        return;
    std::size_t n = old.entries.size();
    while ((entries_ + more) * 4 > n)
        n *= 2;
    auto grown = std::make_unique<Table>(n);
    for (const Entry& e : old.entries)
        if (std::uintptr_t k = e.page.load(std::memory_order_relaxed))
            insert(*grown, k - 1, e.start.load(std::memory_order_relaxed), e.end.load(std::memory_order_relaxed));
    table_.store(grown.get(), std::memory_order_release);
    tables_.push_back(std::move(grown));
}

// A change: readers that overlap it see an odd or a different count and ask again.
class HostRanges::Change {
public:
    explicit Change(std::atomic<std::uint64_t>& sequence) : sequence_(sequence) {
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~Change() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

private:
    std::atomic<std::uint64_t>& sequence_;
};

void HostRanges::add(const void* start, std::size_t len) {
    const auto p = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t end = p + len < p ? UINTPTR_MAX : p + len;
    std::lock_guard lk(mutex_);
    Change change(sequence_);
    dropLocked(p);
    const Pages pages = pagesOf(p, end);
    growFor(pages.last - pages.first + 1);
    Table& t = *table_.load(std::memory_order_relaxed);
    for (std::uintptr_t page = pages.first; page <= pages.last; ++page)
        insert(t, page, p, end);
    entries_ += pages.last - pages.first + 1;
}

void HostRanges::remove(const void* start) {
    std::lock_guard lk(mutex_);
    Change change(sequence_);
    dropLocked(reinterpret_cast<std::uintptr_t>(start));
}

void HostRanges::dropLocked(std::uintptr_t start) {
    Table& t = *table_.load(std::memory_order_relaxed);
    std::uintptr_t end = 0;
    if (!endOf(t, start, end))
        return;
    const Pages pages = pagesOf(start, end);
    for (std::uintptr_t page = pages.first; page <= pages.last; ++page)
        erase(t, page, start);
    entries_ -= pages.last - pages.first + 1;
}

}  // namespace emu
