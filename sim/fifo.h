// A first-in first-out queue over room it keeps: once it has held its most,
// pushing and popping allocate nothing (a std::deque takes and gives back a
// block every few elements as they move through it). A slot keeps what its
// last element left in it, so an element that owns room of its own (a frame
// buffer) is filled in place and that room too is reused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

template <typename T>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }

    // A new last element: its slot as the element that had it left it, for
    // the caller to fill.
    T& push_back() {
        if (count_ == slots_.size())
            grow();
        T& slot = slots_[(head_ + count_) & (slots_.size() - 1)];
        ++count_;
        return slot;
    }
    void pop_front() {
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }
    void clear() {
        head_ = 0;
        count_ = 0;
    }

private:
    // The room doubles from 8, so a slot's index wraps with a mask.
    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, 2 * slots_.size()));
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace sim
