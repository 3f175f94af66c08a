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
        while (locked_.exchange(true, std::memory_order_acquire))
            while (locked_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace emu
