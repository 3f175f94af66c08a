/*
 * Checks that a spin lock release returns to the IRQL its acquire raised from, using a per-thread
 * list of lock and IRQL pairs. noteRaisingAcquire keeps one entry per lock, and checkReleaseIrql
 * removes it whatever the outcome.
 */
#include "emu/lock_irql.h"

#include <algorithm>
#include <string>

#include "emu/machine.h"

namespace emu {

void noteRaisingAcquire(ThreadState& ts, PKSPIN_LOCK lock, KIRQL raisedFrom) {
    auto& list = ts.raisedFrom;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == lock; });
    if (it != list.end())
        it->second = raisedFrom;
    else
        list.emplace_back(lock, raisedFrom);
}

void checkReleaseIrql(Machine& m, ThreadState& ts, PKSPIN_LOCK lock, KIRQL to) {
    auto& list = ts.raisedFrom;
    auto own = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == lock; });
    if (own == list.end())
        return;  // taken at DISPATCH_LEVEL: nothing to pair with
    KIRQL from = own->second;
    list.erase(own);
    if (to == from)
        return;
    // Say A raised from 0 and B from 2. Releasing A first to 2 matches B's entry, which then takes
    // over 0, so releasing B to 0 passes as well.
    auto other = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.second == to; });
    if (other != list.end()) {
        other->second = from;  // released out of order: the other lock returns to this one's IRQL
        return;
    }
    m.violation(Rule::LockReleaseOtherIrql, "KfReleaseSpinLock returns to IRQL " + std::to_string(to) +
                                                ", but its acquire raised from " + std::to_string(from) +
                                                " (an IRQL another acquirer stored with the lock?)");
}

}  // namespace emu
