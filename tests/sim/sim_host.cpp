/*
 * Gives a device under test an in-memory machine: DMA is checked against a map of allocated
 * ranges, timers wait in a map sorted by due time, and interrupt lines remember their last level.
 * TestHost joins one memory and one clock with a separate line per device index. Memory, clock and
 * lines each lock their own mutex, while TestHost takes no lock when it adds a line. Virtual time
 * moves only in TestClock::advance, which runs due callbacks on the calling thread.
 */
#include "sim_host.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace simtest {

// --- TestDma -------------------------------------------------------------

emu::PhysAddr TestDma::allocate(std::size_t bytes, std::size_t alignment) {
    std::lock_guard lk(mu_);
    // The rounding mask below works only for powers of two. Zero needs its own test because it
    // would pass the bit test.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        throw std::invalid_argument("alignment");
    // Rounds up to the alignment: after a first 64-byte range at kBase, next_ is 0x1'2340'1040,
    // and an alignment of 256 gives 0x1'2340'1100.
    const emu::PhysAddr base = (next_ + alignment - 1) & ~emu::PhysAddr(alignment - 1);
    ranges_[base] = Range{base, std::vector<std::uint8_t>(bytes, 0)};
    next_ = base + bytes + 4096;  // a gap, so neighbours never touch
    return base;
}

void TestDma::release(emu::PhysAddr pa) {
    std::lock_guard lk(mu_);
    // Only a range's exact base matches; any other address removes nothing.
    ranges_.erase(pa);
}

TestDma::Range* TestDma::find(emu::PhysAddr pa, std::size_t len) {
    return const_cast<Range*>(std::as_const(*this).find(pa, len));
}

// Callers hold mu_ already; locking here again would be undefined, as std::mutex is not recursive.
const TestDma::Range* TestDma::find(emu::PhysAddr pa, std::size_t len) const {
    // The range before the first one starting above pa is the only one that can hold it.
    auto it = ranges_.upper_bound(pa);
    if (it == ranges_.begin())
        return nullptr;
    --it;
    const Range& r = it->second;
    const emu::PhysAddr offset = pa - r.base;
    // Comparing len with the space left avoids overflow in pa + len. In a 64-byte range, offset 60
    // leaves 4 bytes, so a length of 8 fails.
    if (offset > r.data.size() || len > r.data.size() - offset)
        return nullptr;
    return &r;
}

bool TestDma::dmaRead(emu::PhysAddr pa, void* dst, std::size_t len) {
    std::lock_guard lk(mu_);
    const Range* r = find(pa, len);
    if (r == nullptr) {
        ++rejected_;
        return false;
    }
    std::memcpy(dst, r->data.data() + (pa - r->base), len);
    return true;
}

bool TestDma::dmaWrite(emu::PhysAddr pa, const void* src, std::size_t len) {
    std::lock_guard lk(mu_);
    Range* r = find(pa, len);
    if (r == nullptr) {
        ++rejected_;
        return false;
    }
    std::memcpy(r->data.data() + (pa - r->base), src, len);
    return true;
}

std::size_t TestDma::rejected() const {
    std::lock_guard lk(mu_);
    return rejected_;
}

std::vector<std::uint8_t> TestDma::bytes(emu::PhysAddr pa, std::size_t len) const {
    std::lock_guard lk(mu_);
    const Range* r = find(pa, len);
    if (r == nullptr)
        throw std::out_of_range("test read outside allocated memory");
    const auto first = r->data.begin() + std::ptrdiff_t(pa - r->base);
    return {first, first + std::ptrdiff_t(len)};
}

void TestDma::fill(emu::PhysAddr pa, const std::vector<std::uint8_t>& data) {
    std::lock_guard lk(mu_);
    Range* r = find(pa, data.size());
    if (r == nullptr)
        throw std::out_of_range("test write outside allocated memory");
    std::memcpy(r->data.data() + (pa - r->base), data.data(), data.size());
}

std::uint32_t TestDma::read32(emu::PhysAddr pa) const {
    const auto b = bytes(pa, 4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

void TestDma::write32(emu::PhysAddr pa, std::uint32_t v) {
    fill(pa, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// --- TestClock -----------------------------------------------------------

std::uint64_t TestClock::nowNs() const {
    std::lock_guard lk(mu_);
    return now_;
}

emu::Clock::TimerId TestClock::schedule(std::uint64_t delayNs, Callback cb) {
    std::lock_guard lk(mu_);
    const TimerId id = nextId_++;
    // The id in the key keeps timers with equal due times apart and in scheduling order.
    timers_.emplace(std::pair{now_ + delayNs, id}, std::move(cb));
    return id;
}

void TestClock::cancel(TimerId id) {
    std::lock_guard lk(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->first.second == id) {
            timers_.erase(it);
            return;
        }
    }
}

void TestClock::advance(std::uint64_t ns) {
    std::unique_lock lk(mu_);
    const std::uint64_t end = now_ + ns;
    while (!timers_.empty() && timers_.begin()->first.first <= end) {
        // The timer leaves the map before the lock is dropped, so its callback may schedule or
        // cancel freely. Timers it adds that are due by end fire in this same call.
        auto node = timers_.extract(timers_.begin());
        now_ = node.key().first;
        lk.unlock();
        node.mapped()();
        lk.lock();
    }
    now_ = end;
}

std::size_t TestClock::pending() const {
    std::lock_guard lk(mu_);
    return timers_.size();
}

// --- TestIrq ---------------------------------------------------------------

void TestIrq::setLevel(bool asserted) {
    std::lock_guard lk(mu_);
    level_ = asserted;
    ++calls_;
}

bool TestIrq::level() const {
    std::lock_guard lk(mu_);
    return level_;
}

std::size_t TestIrq::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

// --- TestHost --------------------------------------------------------------

TestIrq& TestHost::irq(std::size_t device) {
    // A deque keeps references to existing lines valid as it grows at the end.
    while (irqs_.size() <= device)
        irqs_.emplace_back();
    return irqs_[device];
}

emu::DeviceHost TestHost::hostFor(std::size_t device) {
    return emu::DeviceHost{dma_, clock_, irq(device)};
}

}  // namespace simtest
