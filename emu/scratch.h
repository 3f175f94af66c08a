// Room for a call's temporary list that stays with the thread from one call
// to the next, so that a call made for every frame allocates nothing once
// the room has grown; a nested call on the same thread gets room of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace emu {

template <class T>
class Scratch {
public:
    Scratch() : depth_(depth()++) {
        if (pool().size() <= depth_)
            pool().emplace_back();
        pool()[depth_].clear();
    }
    ~Scratch() { --depth(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::vector<T>& operator*() { return pool()[depth_]; }
    std::vector<T>* operator->() { return &pool()[depth_]; }

private:
    // A deque: room already handed out stays where it is as the pool grows.
    static std::deque<std::vector<T>>& pool() {
        thread_local std::deque<std::vector<T>> rooms;
        return rooms;
    }
    static std::size_t& depth() {
        thread_local std::size_t d = 0;
        return d;
    }
    std::size_t depth_;
};

}  // namespace emu
