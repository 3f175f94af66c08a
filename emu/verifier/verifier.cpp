/*
 * Keeps one list of rule violations behind a mutex and turns its entries into text. Recording
 * appends to the list; readers copy it, count in it, or take it and leave it empty. The teardown
 * check first runs a scan installed beforehand, whose findings land in the same list, and then
 * returns whatever has been recorded and not yet taken.
 */
#include "emu/verifier.h"

#include <array>
#include <sstream>

namespace emu {

namespace {

// Indexed by the numeric value of Rule, so the order must follow that enum. An extra string fails
// to compile, but a missing one only leaves an empty name at the end.
constexpr std::array<std::string_view, kRuleCount> kRuleNames = {
    "irql-platform-call",
    "irql-handler-return",
    "irql-flag-mismatch",
    "lock-release-not-held",
    "lock-release-other-thread",
    "lock-reacquire",
    "lock-held-on-return",
    "lock-order-inversion",
    "lock-held-across-ndis-call",
    "bad-tag",
    "double-free",
    "free-unknown",
    "resource-leak",
    "shared-memory-free-mismatch",
    "nbl-pool-busy",
    "bad-object-header",
    "invalid-handle",
    "invalid-parameter",
    "call-out-of-state",
    "send-completed-twice",
    "send-completed-not-owned",
    "receive-while-paused",
    "receive-list-still-held",
    "receive-count-mismatch",
    "owned-at-halt",
    "pause-complete-not-pending",
    "oid-complete-not-pending",
    "indication-after-halt",
    "handler-status",
    "wait-never-satisfied",
    "driver-not-deregistered",
    "dma-outside-mapping",
    "dma-into-held-receive-buffer",
    "port-outside-range",
    "interrupt-storm",
    "freed-while-mapped",
    "freed-while-lock-held",
    "runaway-work",
    "pause-with-sends-owned",
    "pause-with-receives-held",
    "request-bytes-beyond-buffer",
    "request-completed-pending",
    "request-buffer-overrun",
    "send-completed-with-sg-list",
    "send-list-altered",
    "touched-after-completion",
    "sg-list-twice",
    "reset-complete-not-pending",
    "send-timeout",
    "request-timeout",
    "receive-list-foreign",
    "receive-list-malformed",
    "status-indication-malformed",
    "forbidden-in-shutdown",
    "lock-release-lowers-irql",
    "used-after-removal",
    "lock-release-other-irql",
    "stack-pointer-moved",
    "resource-before-attributes",
    "resource-outside-initialize",
    "receive-list-changed",
    "isr-shared-register-unsynchronized",
};

}  // namespace

std::string_view ruleName(Rule rule) {
    auto i = static_cast<std::size_t>(rule);
    // The bound check lets a value outside the table still print, under a fallback name.
    return i < kRuleNames.size() ? kRuleNames[i] : std::string_view("unknown-rule");
}

std::string formatViolation(const Violation& v) {
    std::string s = "[";
    s += ruleName(v.rule);
    s += "] ";
    s += v.message;
    // With a context the line reads "[double-free] message (context)"; an empty one drops the
    // parentheses too.
    if (!v.context.empty()) {
        s += " (";
        s += v.context;
        s += ")";
    }
    return s;
}

void Verifier::record(Rule rule, std::string message, std::string context) {
    std::lock_guard lk(mutex_);
    violations_.push_back({rule, std::move(message), std::move(context)});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<Violation> Verifier::violations() const {
    std::lock_guard lk(mutex_);
    return violations_;
}

std::vector<Violation> Verifier::takeViolations() {
    std::lock_guard lk(mutex_);
    std::vector<Violation> out;
    // Reading and emptying are one step under the lock: a violation recorded meanwhile lands in
    // this result or in the next, never in both or neither.
    out.swap(violations_);
    return out;
}

bool Verifier::hasViolation(Rule rule) const {
    // count() takes the lock itself, so it must not be held here.
    return count(rule) > 0;
}

std::size_t Verifier::count(Rule rule) const {
    std::lock_guard lk(mutex_);
    std::size_t n = 0;
    for (const auto& v : violations_)
        n += v.rule == rule ? 1 : 0;
    return n;
}

bool Verifier::clean() const {
    std::lock_guard lk(mutex_);
    return violations_.empty();
}

void Verifier::setTeardownScan(std::function<void()> scan) {
    std::lock_guard lk(mutex_);
    teardownScan_ = std::move(scan);
}

// Nothing is removed and the scan stays installed, so a second call runs it again and returns the
// earlier findings as well.
std::vector<Violation> Verifier::checkTeardown() {
    std::function<void()> scan;
    {
        std::lock_guard lk(mutex_);
        scan = teardownScan_;
    }
    // The scan records through record(), so it runs without the lock.
    if (scan)
        scan();
    return violations();
}

std::string Verifier::report() const {
    // Works on one snapshot, so the number in the heading matches the lines below it.
    auto all = violations();
    if (all.empty())
        return "verifier: no violations\n";
    std::ostringstream out;
    out << "verifier: " << all.size() << (all.size() == 1 ? " violation\n" : " violations\n");
    for (const auto& v : all)
        out << "  " << formatViolation(v) << "\n";
    return out.str();
}

}  // namespace emu
