// Fault injection: every platform call that can fail asks its named site
// whether to fail this time. A test arms a site to fail the Nth call after
// arming, every call, or the calls a predicate picks; per-site call counters
// let a test count the calls of a path first and then fail each in turn.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// Every site the platform knows.
inline constexpr auto kFaultSiteNames = std::to_array<std::string_view>({
    "pool",         "shared-memory", "shared-memory-async", "mdl",         "nbl",
    "nbl-pool",     "lookaside",     "sg-dma",              "sg-list",     "map-locked-pages",
    "config-open",  "config-read",   "network-address",     "bus-data",    "io-port",
    "io-space",     "interrupt",     "attributes",          "register-driver",
});

// A site as a platform call names it: the literal is found among the known
// sites when the call is compiled, so asking the site costs no lookup, and a
// name that is no site does not compile.
class FaultSite {
public:
    consteval FaultSite(const char* name) : index_(place(name)) {}
    std::size_t index() const { return index_; }
    std::string_view name() const { return kFaultSiteNames[index_]; }

private:
    static consteval std::size_t place(std::string_view name) {
        for (std::size_t i = 0; i < kFaultSiteNames.size(); ++i)
            if (kFaultSiteNames[i] == name)
                return i;
        throw "unknown fault site";  // not a constant: the call does not compile
    }
    std::size_t index_;
};

// What a predicate sees about one call of a site.
struct FaultCall {
    std::string_view site;
    std::uint64_t index;  // 1 for the site's first call since the machine started (or resetCounters)
    std::uint64_t size;   // the requested length where the call has one (bytes), else 0
};

class Faults {
public:
    using Predicate = std::function<bool(const FaultCall&)>;

    // Every site the platform knows. Arming an unknown name throws
    // std::invalid_argument, so a typo cannot silently arm nothing.
    static const std::vector<std::string_view>& sites();

    // Fails the nth call of the site counted from 1 after this arming.
    void failNth(std::string_view site, std::uint64_t n);
    // Fails `count` calls starting with the nth after arming.
    void failRange(std::string_view site, std::uint64_t n, std::uint64_t count);
    void failEvery(std::string_view site);
    void failWhen(std::string_view site, Predicate predicate);
    // The status a failed call of a site returns (an NDIS_STATUS; the
    // table in emu/README.md gives each site's default). Only sites whose
    // call reports a status have one: others throw std::invalid_argument.
    void setFailureStatus(std::string_view site, std::int32_t status);
    std::int32_t failureStatus(std::string_view site) const;
    void disarm(std::string_view site);
    void disarmAll();

    // Calls made to the site since the machine started (or resetCounters).
    std::uint64_t calls(std::string_view site) const;
    // Calls the site was told to fail.
    std::uint64_t injected(std::string_view site) const;
    std::map<std::string, std::uint64_t> callCounts() const;
    void resetCounters();

    // Platform side: counts the call and says whether it must fail.
    bool shouldFail(FaultSite site, std::uint64_t size = 0) {
        Site& s = sites_[site.index()];
        const std::uint64_t index = s.calls.fetch_add(1) + 1;
        if (!s.armed.load()) [[likely]]
            return false;
        return armedCall(s, site.name(), index, size);
    }

private:
    struct Arm {
        enum class Kind { None, Range, Every, Predicate } kind = Kind::None;
        std::uint64_t first = 0;  // absolute call indexes [first, last]
        std::uint64_t last = 0;
        Predicate predicate;
    };
    // Asked on every allocation the driver makes, from every processor: an
    // unarmed site counts its call and answers without a lock.
    struct Site {
        std::atomic<std::uint64_t> calls{0};
        std::atomic<bool> armed{false};  // arm.kind is not None
        // Configured since the machine started, or called before the
        // counters were last reset: with calls > 0, what is listed.
        std::atomic<bool> touched{false};
        // With mutex_ held:
        std::uint64_t injected = 0;
        Arm arm;
        std::optional<std::int32_t> status;  // chosen by the test
    };
    bool armedCall(Site& s, std::string_view name, std::uint64_t index, std::uint64_t size);
    Site& site(std::string_view name);  // throws for unknown names
    const Site* findSite(std::string_view name) const;
    static bool listed(const Site& s);
    void setArm(Site& s, Arm arm);  // caller holds mutex_

    mutable std::mutex mutex_;
    std::vector<Site> sites_ = std::vector<Site>(sites().size());  // by their place in sites()
};

}  // namespace emu
