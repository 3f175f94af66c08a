// Reuses the nodes of a node-based standard container (map, set): a node
// erased through the recycler is kept and serves a later insert, so a
// container whose size stays level allocates nothing however often its
// entries change. For bookkeeping that changes with every frame.
#pragma once

#include <utility>
#include <vector>

namespace emu {

template <class Container>
class NodeRecycler {
public:
    using Key = typename Container::key_type;
    using Node = typename Container::node_type;

    // A set's insert; true when the key was not there yet.
    bool insert(Container& c, const Key& key) {
        if (spare_.empty())
            return c.insert(key).second;
        Node n = std::move(spare_.back());
        spare_.pop_back();
        n.value() = key;
        auto r = c.insert(std::move(n));
        if (!r.inserted)
            spare_.push_back(std::move(r.node));
        return r.inserted;
    }

    // A map's insert_or_assign.
    template <class Value>
    void assign(Container& c, const Key& key, Value&& value) {
        if (auto it = c.find(key); it != c.end()) {
            it->second = std::forward<Value>(value);
            return;
        }
        if (spare_.empty()) {
            c.emplace(key, std::forward<Value>(value));
            return;
        }
        Node n = std::move(spare_.back());
        spare_.pop_back();
        n.key() = key;
        n.mapped() = std::forward<Value>(value);
        c.insert(std::move(n));
    }

    void erase(Container& c, typename Container::iterator it) { spare_.push_back(c.extract(it)); }
    bool erase(Container& c, const Key& key) {
        auto it = c.find(key);
        if (it == c.end())
            return false;
        erase(c, it);
        return true;
    }

private:
    std::vector<Node> spare_;
};

}  // namespace emu
