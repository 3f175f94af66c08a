// Frames per second through the whole emulated machine, single-threaded:
// the driver, the platform with its verifier and the simulated controller.
// Each iteration is one burst; the counters say frames per second and the
// ratio to gigabit line rate for the frame size on the wire.
#include <benchmark/benchmark.h>


#include "bench/stand.h"

namespace {

using gbe8::bench::Bytes;
using gbe8::bench::Stand;

// Frames per second a gigabit link carries: 8 bytes of preamble and 12 of
// gap around each frame, FCS included in the frame.
double LineRate(std::size_t bytesOnWire) { return 1e9 / 8.0 / double(bytesOnWire + 20); }

// The driver is handed frames without their FCS: 60 bytes are 64 on the wire.
std::size_t OnWire(std::size_t length) { return length + 4; }

// Enough frames per benchmark that the time is the data path's, few enough
// that the stack side's records of completed lists stay small.
constexpr std::int64_t kFramesPerRun = 32768;

void Report(benchmark::State& state, std::size_t length, std::int64_t frames, const char* what) {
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
    stand.Send(stand.Lists(burst, length));  // warm: every control block and staging buffer touched once
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto lists = stand.Lists(burst, length);
        state.ResumeTiming();
        std::size_t done = stand.Send(std::move(lists));
        if (done != burst) return Fail(state, "a send did not complete");
        frames += std::int64_t(done);
    }
    Report(state, length, frames, "send+complete");
}

// Frames from the link partner, their indication and their return.
void ReceiveAndReturn(benchmark::State& state) {
    const std::size_t length = std::size_t(state.range(0));
    const std::size_t burst = std::size_t(state.range(1));
    Stand stand;
    std::vector<Bytes> frames(burst, stand.FrameTo(length));
    stand.Receive(frames);
    std::int64_t count = 0;
    for (auto _ : state) {
        std::size_t got = stand.Receive(frames);
        if (got != burst) return Fail(state, "a frame was not indicated");
        count += std::int64_t(got);
    }
    Report(state, length, count, "receive+return");
}

// Adapter 0 sends a burst to adapter 1 and adapter 1 sends it back; a frame
// counts once it has been indicated at the far end.
void RoundTrip(benchmark::State& state) {
    const std::size_t length = std::size_t(state.range(0));
    const std::size_t burst = std::size_t(state.range(1));
    Stand stand(true);
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto there = stand.Lists(burst, length, 0);
        auto back = stand.Lists(burst, length, 1);
        state.ResumeTiming();
        stand.Send(std::move(there), 0);
        std::size_t arrived = stand.TakeArrived(1);
        stand.Send(std::move(back), 1);
        arrived += stand.TakeArrived(0);
        if (arrived != 2 * burst) return Fail(state, "a frame was lost on the way");
        frames += std::int64_t(arrived);
    }
    Report(state, length, frames, "round trip");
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
    std::int64_t frames = 0;
    for (auto _ : state) {
        std::size_t arrived = stand.CrossBoth(kBurst, kLength);
        if (arrived != 2 * kBurst) return Fail(state, "a frame was lost on the way");
        frames += std::int64_t(arrived);
    }
    Report(state, kLength, frames, "round trip, threaded");
}

void Sizes(benchmark::internal::Benchmark* b, const std::vector<std::int64_t>& bursts) {
    for (std::int64_t length : {60, 1514})
        for (std::int64_t burst : bursts) b->Args({length, burst})->Iterations(kFramesPerRun / burst);
    b->ArgNames({"bytes", "burst"})->Unit(benchmark::kMicrosecond);
}

// The receive ring holds 768 frames: a burst of 1024 would overflow it
// before the interrupt runs, so the receive burst stops at 512.
BENCHMARK(SendAndComplete)->Apply([](auto* b) { Sizes(b, {1, 8, 64, 1024}); });
BENCHMARK(ReceiveAndReturn)->Apply([](auto* b) { Sizes(b, {1, 8, 64, 512}); });
BENCHMARK(RoundTrip)->Apply([](auto* b) { Sizes(b, {64}); });
BENCHMARK(ThreadedRoundTrip)
    ->ArgName("processors")
    ->DenseRange(1, 4)
    ->Iterations(kFramesPerRun / 128)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
