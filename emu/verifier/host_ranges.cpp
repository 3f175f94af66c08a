#include "emu/host_ranges.h"

#include <thread>

namespace emu {

namespace {
constexpr unsigned kPageShift = 12;
constexpr std::size_t kInitialSlots = 1024;

struct Pages {
    std::uintptr_t first, last;
};

// Unique across instances, so that what a thread remembers of one set of
// ranges is never taken for another's at the same address.
std::atomic<std::uint64_t> g_instances{0};

// The range this thread last found, good while the ranges do not change:
// a frame's buffers are asked about several times, and a receive ring's
// buffers all lie in one block.
struct LastFound {
    std::uint64_t instance;
    std::uint64_t sequence;
    std::uintptr_t start, end;
};
constinit thread_local LastFound t_lastFound{};

// The pages [p, end) touches; an empty range touches the page it starts in.
Pages pagesOf(std::uintptr_t p, std::uintptr_t end) {
    return {p >> kPageShift, (end > p ? end - 1 : p) >> kPageShift};
}
}  // namespace

HostRanges::HostRanges() : instance_(++g_instances) {
    tables_.push_back(std::make_unique<Table>(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
}

HostRanges::~HostRanges() = default;

void HostRanges::EntryTraits::move(Entry& to, const Entry& from) {
    to.start.store(from.start.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.end.store(from.end.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.page.store(from.page.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

namespace {
// An entry's key: its page number + 1, so that 0 means empty.
std::uintptr_t keyOf(std::uintptr_t page) {
    return page + 1;
}
}  // namespace

bool HostRanges::contains(const void* start, std::size_t len) const {
    const auto p = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t end = p + len;
    if (end < p)
        return false;
    const LastFound& last = t_lastFound;
    if (last.instance == instance_ && last.sequence == sequence_.load(std::memory_order_acquire) &&
        p >= last.start && end <= last.end)
        return true;
    return look(p, end);
}

bool HostRanges::look(std::uintptr_t p, std::uintptr_t end) const {
    const std::size_t len = end - p;
    const Entry* found = nullptr;
    auto inPage = [&](const Table& t, std::uintptr_t page) {
        const std::uintptr_t key = keyOf(page);
        found = t.find(mix(key), [&](const Entry& e) {
            return e.page.load(std::memory_order_relaxed) == key && p >= e.start.load(std::memory_order_relaxed) &&
                   end <= e.end.load(std::memory_order_relaxed);
        });
        return found != nullptr;
    };
    for (;;) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        const Table& t = *table_.load(std::memory_order_acquire);
        // An empty range at the very end of one is inside it too, though it
        // starts on the next page.
        const bool inside = inPage(t, p >> kPageShift) || (len == 0 && p != 0 && inPage(t, (p - 1) >> kPageShift));
        const LastFound seen = inside ? LastFound{instance_, before, found->start.load(std::memory_order_relaxed),
                                                  found->end.load(std::memory_order_relaxed)}
                                      : LastFound{};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != before)
            continue;
        if (inside)
            t_lastFound = seen;
        return inside;
    }
}

HostRanges::Entry* HostRanges::entryOf(Table& t, std::uintptr_t page, std::uintptr_t start) {
    const std::uintptr_t key = keyOf(page);
    return t.find(mix(key), [&](const Entry& e) {
        return e.page.load(std::memory_order_relaxed) == key && e.start.load(std::memory_order_relaxed) == start;
    });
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
    const Pages pages = pagesOf(p, end);
    const std::size_t count = pages.last - pages.first + 1;
    std::lock_guard lk(mutex_);
    Change change(sequence_);
    dropLocked(p);
    if (table_.load(std::memory_order_relaxed)->wantsRoom(count)) {
        // Readers may be inside the old table: it stays until the end.
        tables_.push_back(std::make_unique<Table>(table_.load(std::memory_order_relaxed)->grown(count)));
        table_.store(tables_.back().get(), std::memory_order_release);
    }
    Table& t = *table_.load(std::memory_order_relaxed);
    for (std::uintptr_t page = pages.first; page <= pages.last; ++page) {
        Entry& e = t.place(mix(keyOf(page)));
        e.start.store(p, std::memory_order_relaxed);
        e.end.store(end, std::memory_order_relaxed);
        e.page.store(keyOf(page), std::memory_order_relaxed);
    }
}

void HostRanges::remove(const void* start) {
    std::lock_guard lk(mutex_);
    Change change(sequence_);
    dropLocked(reinterpret_cast<std::uintptr_t>(start));
}

void HostRanges::dropLocked(std::uintptr_t start) {
    Table& t = *table_.load(std::memory_order_relaxed);
    const Entry* first = entryOf(t, start >> kPageShift, start);
    if (!first)
        return;
    const Pages pages = pagesOf(start, first->end.load(std::memory_order_relaxed));
    for (std::uintptr_t page = pages.first; page <= pages.last; ++page)
        if (Entry* e = entryOf(t, page, start))
            t.erase(*e);
}

}  // namespace emu
