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
    // The information buffer, then kRequestGuardBytes of kRequestGuardFill
    // that the miniport must not touch.
    std::vector<std::uint8_t> buffer;
    std::size_t length = 0;        // of the information buffer
    std::size_t inputLength = 0;   // method: the input part
    std::size_t outputLength = 0;  // method: the output part
    std::uint64_t issuedNs = 0;    // virtual time the request was issued (or a reset ended)
    bool overrunReported = false;
    bool timeoutReported = false;
    Step step = Step::InHandler;
    bool completedInHandler = false;
    NDIS_STATUS handlerStatus = NDIS_STATUS_PENDING;
    NDIS_STATUS completionStatus = NDIS_STATUS_PENDING;
};

inline constexpr std::size_t kRequestGuardBytes = 32;
inline constexpr std::uint8_t kRequestGuardFill = 0xFD;

// NDIS's own time-outs for what a miniport holds, in virtual time.
inline constexpr std::uint64_t kSendTimeoutNs = 30ull * 1000000000ull;
inline constexpr std::uint64_t kRequestTimeoutNs = 12ull * 1000000000ull;

// Calls a miniport handler for this adapter (not a host call by itself).
template <class Fn>
auto Binding::call(const char* name, KIRQL at, Fn&& fn) {
    return callHandler(machine_, &adapter_, name, at, std::forward<Fn>(fn));
}

}  // namespace emu
