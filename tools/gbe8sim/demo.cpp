#include "tools/gbe8sim/demo.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/gbe8sim/pcap_capture.h"
#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/statistics.h"
#include "tools/gbe8sim/traffic.h"

namespace gbe8sim {
namespace {

constexpr std::size_t kBatch = 32;    // lists per send call, each way
constexpr std::size_t kStretch = 8;   // send calls each sender makes between two checks, with threads

class Progress {
public:
    Progress(std::FILE* out, std::size_t total, bool quiet)
        : out_(out), total_(total), live_(!quiet && isatty(fileno(out))), quiet_(quiet) {}
    void show(std::size_t done) {
        if (quiet_ || total_ < 1000) return;
        if (live_) {
            std::fprintf(out_, "\rtraffic: %zu of %zu frames each way", done, total_);
            std::fflush(out_);
        } else if (done * 4 / total_ > quarter_) {
            quarter_ = done * 4 / total_;
            std::fprintf(out_, "traffic: %zu of %zu frames each way\n", done, total_);
        }
    }
    void end() {
        if (live_ && !quiet_ && total_ >= 1000) std::fprintf(out_, "\n");
    }

private:
    std::FILE* out_;
    std::size_t total_;
    bool live_;
    bool quiet_;
    std::size_t quarter_ = 0;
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

// The traffic with the pause and the flap in the middle; false when a step
// of the rig failed (the traffic itself is judged afterwards).
bool RunTraffic(Rig& rig, Direction& ab, Direction& ba, const DemoOptions& options, std::FILE* out) {
    const std::size_t total = options.frames;
    const std::size_t pauseAt = total / 3;
    const std::size_t flapAt = 2 * total / 3;
    bool paused = false;
    bool flapped = false;
    Progress progress(out, total, options.quiet);
    std::size_t done = 0;
    while (done < total) {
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
        progress.show(done);
    }
    progress.end();
    SettleBoth(rig.machine(), ab, ba);  // judged afterwards, frame by frame
    return true;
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
    std::uint64_t captured = 0;
    {
        Rig rig(options.first, options.second, out);
        if (options.threads > 1) rig.goThreaded(options.threads);
        std::shared_ptr<PcapCapture> capture;
        if (!options.pcapFile.empty()) {
            try {
                capture = CaptureCable(rig.cable(), options.pcapFile, [&rig] { return rig.machine().nowNs(); });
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
        if (ready && checks.expect(RunTraffic(rig, ab, ba, options, out), "a step in the middle of the traffic failed")) {
            Report(out, "0 -> 1", ab);
            Report(out, "1 -> 0", ba);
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
        if (capture) {
            captured = capture->frames();
            capture->close();
            std::fprintf(out, "capture: %llu frames written to %s\n", (unsigned long long)captured,
                         options.pcapFile.c_str());
        }
        checks.expect(rig.verdict(), "the verifier found violations");
    }
    bool ok = counted && checks.failures() == 0;
    std::fprintf(out, "result: %s\n", ok ? "everything held" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace gbe8sim
