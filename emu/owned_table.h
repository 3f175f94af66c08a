// Objects the platform made for a driver, found by the address it handed
// out, each with a tag (its pool, say): flat, since every indicated list and
// each of its MDLs is looked up, so a find is a multiply and a probe or two
// where a node-based map would walk a bucket behind a division. The table
// owns the objects. The caller locks it.
#pragma once

#include <cstdint>
#include <memory>

#include "emu/open_table.h"

namespace emu {

template <class Object, class Tag>
class OwnedTable {
public:
    OwnedTable() = default;
    ~OwnedTable() {
        for (Slot& s : table_.slots())
            delete s.object;
    }
    OwnedTable(const OwnedTable&) = delete;
    OwnedTable& operator=(const OwnedTable&) = delete;

    // Whether p is one of the table's objects, and its tag through `tag`.
    bool find(const void* p, Tag* tag = nullptr) const {
        const Slot* s = table_.find(hash(p), matches(p));
        if (s && tag)
            *tag = s->tag;
        return s != nullptr;
    }

    Object* add(std::unique_ptr<Object> object, Tag tag) {
        if (table_.wantsRoom())
            table_ = table_.grown();
        Object* o = object.release();
        table_.place(hash(o)) = Slot{o, tag};
        return o;
    }

    // The object at p, out of the table (and its tag through `tag`), or null.
    std::unique_ptr<Object> take(const void* p, Tag* tag = nullptr) {
        Slot* s = table_.find(hash(p), matches(p));
        if (!s)
            return nullptr;
        std::unique_ptr<Object> o(s->object);
        if (tag)
            *tag = s->tag;
        table_.erase(*s);
        return o;
    }

private:
    struct Slot {
        Object* object = nullptr;
        Tag tag{};
    };
    static std::uint64_t hash(const void* p) { return mix(reinterpret_cast<std::uintptr_t>(p)); }
    static auto matches(const void* p) {
        return [p](const Slot& s) { return static_cast<const void*>(s.object) == p; };
    }
    struct Traits {
        static std::uint64_t hash(const Slot& s) { return OwnedTable::hash(s.object); }
        static bool empty(const Slot& s) { return !s.object; }
        static void move(Slot& to, const Slot& from) { to = from; }
        static void clear(Slot& s) { s = Slot{}; }
    };
    OpenTable<Slot, Traits> table_;
};

}  // namespace emu
