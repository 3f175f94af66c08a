// The counting allocator: the C library's entry points, replaced for the
// whole process and forwarded to glibc's own allocator.
#include "bench/process_allocations.h"

#include <atomic>
#include <cstddef>

extern "C" {
// Forwarding goes through these names because calling malloc from its own replacement would
// recurse without end. The blocks stay glibc's own, so its free takes them unchanged.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
// Constant-initialised, so allocations made before any constructor runs are counted too.
std::atomic<std::uint64_t> allocations{0};
// Relaxed suffices: the increment is atomic across threads and orders no other data.
void count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

namespace gbe8::bench {
std::uint64_t ProcessAllocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace gbe8::bench

extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
// One call counts once, even if the block is resized in place.
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    void* p = __libc_memalign(alignment, size);
    // Failure is reported by return value, leaving *out untouched; the attempt has already been
    // counted.
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
