// Frames per second through the whole emulated machine, single-threaded:
// the driver, the platform with its verifier and the simulated controller.
// Each iteration is one burst; the counters say frames per second and the
// ratio to gigabit line rate for the frame size on the wire.
#include <benchmark/benchmark.h>

#include "bench/process_allocations.h"
#include "bench/stand.h"

namespace {

using gbe8::bench::Bytes;
using gbe8::bench::Stand;

// Frames per second a gigabit link carries: 8 bytes of preamble and 12 of
// gap around each frame, FCS included in the frame.
double LineRate(std::size_t bytesOnWire) { return 1e9 / 8.0 / double(bytesOnWire + 20); }

// The driver is handed frames without their FCS: 60 bytes are 64 on the wire.
std::size_t OnWire(std::size_t length) { return length + 4; }

// Enough frames per benchmark that the time is the data path's in its
// steady state (several times the stack side's quarantine of sent lists).
constexpr std::int64_t kFramesPerRun = 32768;
// Frames sent before a measurement: more than the stack side keeps in
// quarantine, so what is measured reuses lists instead of building them.
constexpr std::int64_t kWarmFrames = 4096;

// Heap allocations of the whole process inside the measured part of a run.
class AllocationCount {
public:
    void Start() { at_ = gbe8::bench::ProcessAllocations(); }
    void Stop() { total_ += gbe8::bench::ProcessAllocations() - at_; }
    double PerFrame(std::int64_t frames) const { return frames > 0 ? double(total_) / double(frames) : 0; }

private:
    std::uint64_t at_ = 0;
    std::uint64_t total_ = 0;
};

void Report(benchmark::State& state, std::size_t length, std::int64_t frames, const char* what,
            const AllocationCount& allocations) {
    state.counters["allocations_per_frame"] = allocations.PerFrame(frames);
    state.SetItemsProcessed(frames);
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["line_rate"] = LineRate(OnWire(length));
    state.SetLabel(what);
}

void Fail(benchmark::State& state, const char* why) { state.SkipWithError(why); }

// MiniportSendNetBufferLists with `burst` one-frame lists, and their
// completion from the interrupt.
void SendAndComplete(benchmark::State& state) {
    const std::size_t length = std::size_t(state.range(0));
    const std::size_t burst = std::size_t(state.range(1));
    Stand stand;
    // The same descriptions serve every send, as a protocol's would: the
    // stack side builds each list afresh from them.
    const auto lists = stand.Lists(burst, length);
    // Warm: every control block and staging buffer touched, and the stack
    // side's quarantine of completed lists full and recycling.
    for (std::int64_t n = 0; n < kWarmFrames; n += std::int64_t(burst)) stand.Send(lists);
    std::int64_t frames = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        allocations.Start();
        std::size_t done = stand.Send(lists);
        allocations.Stop();
        if (done != burst) return Fail(state, "a send did not complete");
        frames += std::int64_t(done);
    }
    Report(state, length, frames, "send+complete", allocations);
}

// Frames from the link partner, their indication and their return.
void ReceiveAndReturn(benchmark::State& state) {
    const std::size_t length = std::size_t(state.range(0));
    const std::size_t burst = std::size_t(state.range(1));
    Stand stand;
    std::vector<Bytes> frames(burst, stand.FrameTo(length));
    // Warm: every record the stack side keeps of an indication has its room.
    for (std::int64_t n = 0; n < kWarmFrames; n += std::int64_t(burst)) stand.Receive(frames);
    std::int64_t count = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        allocations.Start();
        std::size_t got = stand.Receive(frames);
        allocations.Stop();
        if (got != burst) return Fail(state, "a frame was not indicated");
        count += std::int64_t(got);
    }
    Report(state, length, count, "receive+return", allocations);
}

// Adapter 0 sends a burst to adapter 1 and adapter 1 sends it back; a frame
// counts once it has been indicated at the far end.
void RoundTrip(benchmark::State& state) {
    const std::size_t length = std::size_t(state.range(0));
    const std::size_t burst = std::size_t(state.range(1));
    Stand stand(true);
    const auto there = stand.Lists(burst, length, 0);
    const auto back = stand.Lists(burst, length, 1);
    for (std::int64_t n = 0; n < kWarmFrames; n += std::int64_t(burst)) {
        stand.Send(there, 0);
        stand.Send(back, 1);
        stand.TakeArrived(0);
        stand.TakeArrived(1);
    }
    std::int64_t frames = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        allocations.Start();
        stand.Send(there, 0);
        std::size_t arrived = stand.TakeArrived(1);
        stand.Send(back, 1);
        arrived += stand.TakeArrived(0);
        allocations.Stop();
        if (arrived != 2 * burst) return Fail(state, "a frame was lost on the way");
        frames += std::int64_t(arrived);
    }
    Report(state, length, frames, "round trip", allocations);
}

// The round trip on the threaded machine with 1 to 4 processors: both
// adapters send a burst of 64 to each other at once, from threads pinned to
// processors 0 and 1, and each adapter's interrupts and DPCs run on the
// processor its line is routed to. Real time, so the host's cores bound it.
void ThreadedRoundTrip(benchmark::State& state) {
    const unsigned processors = unsigned(state.range(0));
    constexpr std::size_t kLength = 60;
    constexpr std::size_t kBurst = 64;
    Stand stand(true);
    stand.GoThreaded(processors);
    for (std::int64_t n = 0; n < kWarmFrames; n += std::int64_t(2 * kBurst))
        if (stand.CrossBoth(kBurst, kLength) != 2 * kBurst) return Fail(state, "a frame was lost on the way");
    std::int64_t frames = 0;
    AllocationCount allocations;
    for (auto _ : state) {
        allocations.Start();
        std::size_t arrived = stand.CrossBoth(kBurst, kLength);
        allocations.Stop();
        if (arrived != 2 * kBurst) return Fail(state, "a frame was lost on the way");
        frames += std::int64_t(arrived);
    }
    Report(state, kLength, frames, "round trip, threaded", allocations);
}

// The wire on the clock: adapter 0 sends full frames to adapter 1 over a
// cable at the link's speed (engines and wire with realistic timings), in
// virtual time or on the threaded machine in real time; the counter is the
// frame data's rate in Mbit/s, which the link's speed bounds.
void WireSpeed(benchmark::State& state) {
    const unsigned speed = unsigned(state.range(0));
    const bool realTime = state.range(1) != 0;
    constexpr std::size_t kLength = 1514;
    constexpr std::size_t kBurst = 64;
    Stand stand(true, sim::Timings::realistic(), speed);
    if (realTime) stand.GoThreaded(2);
    std::int64_t frames = 0;
    std::uint64_t ns = 0;
    for (auto _ : state) {
        const std::uint64_t took = stand.Carry(kBurst, kLength);
        if (took == 0) return Fail(state, "a frame was lost on the way");
        ns += took;
        frames += std::int64_t(kBurst);
    }
    state.counters["mbit_per_s"] = double(frames) * kLength * 8 * 1e3 / double(ns);
    state.counters["link_mbit_per_s"] = speed;
    state.SetLabel(realTime ? "wire speed, real time" : "wire speed, virtual time");
}

// Each (bytes, burst) pair is a benchmark of its own, so that each gets its
// own iteration count: enough frames that the stack side's quarantine of
// completed lists is full and recycling, which is its steady state.
void Register(const char* name, void (*fn)(benchmark::State&), const std::vector<std::int64_t>& bursts) {
    for (std::int64_t length : {60, 1514})
        for (std::int64_t burst : bursts)
            benchmark::RegisterBenchmark(name, fn)
                ->Args({length, burst})
                ->ArgNames({"bytes", "burst"})
                ->Iterations(kFramesPerRun / burst)
                ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    // The receive ring holds 768 frames: a burst of 1024 would overflow it
    // before the interrupt runs, so the receive burst stops at 512.
    Register("SendAndComplete", SendAndComplete, {1, 8, 64, 1024});
    Register("ReceiveAndReturn", ReceiveAndReturn, {1, 8, 64, 512});
    Register("RoundTrip", RoundTrip, {64});
    benchmark::RegisterBenchmark("ThreadedRoundTrip", ThreadedRoundTrip)
        ->ArgName("processors")
        ->DenseRange(1, 4)
        ->Iterations(kFramesPerRun / 128)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("WireSpeed", WireSpeed)
        ->ArgsProduct({{100, 1000}, {0, 1}})
        ->ArgNames({"speed", "realtime"})
        ->Iterations(64)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
