// The wire's speed with frames always waiting for it: what a stream through
// two adapters on one cable carries, in virtual time and in real time.
//
// A burst sent to an idle wire waits for the whole send call (the driver
// polls the controller once, after the last descriptor), and its last frame
// for the far end's interrupt and DPC; in real time those cost a tenth of a
// gigabit burst's 0.8 ms. A stream pays them once: here the next burst is
// handed over while the wire still carries the one before, and the figure is
// what arrived at the far end between two looks, long after the first frame.
// The wire must carry no more than its speed either way.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <thread>

#include "bench/stand.h"

namespace {

using gbe8::bench::Stand;

constexpr std::size_t kLength = 1514;
constexpr std::size_t kBurst = 64;
// Machine time a look for arrivals may wait before the run counts as lost.
constexpr std::uint64_t kLimitNs = 1'000'000'000;

// Real-time scheduling, where the host allows it, for the calling thread and
// the threads it starts meanwhile (the machine's timer and processors), for
// the length of a scope. The wire runs on the host's clock: on a loaded host
// a thread of the machine that is due (the device's timer, the processor
// that refills the transmit ring of 128 frames, 1.6 ms of wire) would
// otherwise wait longer than the ring lasts, and the figure would be the
// host's load instead of the wire's speed.
class RealTimeScheduling {
public:
    explicit RealTimeScheduling(bool wanted) {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        on_ = wanted && sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    }
    ~RealTimeScheduling() {
        sched_param param{};
        if (on_) sched_setscheduler(0, SCHED_OTHER, &param);
    }
    RealTimeScheduling(const RealTimeScheduling&) = delete;
    RealTimeScheduling& operator=(const RealTimeScheduling&) = delete;
    bool on() const { return on_; }

private:
    bool on_ = false;
};

class Stream {
public:
    Stream(unsigned speed, bool realTime)
        : scheduling_(realTime), stand_(true, sim::Timings::realistic(), speed), realTime_(realTime) {
        if (realTime_) stand_.GoThreaded(2);
        lists_ = stand_.Lists(kBurst, kLength, 0);
    }
    emu::Machine& machine() { return stand_.machine(); }
    bool realTimeScheduling() const { return scheduling_.on(); }
    std::size_t arrived() const { return arrived_; }

    void send() {
        stand_.binding(0).send(lists_, chain_);
        sent_ += kBurst;
    }
    // Looks until no more than `ahead` frames are still on their way; false
    // when they never arrived. In real time the look is a busy poll: a
    // sleep of a few microseconds takes the host a hundred or more.
    bool waitUntilAhead(std::size_t ahead) {
        const std::uint64_t start = machine().nowNs();
        while (arrived_ + ahead < sent_) {
            if (machine().nowNs() - start >= kLimitNs) return false;
            if (realTime_)
                std::this_thread::yield();
            else
                machine().advance(1'000);
            arrived_ += stand_.TakeArrived(1);
            // The completions are taken so that their records stay few.
            stand_.binding(0).takeDataRecords(records_);
        }
        return true;
    }

private:
    RealTimeScheduling scheduling_;  // before the stand: its threads start under it and end before it does
    Stand stand_;
    const bool realTime_;
    std::vector<emu::NblLayout> lists_;
    std::vector<PNET_BUFFER_LIST> chain_;
    emu::Binding::DataRecords records_;
    std::size_t sent_ = 0;
    std::size_t arrived_ = 0;
};

void SteadyWireSpeed(benchmark::State& state) {
    const unsigned speed = unsigned(state.range(0));
    Stream stream(speed, state.range(1) != 0);
    // The first burst starts the wire; the clock starts once frames arrive.
    stream.send();
    if (!stream.waitUntilAhead(kBurst - 1)) return state.SkipWithError("the first frame never arrived");
    const std::uint64_t start = stream.machine().nowNs();
    const std::size_t arrivedAtStart = stream.arrived();
    for (auto _ : state) {
        stream.send();
        if (!stream.waitUntilAhead(kBurst)) return state.SkipWithError("a frame was lost on the way");
    }
    const std::uint64_t ns = stream.machine().nowNs() - start;
    const double frames = double(stream.arrived() - arrivedAtStart);
    stream.waitUntilAhead(0);
    state.counters["mbit_per_s"] = frames * kLength * 8 * 1e3 / double(ns);
    state.counters["link_mbit_per_s"] = speed;
    state.counters["realtime_scheduling"] = stream.realTimeScheduling() ? 1 : 0;
    state.SetLabel(state.range(1) ? "wire speed, steady stream, real time" : "wire speed, steady stream, virtual time");
}

BENCHMARK(SteadyWireSpeed)
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->ArgNames({"speed", "realtime"})
    ->Iterations(64)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
