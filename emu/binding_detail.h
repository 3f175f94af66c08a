// Internals shared by the files that implement emu::Binding.
#pragma once

#include <mutex>

#include "emu/binding.h"
#include "emu/platform.h"

namespace emu {

struct OidRequestState {
    enum class Step { InHandler, Pending, Completed, Done };
    mutable std::mutex mutex;
    NDIS_OID_REQUEST request{};
    std::vector<std::uint8_t> buffer;
    Step step = Step::InHandler;
    bool completedInHandler = false;
    NDIS_STATUS handlerStatus = NDIS_STATUS_PENDING;
    NDIS_STATUS completionStatus = NDIS_STATUS_PENDING;
};

// Calls a miniport handler for this adapter (not a host call by itself).
template <class Fn>
auto Binding::call(const char* name, KIRQL at, Fn&& fn) {
    return callHandler(machine_, &adapter_, name, at, std::forward<Fn>(fn));
}

}  // namespace emu
