// An open-addressed hash table of plain slots, for bookkeeping asked with
// every frame: a find is a multiply and a probe or two, an erase leaves no
// tombstone (linear probing, the slots after it move up), and nothing is
// allocated unless the table grows. The caller locks it and keeps its keys
// in the slots; Traits says how to read them:
//
//   static std::uint64_t hash(const Slot&);   // well mixed (see mix())
//   static bool empty(const Slot&);
//   static void move(Slot& to, const Slot& from);  // `from` is cleared after
//   static void clear(Slot&);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace emu {

// A multiplicative mix of a key's bits: the high half is well spread.
constexpr std::uint64_t mix(std::uint64_t key) {
    return key * 0x9E3779B97F4A7C15ull;
}

template <class Slot, class Traits>
class OpenTable {
public:
    // `capacity` a power of two, or 0 for a table that grows on its first place().
    explicit OpenTable(std::size_t capacity = 0) : slots_(capacity), capacity_(capacity) {}
    // A table moved from is empty, as its slots are.
    OpenTable(OpenTable&& from) noexcept
        : slots_(std::move(from.slots_)), capacity_(std::exchange(from.capacity_, 0)),
          used_(std::exchange(from.used_, 0)) {}
    OpenTable& operator=(OpenTable&& from) noexcept {
        slots_ = std::move(from.slots_);
        capacity_ = std::exchange(from.capacity_, 0);
        used_ = std::exchange(from.used_, 0);
        return *this;
    }

    std::size_t size() const { return used_; }
    std::span<Slot> slots() { return slots_; }
    std::span<const Slot> slots() const { return slots_; }

    // The first slot from h's home on for which match() holds, or null at
    // the first empty one.
    template <class Match>
    Slot* find(std::uint64_t h, Match match) {
        return const_cast<Slot*>(static_cast<const OpenTable*>(this)->find(h, match));
    }
    template <class Match>
    const Slot* find(std::uint64_t h, Match match) const {
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = home(h), n = 0; n < capacity_; i = (i + 1) & mask, ++n) {
            const Slot& s = slots_[i];
            if (Traits::empty(s))
                return nullptr;
            if (match(s))
                return &s;
        }
        return nullptr;
    }

    // Whether `more` new entries would fill the table past half.
    bool wantsRoom(std::size_t more = 1) const { return (used_ + more) * 2 > capacity_; }
    // A table big enough for `more` new entries with room to spare, holding these.
    OpenTable grown(std::size_t more = 1) const {
        std::size_t n = slots_.empty() ? 16 : slots_.size();
        while ((used_ + more) * 4 > n)
            n *= 2;
        OpenTable t(n);
        t.copyFrom(*this);
        return t;
    }
    void copyFrom(const OpenTable& from) {
        for (const Slot& s : from.slots_)
            if (!Traits::empty(s))
                Traits::move(place(Traits::hash(s)), s);
    }

    // The empty slot a new entry of hash h goes into; the caller fills it.
    // There must be room (wantsRoom() false).
    Slot& place(std::uint64_t h) {
        const std::size_t mask = capacity_ - 1;
        std::size_t i = home(h);
        while (!Traits::empty(slots_[i]))
            i = (i + 1) & mask;
        ++used_;
        return slots_[i];
    }

    // The slot from h's home on for which match() holds, or else the empty
    // one a new entry goes into (counted; the caller fills it): one probe
    // where find() and place() would make two. There must be room.
    template <class Match>
    Slot& findOrPlace(std::uint64_t h, Match match) {
        const std::size_t mask = capacity_ - 1;
        for (std::size_t i = home(h);; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (Traits::empty(s)) {
                ++used_;
                return s;
            }
            if (match(s))
                return s;
        }
    }

    void erase(Slot& slot) {
        const std::size_t mask = capacity_ - 1;
        std::size_t i = static_cast<std::size_t>(&slot - slots_.data());
        for (std::size_t j = (i + 1) & mask; !Traits::empty(slots_[j]); j = (j + 1) & mask) {
            // A slot whose home lies between the hole and itself stays.
            if (((j - home(Traits::hash(slots_[j]))) & mask) < ((j - i) & mask))
                continue;
            Traits::move(slots_[i], slots_[j]);
            i = j;
        }
        Traits::clear(slots_[i]);
        --used_;
    }

    // Erases every entry for which drop() holds, in place: nothing is
    // allocated, and an entry kept is neither moved nor hashed unless an
    // erase before it moves it up. An erase may move into slot i an entry
    // not looked at yet, so i is looked at again; whatever moves into a slot
    // already passed comes from one passed too (the hole only moves on).
    template <class Drop>
    void eraseIf(Drop drop) {
        for (std::size_t i = 0; i < capacity_;) {
            Slot& s = slots_[i];
            if (!Traits::empty(s) && drop(s))
                erase(s);
            else
                ++i;
        }
    }

private:
    std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> 32) & (capacity_ - 1); }

    std::vector<Slot> slots_;
    // slots_.size(), kept: for a slot whose size is no power of two the
    // vector's size is a division, which every call would pay.
    std::size_t capacity_;
    std::size_t used_ = 0;
};

}  // namespace emu
