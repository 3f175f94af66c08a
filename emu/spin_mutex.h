// A mutual-exclusion word for bookkeeping held for a few dozen instructions
// on every frame: uncontended it costs one exchange and one store, where a
// std::mutex costs a library call each way. It meets BasicLockable, so
// std::lock_guard takes it.
#pragma once

#include <atomic>
#include <thread>

namespace emu {

class SpinMutex {
public:
    void lock() {
        if (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]]
            wait();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    // Out of line: the holder's caller then saves no registers for the yield.
    [[gnu::noinline]] void wait() {
        do {
            while (locked_.load(std::memory_order_relaxed))
                std::this_thread::yield();
        } while (locked_.exchange(true, std::memory_order_acquire));
    }

    std::atomic<bool> locked_{false};
};

}  // namespace emu
