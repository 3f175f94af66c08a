#include "emu/stack/stack_pages.h"

#include <sys/mman.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "emu/physmem.h"
#include "emu/sanitizer.h"

namespace emu {
namespace {

// A chunk is the unit the host's huge pages come in; its pages are handed
// out in order and come back to a free list per size.
constexpr std::size_t kChunkBytes = std::size_t(2) << 20;

class StackPages {
public:
    std::uint8_t* take(std::size_t bytes) {
        std::lock_guard lk(mu_);
        auto it = free_.find(bytes);
        if (it != free_.end() && !it->second.empty()) {
            std::uint8_t* p = it->second.back();
            it->second.pop_back();
            unpoisonHostMemory(p, bytes);
            std::memset(p, 0, bytes);
            return p;
        }
        // Larger than any frame: no need to keep it near the others.
        if (bytes > kChunkBytes / 4) {
            auto* p = static_cast<std::uint8_t*>(::operator new (bytes, std::align_val_t{kPageSize}));
            std::memset(p, 0, bytes);
            return p;
        }
        // A chunk's pages are the kernel's zeroed ones, never written before
        // they are handed out: nothing to clear, and no page is touched
        // (faulted in) before a frame is written to it.
        if (left_ < bytes) {
            next_ = newChunk();
            left_ = kChunkBytes;
        }
        std::uint8_t* p = next_;
        next_ += bytes;
        left_ -= bytes;
        return p;
    }

    void giveBack(std::uint8_t* pages, std::size_t bytes) {
        if (bytes > kChunkBytes / 4) {
            ::operator delete (pages, std::align_val_t{kPageSize});
            return;
        }
        poisonHostMemory(pages, bytes);
        std::lock_guard lk(mu_);
        free_[bytes].push_back(pages);
    }

private:
    static std::uint8_t* newChunk() {
        // Twice the size, trimmed to a chunk on a chunk boundary, so that
        // the host can map it with huge pages.
        void* raw = ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            throw std::bad_alloc();
        auto* start = static_cast<std::uint8_t*>(raw);
        auto* aligned = reinterpret_cast<std::uint8_t*>(
            (reinterpret_cast<std::uintptr_t>(start) + kChunkBytes - 1) & ~(std::uintptr_t(kChunkBytes) - 1));
        if (aligned > start)
            ::munmap(start, std::size_t(aligned - start));
        if (std::uint8_t* end = aligned + kChunkBytes; end < start + 2 * kChunkBytes)
            ::munmap(end, std::size_t(start + 2 * kChunkBytes - end));
#ifdef MADV_HUGEPAGE
        ::madvise(aligned, kChunkBytes, MADV_HUGEPAGE);
#endif
        poisonHostMemory(aligned, kChunkBytes);
        return aligned;
    }

    std::mutex mu_;
    std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
    std::map<std::size_t, std::vector<std::uint8_t*>> free_;
};

StackPages& stackPages() {
    static StackPages* pages = new StackPages;  // lives as long as any list may
    return *pages;
}

}  // namespace

std::uint8_t* takeStackPages(std::size_t bytes) {
    std::uint8_t* p = stackPages().take(bytes);
    unpoisonHostMemory(p, bytes);
    return p;
}

void giveBackStackPages(std::uint8_t* pages, std::size_t bytes) {
    stackPages().giveBack(pages, bytes);
}

}  // namespace emu
