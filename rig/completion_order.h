// The send completions of a run held against the lists it sent: which list
// each completion gave back, by its position among those sent, and what no
// correct driver completes (a list it was never given, a list a second
// time). A test asserts on it; a tool or benchmark can report it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "emu/ndis.h"

namespace gbe8::rig {

struct CompletionOrder {
    static constexpr std::size_t kNotSent = static_cast<std::size_t>(-1);
    // One per completion, in completion order: its list's position among
    // those sent, or kNotSent.
    std::vector<std::size_t> positions;
    std::size_t strangers = 0;  // completions of lists that were not sent
    std::size_t repeats = 0;    // completions of a list already completed

    // Every list completed once, in the order it was sent.
    bool EachOnceInSendOrder(std::size_t sent) const;
};

CompletionOrder OrderOfCompletions(std::span<const PNET_BUFFER_LIST> sent,
                                   std::span<const emu::SendCompletion> completions);

}  // namespace gbe8::rig
