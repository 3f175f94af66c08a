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

namespace {
// The status each site's failed call reports by default; sites whose call
// fails with NULL or nothing have none.
std::optional<std::int32_t> defaultStatus(std::string_view site) {
    constexpr std::int32_t kFailure = static_cast<std::int32_t>(0xC0000001);
    constexpr std::int32_t kResources = static_cast<std::int32_t>(0xC000009A);
    static const std::map<std::string_view, std::int32_t> kStatuses = {
        {"shared-memory-async", kFailure}, {"sg-dma", kResources},       {"sg-list", kResources},
        {"config-open", kResources},       {"config-read", kFailure},    {"network-address", kFailure},
        {"io-port", kResources},           {"io-space", kResources},     {"interrupt", kResources},
        {"attributes", kResources},        {"register-driver", kFailure},
    };
    auto it = kStatuses.find(site);
    if (it == kStatuses.end())
        return std::nullopt;
    return it->second;
}
}  // namespace

void Faults::setFailureStatus(std::string_view name, std::int32_t status) {
    if (!defaultStatus(name))
        throw std::invalid_argument("fault site " + std::string(name) + " fails without a status");
    std::lock_guard lk(mutex_);
    site(name).status = status;
}

std::int32_t Faults::failureStatus(std::string_view name) const {
    auto fallback = defaultStatus(name);
    if (!fallback)
        throw std::invalid_argument("fault site " + std::string(name) + " fails without a status");
    std::lock_guard lk(mutex_);
    const Site* s = findSite(name);
    return s && s->status ? *s->status : *fallback;
}

namespace {
// Where a name stands among the known sites, or sites().size() if unknown.
std::size_t siteIndex(std::string_view name) {
    const auto& known = Faults::sites();
    return static_cast<std::size_t>(std::find(known.begin(), known.end(), name) - known.begin());
}
}  // namespace

Faults::Site& Faults::site(std::string_view name) {
    // Asked on every allocation the driver makes: found by position, not by
    // a walk of the name map (whose nodes never move, so the pointer stays good).
    const std::size_t i = siteIndex(name);
    if (i == sites().size())
        throw std::invalid_argument("unknown fault site: " + std::string(name));
    if (byIndex_.empty())
        byIndex_.resize(sites().size());
    if (!byIndex_[i])
        byIndex_[i] = &sites_.emplace(std::string(name), Site{}).first->second;
    return *byIndex_[i];
}

const Faults::Site* Faults::findSite(std::string_view name) const {
    const std::size_t i = siteIndex(name);
    return i < byIndex_.size() ? byIndex_[i] : nullptr;
}

void Faults::failNth(std::string_view name, std::uint64_t n) {
    failRange(name, n, 1);
}

void Faults::failRange(std::string_view name, std::uint64_t n, std::uint64_t count) {
    if (n == 0 || count == 0)
        throw std::invalid_argument("fault calls are counted from 1");
    std::lock_guard lk(mutex_);
    Site& s = site(name);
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
        s.arm = Arm{};
        s.status.reset();
    }
}

bool Faults::shouldFail(std::string_view name, std::uint64_t size) {
    Predicate predicate;
    std::uint64_t index = 0;
    {
        std::lock_guard lk(mutex_);
        Site& s = site(name);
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
            predicate = s.arm.predicate;
            break;
        }
    }
    // The predicate is the test's code: run it without the lock so it may
    // look at the counters.
    if (!predicate || !predicate(FaultCall{name, index, size}))
        return false;
    std::lock_guard lk(mutex_);
    ++site(name).injected;
    return true;
}

}  // namespace emu
