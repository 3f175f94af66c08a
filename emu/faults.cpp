/*
 * Counts the calls made to named fault sites and decides, call by call, whether each must fail.
 * Arming replaces a site's previous arm, and shouldFail weighs that arm against the site's running
 * call count. Arming and asking go through site(), which rejects unknown names, while the counter
 * queries use findSite(). One mutex guards the counters and arms and is released only while a
 * predicate runs.
 */
#include "emu/faults.h"

#include <algorithm>
#include <stdexcept>

namespace emu {

const std::vector<std::string_view>& Faults::sites() {
    static const std::vector<std::string_view> kSites = {
        "pool",
        "shared-memory",
        "shared-memory-async",
        "mdl",
        "nbl",
        "nbl-pool",
        "lookaside",
        "sg-dma",
        "sg-list",
        "map-locked-pages",
        "config-open",
        "config-read",
        "network-address",
        "bus-data",
        "io-port",
        "io-space",
        "interrupt",
        "attributes",
        "register-driver",
    };
    return kSites;
}

// Searches the known names only on a miss, then creates the entry. The caller holds mutex_,
// because the map may grow here.
Faults::Site& Faults::site(std::string_view name) {
    auto it = sites_.find(name);
    if (it != sites_.end())
        return it->second;
    const auto& known = sites();
    if (std::find(known.begin(), known.end(), name) == known.end())
        throw std::invalid_argument("unknown fault site: " + std::string(name));
    return sites_.emplace(std::string(name), Site{}).first->second;
}

// Creates nothing and does not throw: an unknown or unused name makes calls() and injected()
// answer 0.
const Faults::Site* Faults::findSite(std::string_view name) const {
    auto it = sites_.find(name);
    return it == sites_.end() ? nullptr : &it->second;
}

void Faults::failNth(std::string_view name, std::uint64_t n) {
    failRange(name, n, 1);
}

void Faults::failRange(std::string_view name, std::uint64_t n, std::uint64_t count) {
    if (n == 0 || count == 0)
        throw std::invalid_argument("fault calls are counted from 1");
    std::lock_guard lk(mutex_);
    Site& s = site(name);
    // The range becomes absolute call indexes: with 5 calls already counted, n = 2 and count = 3
    // fail calls 7, 8 and 9.
    s.arm = Arm{Arm::Kind::Range, s.calls + n, s.calls + n + count - 1, {}};
}

void Faults::failEvery(std::string_view name) {
    std::lock_guard lk(mutex_);
    site(name).arm = Arm{Arm::Kind::Every, 0, 0, {}};
}

void Faults::failWhen(std::string_view name, Predicate predicate) {
    std::lock_guard lk(mutex_);
    site(name).arm = Arm{Arm::Kind::Predicate, 0, 0, std::move(predicate)};
}

void Faults::disarm(std::string_view name) {
    std::lock_guard lk(mutex_);
    site(name).arm = Arm{};
}

// Counters survive disarming; only resetCounters clears them.
void Faults::disarmAll() {
    std::lock_guard lk(mutex_);
    for (auto& [_, s] : sites_)
        s.arm = Arm{};
}

std::uint64_t Faults::calls(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Site* s = findSite(name);
    return s ? s->calls : 0;
}

std::uint64_t Faults::injected(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Site* s = findSite(name);
    return s ? s->injected : 0;
}

std::map<std::string, std::uint64_t> Faults::callCounts() const {
    std::lock_guard lk(mutex_);
    std::map<std::string, std::uint64_t> out;
    for (const auto& [name, s] : sites_)
        out[name] = s.calls;
    return out;
}

void Faults::resetCounters() {
    std::lock_guard lk(mutex_);
    for (auto& [_, s] : sites_) {
        s.calls = 0;
        s.injected = 0;
        // A Range arm holds absolute indexes, which would pick out different calls once counting
        // restarts from 0.
        s.arm = Arm{};
    }
}

bool Faults::shouldFail(std::string_view name, std::uint64_t size) {
    Predicate predicate;
    std::uint64_t index = 0;
    {
        std::lock_guard lk(mutex_);
        Site& s = site(name);
        // Counted before the arm is examined, so calls that do not fail advance the index too, and
        // the first call is 1.
        index = ++s.calls;
        switch (s.arm.kind) {
        case Arm::Kind::None:
            return false;
        case Arm::Kind::Every:
            ++s.injected;
            return true;
        case Arm::Kind::Range:
            if (index >= s.arm.first && index <= s.arm.last) {
                ++s.injected;
                return true;
            }
            return false;
        case Arm::Kind::Predicate:
            // Copied because the site may be re-armed once the lock is dropped. An empty predicate
            // fails nothing.
            predicate = s.arm.predicate;
            break;
        }
    }
    // The predicate is the test's code: run it without the lock so it may
    // look at the counters.
    if (!predicate || !predicate(FaultCall{name, index, size}))
        return false;
    // Counted only after the predicate said yes, so a predicate reading injected() does not find
    // its own call there.
    std::lock_guard lk(mutex_);
    ++site(name).injected;
    return true;
}

}  // namespace emu
