// emu::Binding: what the stack side checks of the received lists it holds.
// A list indicated without NDIS_RECEIVE_FLAGS_RESOURCES is NDIS's until it
// is given back; the fingerprint taken at indication shows, when the stack
// gives it back, whether the miniport changed it meanwhile.
#include <algorithm>

#include "emu/stack/binding_detail.h"

namespace emu {

void Binding::checkHeldUnchanged(Held& held) {
    const char* what = receivedListChange(machine_, *held.list, held.print);
    if (!what)
        return;
    held.print = {};  // reported once
    machine_.violation(Rule::ReceiveListChanged,
                       std::string("the miniport changed ") + what + " of NET_BUFFER_LIST " +
                           hex(reinterpret_cast<std::uintptr_t>(held.list)) +
                           " while the stack held it (before MiniportReturnNetBufferLists)",
                       &adapter_);
}

void Binding::holdIndicated(std::span<const PNET_BUFFER_LIST> lists, std::span<ReceivedFingerprint> prints,
                            std::size_t freedBefore) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (mdlsFreed_ != freedBefore && !receivedListLive(machine_, *lists[i], prints[i])) {
            prints[i] = {};
            machine_.violation(Rule::ReceiveListChanged,
                               "an MDL of NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(lists[i])) +
                                   " was freed (or its chain changed) during its indication",
                               &adapter_);
        }
        held_.push_back({lists[i], std::move(prints[i])});
    }
}

void Binding::mdlFreed(const MDL* mdl) {
    std::lock_guard lk(mutex_);
    ++mdlsFreed_;
    for (Held& h : held_) {
        if (!receivedListUses(h.print, mdl))
            continue;
        h.print = {};  // its MDL chain cannot be read any more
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
        std::erase_if(held_, [list](const Held& h) { return h.list == list; });
        std::erase_if(toReturn_, [list](const Due& d) { return d.list == list; });
    }
    machine_.physicalMemory().releaseHold(list);
}

}  // namespace emu
