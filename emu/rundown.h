// Rundown protection: keeps an object alive while threads are inside it.
// A thread enters before it uses the object and exits after; the owner
// closes it before the object goes, which refuses new entries and waits for
// every other thread to leave. The closing thread's own entries (a callback
// that ends the object it runs in) are not waited for: it cannot leave them
// before it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>

#include "emu/cpu.h"

namespace emu {

class Rundown {
public:
    bool enter(ThreadState& ts) {
        users_.fetch_add(1);
        if (closed_.load()) {
            users_.fetch_sub(1);
            return false;
        }
        ts.inside.push_back(this);
        return true;
    }

    void exit(ThreadState& ts) {
        auto it = std::find(ts.inside.rbegin(), ts.inside.rend(), this);
        if (it != ts.inside.rend())
            ts.inside.erase(std::next(it).base());
        users_.fetch_sub(1);
    }

    void close(const ThreadState& ts) {
        closed_.store(true);
        const auto mine = std::count(ts.inside.begin(), ts.inside.end(), this);
        while (users_.load() > mine)
            std::this_thread::yield();
    }

private:
    std::atomic<long> users_{0};
    std::atomic<bool> closed_{false};
};

// One use of a rundown-protected object, for the length of a scope.
class RundownUse {
public:
    RundownUse(Rundown& rundown, ThreadState& ts) : rundown_(rundown), ts_(ts), entered_(rundown.enter(ts)) {}
    ~RundownUse() {
        if (entered_)
            rundown_.exit(ts_);
    }
    RundownUse(const RundownUse&) = delete;
    RundownUse& operator=(const RundownUse&) = delete;
    explicit operator bool() const { return entered_; }

private:
    Rundown& rundown_;
    ThreadState& ts_;
    bool entered_;
};

}  // namespace emu
