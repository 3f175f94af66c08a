/*
 * Indexes the sent lists by pointer, then looks up each completion there to record a position and
 * count the misfits.
 */
#include "rig/completion_order.h"

#include <map>
#include <set>

namespace gbe8::rig {

bool CompletionOrder::EachOnceInSendOrder(std::size_t sent) const {
    // For two sent lists, positions {0} fail here, {1, 0} fail in the loop and {0, 1} pass.
    if (strangers != 0 || repeats != 0 || positions.size() != sent) return false;
    for (std::size_t i = 0; i < positions.size(); i++) {
        if (positions[i] != i) return false;
    }
    return true;
}

CompletionOrder OrderOfCompletions(std::span<const PNET_BUFFER_LIST> sent,
                                   std::span<const emu::SendCompletion> completions) {
    std::map<PNET_BUFFER_LIST, std::size_t> position;
    for (std::size_t i = 0; i < sent.size(); i++) position.emplace(sent[i], i);
    CompletionOrder order;
    std::set<PNET_BUFFER_LIST> seen;
    for (const emu::SendCompletion& c : completions) {
        auto at = position.find(c.list);
        if (at == position.end()) {
            order.strangers++;
            order.positions.push_back(CompletionOrder::kNotSent);
            continue;
        }
        // A repeat still gets its position below, so positions keeps one entry per completion.
        if (!seen.insert(c.list).second) order.repeats++;
        order.positions.push_back(at->second);
    }
    return order;
}

}  // namespace gbe8::rig
