#include "tools/gbe8sim/demo.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/gbe8sim/pcap_capture.h"
#include "tools/gbe8sim/rates.h"
#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/signals.h"
#include "tools/gbe8sim/statistics.h"
#include "tools/gbe8sim/traffic.h"

namespace gbe8sim {
namespace {

constexpr std::size_t kBatch = 32;    // lists per send call, each way
constexpr std::size_t kStretch = 8;   // send calls each sender makes between two checks, with threads

// The run as it goes: where the traffic stands, with its rate and the time
// left (on a terminal one line rewritten, elsewhere a line per quarter), and
// with --stats a line per direction every interval.
class Progress {
public:
    Progress(std::FILE* out, const DemoOptions& options)
        : out_(out), total_(options.frames), live_(!options.quiet && isatty(fileno(out))), quiet_(options.quiet),
          stats_(options.statsSeconds) {}
    void show(std::size_t done, const Direction& ab, const Direction& ba) {
        double length = 0;
        if (stats_.due(length)) {
            end();
            Stats("0 -> 1", ab, last_[0], length);
            Stats("1 -> 0", ba, last_[1], length);
        }
        if (quiet_ || total_ < 1000) return;
        if (live_) {
            std::fprintf(out_, "\rtraffic: %s", Text(done).c_str());
            std::fflush(out_);
            open_ = true;
        } else if (double since = 0; done * 4 / total_ > quarter_ || lineEvery_.due(since)) {
            quarter_ = done * 4 / total_;
            std::fprintf(out_, "traffic: %s\n", Text(done).c_str());
        }
    }
    // Ends a rewritten line before another line is printed.
    void end() {
        if (open_) std::fprintf(out_, "\n");
        open_ = false;
    }
    double elapsed() const { return stats_.elapsed(); }

private:
    std::string Text(std::size_t done) const {
        double seconds = stats_.elapsed();
        double rate = seconds > 0 ? double(done) / seconds : 0;
        std::string text = std::to_string(done) + " of " + std::to_string(total_) + " frames each way";
        if (rate > 0) {
            text += ", " + std::to_string(std::uint64_t(rate)) + " frames/s each way, " +
                    DurationText(double(total_ - done) / rate) + " left";
        }
        return text;
    }
    void Stats(const char* name, const Direction& d, Carried& last, double seconds) {
        Carried now{d.matched(), d.bytesMatched()};
        std::fprintf(out_, "stats: %s: %s; lost: %zu sends failed, %zu altered, %zu unknown\n", name,
                     RateText(now, last, seconds).c_str(), d.completedFailed(), d.mismatched(), d.unexpected());
        last = now;
    }

    std::FILE* out_;
    std::size_t total_;
    bool live_;
    bool quiet_;
    bool open_ = false;
    std::size_t quarter_ = 0;
    Interval stats_;
    Interval lineEvery_{10};  // a log shows the run going on between quarters too
    Carried last_[2];
};

// Everything that must hold for exit status 0.
class Checks {
public:
    explicit Checks(std::FILE* out) : out_(out) {}
    bool expect(bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(out_, "FAILED: %s\n", what.c_str());
            failures_++;
        }
        return ok;
    }
    // A failure already printed.
    void fail() { failures_++; }
    int failures() const { return failures_; }

private:
    std::FILE* out_;
    int failures_ = 0;
};

void Report(std::FILE* out, const char* name, const Direction& d) {
    std::fprintf(out, "%s: %zu sent, %zu completed ok, %zu arrived intact (%llu bytes), %zu altered, %zu unknown\n",
                 name, d.sent(), d.completedOk(), d.matched(), (unsigned long long)d.bytesMatched(), d.mismatched(),
                 d.unexpected());
}

void CheckDirection(Checks& checks, const char* name, const Direction& d) {
    checks.expect(d.completedOk() == d.sent() && d.completedFailed() == 0,
                  std::string(name) + ": not every send completed with success");
    checks.expect(d.matched() == d.sent() && d.outstanding() == 0,
                  std::string(name) + ": not every frame arrived intact" +
                      (d.firstProblem().empty() ? "" : " (first: " + d.firstProblem() + ")"));
    checks.expect(d.unexpected() == 0, std::string(name) + ": frames arrived that were never sent");
}

// n frames each way. On the threaded machine each adapter's sends run on a
// thread of their own, pinned to a processor of their own, at the same time,
// so the two data paths really meet across the cable while each adapter's
// interrupts and DPCs run on the processor its line is routed to.
void SendBoth(Rig& rig, Direction& ab, Direction& ba, std::size_t n, unsigned threads) {
    auto sendAll = [n](Direction& d) {
        for (std::size_t s = 0; s < n; s += kBatch) d.send(std::min(kBatch, n - s));
    };
    if (threads == 1) {
        sendAll(ab);
        sendAll(ba);
        return;
    }
    std::jthread first([&] {
        rig.machine().pinToProcessor(0);
        sendAll(ab);
    });
    std::jthread second([&] {
        rig.machine().pinToProcessor(1);
        sendAll(ba);
    });
}

// The traffic with the pause and the flap in the middle, until every frame
// is sent or a stop signal came; false when a step of the rig failed (the
// traffic itself is judged afterwards).
bool RunTraffic(Rig& rig, Direction& ab, Direction& ba, const DemoOptions& options, Progress& progress,
                const SignalWatch& signals) {
    const std::size_t total = options.frames;
    const std::size_t pauseAt = total / 3;
    const std::size_t flapAt = 2 * total / 3;
    bool paused = false;
    bool flapped = false;
    std::size_t done = 0;
    while (done < total && signals.stopSignal() == 0) {
        // Nothing is left on the wire when the pause or the flap comes: every
        // frame sent must arrive.
        if (!paused && done >= pauseAt) {
            paused = true;
            progress.end();
            if (!SettleBoth(rig.machine(), ab, ba) || !rig.pauseAndRestart(0) || !rig.pauseAndRestart(1))
                return false;
        }
        if (!flapped && done >= flapAt) {
            flapped = true;
            progress.end();
            if (!SettleBoth(rig.machine(), ab, ba) || !rig.flapLink()) return false;
        }
        std::size_t stretch = options.threads > 1 ? kBatch * kStretch : kBatch;
        // A stretch never runs past the pause or the flap.
        std::size_t nextStep = done < pauseAt ? pauseAt : done < flapAt ? flapAt : total;
        std::size_t n = std::min(stretch, nextStep - done);
        SendBoth(rig, ab, ba, n, options.threads);
        rig.machine().advance(50000);  // 50 us: the interrupts and their DPCs, the returns
        CollectBoth(ab, ba);
        done += n;
        progress.show(done, ab, ba);
    }
    progress.end();
    SettleBoth(rig.machine(), ab, ba);  // judged afterwards, frame by frame
    return true;
}

void Summary(std::FILE* out, const Direction& ab, const Direction& ba, double seconds, std::uint64_t machineNs) {
    Carried both{ab.matched() + ba.matched(), ab.bytesMatched() + ba.bytesMatched()};
    std::fprintf(out, "elapsed: %s real time (%s machine time), both ways together %s\n", DurationText(seconds).c_str(),
                 DurationText(double(machineNs) / 1e9).c_str(), RateText(both, {}, seconds).c_str());
}

}  // namespace

int RunDemo(const DemoOptions& options, std::FILE* out) {
    std::fprintf(out, "gbe8sim demo: %s and %s on one cable, %zu frames each way of %zu-%zu bytes, seed %llu, "
                      "%u processor%s\n",
                 options.first.name, options.second.name, options.frames, options.minSize, options.maxSize,
                 (unsigned long long)options.seed, options.threads,
                 options.threads == 1 ? " (deterministic, virtual time)" : "s, a host thread each (real time)");

    Checks checks(out);
    bool counted = false;
    SignalWatch signals({SIGINT, SIGTERM});
    {
        Rig rig(options.first, options.second, out, options.wire);
        if (options.threads > 1) rig.goThreaded(options.threads);
        std::shared_ptr<PcapCapture> capture;
        if (!options.pcapFile.empty()) {
            try {
                capture = CaptureCable(rig.cable(), options.pcapFile,
                                       CaptureClock(options.pcapClock, options.threads > 1,
                                                    [&rig] { return rig.machine().nowNs(); }));
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "gbe8sim: %s\n", e.what());
                return 2;
            }
        }

        Direction ab(rig.binding(0), rig.binding(1),
                     FrameMaker(rig.mac(0), rig.mac(1), options.minSize, options.maxSize, options.seed));
        Direction ba(rig.binding(1), rig.binding(0),
                     FrameMaker(rig.mac(1), rig.mac(0), options.minSize, options.maxSize, options.seed + 1));

        bool ready = checks.expect(rig.loadDriver(options.imageFile), "the driver did not load") &&
                     checks.expect(rig.bringUp(), "the adapters did not come up");
        Progress progress(out, options);
        std::uint64_t startNs = rig.machine().nowNs();
        if (ready &&
            checks.expect(RunTraffic(rig, ab, ba, options, progress, signals), "a step in the middle of the traffic failed")) {
            progress.end();
            if (int s = signals.stopSignal()) {
                std::fprintf(out, "traffic: stopped by %s after %zu of %zu frames each way\n",
                             s == SIGINT ? "SIGINT" : "SIGTERM", ab.sent(), options.frames);
            }
            Report(out, "0 -> 1", ab);
            Report(out, "1 -> 0", ba);
            Summary(out, ab, ba, progress.elapsed(), rig.machine().nowNs() - startNs);
            CheckDirection(checks, "0 -> 1", ab);
            CheckDirection(checks, "1 -> 0", ba);

            AdapterCounters driver[2] = {QueryCounters(rig.binding(0)), QueryCounters(rig.binding(1))};
            sim::ControllerStats engine[2] = {rig.controller(0).stats(), rig.controller(1).stats()};
            sim::TallyCounters tally[2] = {rig.controller(0).tallyCounters(), rig.controller(1).tallyCounters()};
            PrintCounters(out, driver, engine, tally);
            checks.expect(driver[0].xmitOk == ab.completedOk() && driver[1].xmitOk == ba.completedOk(),
                          "the adapters' transmit counts differ from the frames they sent");
            checks.expect(driver[1].rcvOk == ab.matched() && driver[0].rcvOk == ba.matched(),
                          "the adapters' receive counts differ from the frames they indicated");
            counted = true;
        }
        checks.expect(rig.shutDown(), "the driver did not unload cleanly");
        if (capture && !FinishCapture(*capture, options.pcapFile, out)) checks.fail();
        checks.expect(rig.verdict(), "the verifier found violations");
    }
    bool ok = counted && checks.failures() == 0;
    int stop = signals.stopSignal();
    std::fprintf(out, "result: %s\n", !ok ? "FAILED" : stop ? "everything held that was sent before the stop" : "everything held");
    if (!ok) return 1;
    return stop ? 128 + stop : 0;
}

}  // namespace gbe8sim
