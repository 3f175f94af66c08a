// emu::Binding: what the stack side checks of the received lists it holds.
// A list indicated without NDIS_RECEIVE_FLAGS_RESOURCES is NDIS's until it
// is given back; the fingerprint taken at indication shows, when the stack
// gives it back, whether the miniport changed it meanwhile.
#include <algorithm>

#include "emu/stack/binding_detail.h"

namespace emu {

void Binding::checkHeldUnchanged(Held& held) {
    const char* what = receivedListChange(machine_, *held.list, *held.print);
    if (!what)
        return;
    held.print->clear();  // reported once
    machine_.violation(Rule::ReceiveListChanged,
                       std::string("the miniport changed ") + what + " of NET_BUFFER_LIST " +
                           hex(reinterpret_cast<std::uintptr_t>(held.list)) +
                           " while the stack held it (before MiniportReturnNetBufferLists)",
                       &adapter_);
}

void Binding::forget(Held& held) {
    checkHeldUnchanged(held);
    sparePrints_.push_back(held.print);
}

bool Binding::isHeld(PNET_BUFFER_LIST l) const {
    // The stack holds few lists at a time (those of one host call's
    // indications, as a rule): a scan beats any table, and the filter
    // spares most of them.
    const unsigned bit = heldBit(l);
    if (!(heldFilter_[bit / 64] & (std::uint64_t(1) << (bit % 64))))
        return false;
    return std::any_of(held_.begin(), held_.end(), [l](const Held& h) { return h.list == l; });
}

void Binding::heldShrank() {
    if (held_.empty())
        std::fill(std::begin(heldFilter_), std::end(heldFilter_), 0);
}

ReceivedFingerprint* Binding::sparePrint() {
    if (sparePrints_.empty()) {
        prints_.push_back(std::make_unique<ReceivedFingerprint>());
        return prints_.back().get();
    }
    ReceivedFingerprint* f = sparePrints_.back();
    sparePrints_.pop_back();
    return f;
}

void Binding::holdIndicated(std::span<const PNET_BUFFER_LIST> lists, std::span<ReceivedFingerprint* const> prints,
                            std::size_t freedBefore) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (mdlsFreed_ != freedBefore && !receivedListLive(machine_, *lists[i], *prints[i])) {
            prints[i]->clear();
            machine_.violation(Rule::ReceiveListChanged,
                               "an MDL of NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(lists[i])) +
                                   " was freed (or its chain changed) during its indication",
                               &adapter_);
        }
        held_.push_back({lists[i], prints[i]});
        const unsigned bit = heldBit(lists[i]);
        heldFilter_[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
}

void Binding::mdlFreed(const MDL* mdl) {
    std::lock_guard lk(mutex_);
    ++mdlsFreed_;
    for (Held& h : held_) {
        if (!receivedListUses(*h.print, mdl))
            continue;
        h.print->clear();  // its MDL chain cannot be read any more
        machine_.violation(Rule::ReceiveListChanged,
                           "NdisFreeMdl of " + hex(reinterpret_cast<std::uintptr_t>(mdl)) +
                               ", an MDL of NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(h.list)) +
                               " the stack still holds",
                           &adapter_);
    }
}

void Binding::heldListFreed(PNET_BUFFER_LIST list) {
    {
        std::lock_guard lk(mutex_);
        std::erase_if(held_, [&](const Held& h) {
            if (h.list != list)
                return false;
            sparePrints_.push_back(h.print);
            return true;
        });
        heldShrank();
        std::erase_if(toReturn_, [list](const Due& d) { return d.list == list; });
    }
    machine_.physicalMemory().releaseHold(list);
}

}  // namespace emu
