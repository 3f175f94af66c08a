// A map from a pointer to a small value in one flat array, for bookkeeping
// that a frame looks up, adds and removes: no node is allocated per entry,
// a lookup is a multiply and a probe or two, and room is made only when the
// table grows. The caller locks it. A null key is never entered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/open_table.h"

namespace emu {

template <class Key, class Value>
class PointerTable {
public:
    // The value entered for key, or null.
    Value* find(const Key* key) {
        Slot* s = slotOf(key);
        return s ? &s->value : nullptr;
    }

    // The value entered for key, entered value-initialised if it was not.
    Value& findOrAdd(const Key* key) {
        if (table_.wantsRoom())
            table_ = table_.grown();
        Slot& s = table_.findOrPlace(hash(key), matches(key));
        if (!s.key)
            s = Slot{key, Value{}};
        return s.value;
    }

    // Runs keep on key's value, if it is entered, and erases the entry where
    // keep returns false: one probe where find() and an erase would make two.
    // Returns whether key was entered.
    template <class Keep>
    bool update(const Key* key, Keep keep) {
        Slot* s = slotOf(key);
        if (!s)
            return false;
        if (!keep(s->value))
            table_.erase(*s);
        return true;
    }

    // Room for n entries before the table grows.
    void reserve(std::size_t n) {
        if (table_.wantsRoom(n))
            table_ = table_.grown(n);
    }

private:
    struct Slot {
        const Key* key = nullptr;
        Value value{};
    };
    static std::uint64_t hash(const Key* key) { return mix(reinterpret_cast<std::uintptr_t>(key)); }
    static auto matches(const Key* key) {
        return [key](const Slot& s) { return s.key == key; };
    }
    Slot* slotOf(const Key* key) { return table_.find(hash(key), matches(key)); }
    struct Traits {
        static std::uint64_t hash(const Slot& s) { return PointerTable::hash(s.key); }
        static bool empty(const Slot& s) { return !s.key; }
        static void move(Slot& to, const Slot& from) { to = from; }
        static void clear(Slot& s) { s = Slot{}; }
    };
    OpenTable<Slot, Traits> table_;
};

}  // namespace emu
