/*
 * Injects faults at named call sites: a test chooses which calls fail, and armedCall answers
 * whether one given call does. failNth, failRange, failEvery and failWhen each build an Arm that
 * setArm installs in place of the site's previous one. mutex_ guards the arm, the injected count
 * and the status override, while the call count and the armed and touched flags are atomics.
 * Counts and overrides survive disarming; resetCounters clears them together with the arms.
 */
#include "emu/faults.h"

#include <algorithm>
#include <stdexcept>

namespace emu {

const std::vector<std::string_view>& Faults::sites() {
    static const std::vector<std::string_view> kSites(kFaultSiteNames.begin(), kFaultSiteNames.end());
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

// The default table doubles as the check: a name missing from it throws before the site is
// touched. The override outlives a disarm and lasts until resetCounters.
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
// Where a name stands among the known sites, or their count if unknown:
// asked only when a test arms or reads a site.
std::size_t siteIndex(std::string_view name) {
    return std::size_t(std::find(kFaultSiteNames.begin(), kFaultSiteNames.end(), name) - kFaultSiteNames.begin());
}
}  // namespace

// Looking a site up this way lists it, so even a disarm makes it appear in callCounts with 0
// calls. An unknown name is recognised by its index equalling the array size, so sites_ needs one
// entry per name, in the same order.
Faults::Site& Faults::site(std::string_view name) {
    const std::size_t i = siteIndex(name);
    if (i == sites_.size())
        throw std::invalid_argument("unknown fault site: " + std::string(name));
    if (!sites_[i].touched.load(std::memory_order_relaxed))
        sites_[i].touched.store(true, std::memory_order_relaxed);
    return sites_[i];
}

bool Faults::listed(const Site& s) {
    return s.touched.load(std::memory_order_relaxed) || s.calls.load(std::memory_order_relaxed) > 0;
}

// Unlike site(), this neither throws nor marks: an unknown name and a site never touched or called
// both give nullptr, which calls() and injected() turn into 0.
const Faults::Site* Faults::findSite(std::string_view name) const {
    const std::size_t i = siteIndex(name);
    return i < sites_.size() && listed(sites_[i]) ? &sites_[i] : nullptr;
}

// The caller holds mutex_.
void Faults::setArm(Site& s, Arm arm) {
    // Armed is raised before the arm's first call is read from the count: a
    // call that finds the site unarmed has already been counted below it.
    if (arm.kind != Arm::Kind::None)
        s.armed.store(true);
    if (arm.kind == Arm::Kind::Range) {
        // Ranges arrive relative to now and are stored as absolute call numbers. With 5 calls
        // counted, failRange with n = 2 and count = 3 arrives as 2 to 4 and becomes 7 to 9, both
        // ends included.
        const std::uint64_t calls = s.calls.load();
        arm.first += calls;
        arm.last += calls;
    }
    s.arm = std::move(arm);
    if (s.arm.kind == Arm::Kind::None)
        s.armed.store(false);
}

void Faults::failNth(std::string_view name, std::uint64_t n) {
    failRange(name, n, 1);
}

void Faults::failRange(std::string_view name, std::uint64_t n, std::uint64_t count) {
    if (n == 0 || count == 0)
        throw std::invalid_argument("fault calls are counted from 1");
    std::lock_guard lk(mutex_);
    setArm(site(name), Arm{Arm::Kind::Range, n, n + count - 1, {}});
}

void Faults::failEvery(std::string_view name) {
    std::lock_guard lk(mutex_);
    setArm(site(name), Arm{Arm::Kind::Every, 0, 0, {}});
}

void Faults::failWhen(std::string_view name, Predicate predicate) {
    std::lock_guard lk(mutex_);
    setArm(site(name), Arm{Arm::Kind::Predicate, 0, 0, std::move(predicate)});
}

void Faults::disarm(std::string_view name) {
    std::lock_guard lk(mutex_);
    setArm(site(name), Arm{});
}

// Goes past site(), so sites no test has touched stay unlisted.
void Faults::disarmAll() {
    std::lock_guard lk(mutex_);
    for (Site& s : sites_)
        setArm(s, Arm{});
}

std::uint64_t Faults::calls(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Site* s = findSite(name);
    return s ? s->calls.load(std::memory_order_relaxed) : 0;
}

std::uint64_t Faults::injected(std::string_view name) const {
    std::lock_guard lk(mutex_);
    const Site* s = findSite(name);
    return s ? s->injected : 0;
}

std::map<std::string, std::uint64_t> Faults::callCounts() const {
    std::lock_guard lk(mutex_);
    std::map<std::string, std::uint64_t> out;
    for (std::size_t i = 0; i < sites_.size(); ++i)
        if (listed(sites_[i]))
            out[std::string(sites()[i])] = sites_[i].calls.load(std::memory_order_relaxed);
    return out;
}

void Faults::resetCounters() {
    std::lock_guard lk(mutex_);
    for (Site& s : sites_) {
        // The arm must go along with the count: a range holds absolute call numbers, which would
        // select different calls once counting restarts from 0.
        setArm(s, Arm{});
        // A site called so far stays listed, with its count back at 0.
        if (s.calls.load(std::memory_order_relaxed) > 0)
            s.touched.store(true, std::memory_order_relaxed);
        s.calls.store(0, std::memory_order_relaxed);
        s.injected = 0;
        s.status.reset();
    }
}

// Here index is the call's own number in the site's count, compared directly with the absolute
// bounds setArm stored.
bool Faults::armedCall(Site& s, std::string_view name, std::uint64_t index, std::uint64_t size) {
    Predicate predicate;
    {
        std::lock_guard lk(mutex_);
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
            // A copy, because another thread may replace or clear the arm once the lock is
            // released.
            predicate = s.arm.predicate;
            break;
        }
    }
    // The predicate is the test's code: run it without the lock so it may
    // look at the counters.
    if (!predicate || !predicate(FaultCall{name, index, size}))
        return false;
    // The lock is taken again just for the count. An arm changed while the predicate ran does not
    // alter the verdict: this call still fails and is counted.
    std::lock_guard lk(mutex_);
    ++s.injected;
    return true;
}

}  // namespace emu
