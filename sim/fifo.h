// A first-in first-out queue over room it keeps: once it has held its most,
// pushing and popping allocate nothing (a std::deque takes and gives back a
// block every few elements as they move through it).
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

    void push_back(T value) {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(value);
        ++count_;
    }
    // The element's slot keeps what is left of it until a push reuses it.
    void pop_front() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    // Hands every element to `take`, oldest first, and empties the queue.
    template <typename Take>
    void drain(Take&& take) {
        for (; count_ > 0; pop_front())
            take(std::move(front()));
    }

private:
    void grow() {
        std::vector<T> bigger(std::max<std::size_t>(8, 2 * slots_.size()));
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace sim
