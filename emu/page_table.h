// Page number -> the record that holds the page, in one flat open-addressed
// array: every device access and every mapped page looks a page up, and a
// hash and a compare or two cost less than a search of a sorted table or a
// node-based map. Not synchronised: readers and writers are ordered by the
// owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

template <class T>
class PageTable {
public:
    // Never without slots, so that a lookup needs no test for none.
    PageTable() { grow(); }

    T* find(std::uint64_t page) const {
        for (std::size_t i = home(page);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.value || s.page == page)
                return s.value;
        }
    }

    // Inserts or replaces; value is never null (null marks a free slot).
    void set(std::uint64_t page, T* value) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = home(page);
        while (slots_[i].value && slots_[i].page != page)
            i = (i + 1) & mask_;
        if (!slots_[i].value)
            ++used_;
        slots_[i] = Slot{page, value};
    }

    void erase(std::uint64_t page) {
        std::size_t i = home(page);
        while (slots_[i].value && slots_[i].page != page)
            i = (i + 1) & mask_;
        if (!slots_[i].value)
            return;
        // Backward shift: every entry after the hole whose probe passed the
        // hole moves into it, so a lookup never needs a tombstone.
        for (std::size_t j = (i + 1) & mask_; slots_[j].value; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].page);
            if (((j - h) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        --used_;
    }

    std::size_t size() const { return used_; }

private:
    struct Slot {
        std::uint64_t page = 0;
        T* value = nullptr;
    };

    std::size_t home(std::uint64_t page) const {
        return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const std::size_t n = old.empty() ? 64 : old.size() * 2;
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        shift_ = 64;
        for (std::size_t k = n; k > 1; k >>= 1)
            --shift_;
        used_ = 0;
        for (const Slot& s : old)
            if (s.value)
                set(s.page, s.value);
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t used_ = 0;
};

}  // namespace emu
