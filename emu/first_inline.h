// A short sequence whose first element lives in its owner, the rest on the
// heap: for what nearly always has one element (a sent list's frame, its
// MDL's pages), so that the one is found on the owner's own cache lines
// instead of behind a pointer to a block of its own.
#pragma once

#include <cstddef>
#include <vector>

namespace emu {

template <class T>
class FirstInline {
public:
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return i == 0 ? first_ : more_[i - 1]; }
    const T& operator[](std::size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
    void push_back(T value) {
        if (size_ == 0)
            first_ = std::move(value);
        else
            more_.push_back(std::move(value));
        ++size_;
    }
    // Grows with value-initialised elements; shrinking keeps the room.
    void resize(std::size_t n) {
        if (n > 0)
            more_.resize(n - 1);
        else
            first_ = T{};
        size_ = n;
    }

private:
    T first_{};
    std::vector<T> more_;
    std::size_t size_ = 0;
};

}  // namespace emu
