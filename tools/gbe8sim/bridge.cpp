#include "tools/gbe8sim/bridge.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "tools/gbe8sim/pcap_capture.h"
#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/statistics.h"
#include "tools/gbe8sim/tap_device.h"

namespace gbe8sim {
namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> flapRequested{false};

extern "C" void OnStop(int) { stopRequested = true; }
extern "C" void OnFlap(int) { flapRequested = true; }

// No SA_RESTART: a signal ends the poll at once.
void Catch(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

constexpr std::size_t kMaxBurst = 64;  // frames taken from a TAP per send call
constexpr auto kFlapDown = std::chrono::seconds(1);

struct Counts {
    std::uint64_t fromHost[2] = {0, 0};
    std::uint64_t toHost[2] = {0, 0};
    std::uint64_t refused[2] = {0, 0};  // not an Ethernet frame this adapter can send
    std::uint64_t sendFailed[2] = {0, 0};
    std::uint64_t hostDropped[2] = {0, 0};
};

class Bridge {
public:
    Bridge(Rig& rig, TapDevice& first, TapDevice& second, std::FILE* out)
        : rig_(rig), taps_{&first, &second}, out_(out) {}

    // The machine is threaded and in real time: its processors take the
    // interrupts and DPCs, its timer thread the link, the hang check and the
    // late returns; this thread only carries frames between Linux and the
    // stack sides.
    void run() {
        std::chrono::steady_clock::time_point downSince{};
        bool down = false;
        while (!stopRequested) {
            pollfd fds[2] = {{taps_[0]->fd(), POLLIN, 0}, {taps_[1]->fd(), POLLIN, 0}};
            ::poll(fds, 2, 1);
            for (int i = 0; i < 2; i++) forwardFromHost(i);
            auto now = std::chrono::steady_clock::now();
            for (int i = 0; i < 2; i++) forwardToHost(i);
            if (flapRequested.exchange(false) && !down) {
                std::fprintf(out_, "bridge: link flap: cable unplugged\n");
                rig_.cable().unplug();
                downSince = now;
                down = true;
            }
            if (down && now - downSince >= kFlapDown) {
                std::fprintf(out_, "bridge: link flap: cable plugged in again\n");
                rig_.cable().plug();
                down = false;
            }
            std::fflush(out_);
        }
        if (down) rig_.cable().plug();
    }

    const Counts& counts() const { return counts_; }

private:
    void forwardFromHost(int i) {
        std::vector<emu::NblLayout> lists;
        while (lists.size() < kMaxBurst) {
            auto frame = taps_[i]->read();
            if (!frame) break;
            counts_.fromHost[i]++;
            if (frame->size() < 14 || frame->size() > kMaxFrame) {
                counts_.refused[i]++;
                continue;
            }
            emu::NblLayout list;
            list.frames.emplace_back();
            list.frames.back().bytes = std::move(*frame);
            lists.push_back(std::move(list));
        }
        if (!lists.empty()) rig_.binding(i).send(std::move(lists));
    }

    void forwardToHost(int i) {
        emu::Binding::DataRecords records = rig_.binding(i).takeDataRecords();
        for (const emu::SendCompletion& c : records.completions) {
            if (c.status != NDIS_STATUS_SUCCESS) counts_.sendFailed[i]++;
        }
        for (const emu::ReceivedList& r : records.receives) {
            for (const auto& frame : r.frames) {
                if (taps_[i]->write(frame)) {
                    counts_.toHost[i]++;
                } else {
                    counts_.hostDropped[i]++;
                }
            }
        }
    }

    Rig& rig_;
    TapDevice* taps_[2];
    std::FILE* out_;
    Counts counts_;
};

void PrintCounts(std::FILE* out, const Counts& c, const std::string (&names)[2]) {
    for (int i = 0; i < 2; i++) {
        std::fprintf(out,
                     "bridge: %s: %llu frames from the host (%llu refused, %llu sends failed), %llu to the host "
                     "(%llu it did not take)\n",
                     names[i].c_str(), (unsigned long long)c.fromHost[i], (unsigned long long)c.refused[i],
                     (unsigned long long)c.sendFailed[i], (unsigned long long)c.toHost[i],
                     (unsigned long long)c.hostDropped[i]);
    }
}

}  // namespace

int RunBridge(const BridgeOptions& options, std::FILE* out) {
    Rig rig(options.first, options.second, out);
    std::unique_ptr<TapDevice> taps[2];
    try {
        for (int i = 0; i < 2; i++) taps[i] = std::make_unique<TapDevice>(options.taps[i], rig.mac(i));
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "gbe8sim: %s\n", e.what());
        return 2;
    }
    std::shared_ptr<PcapCapture> capture;
    if (!options.pcapFile.empty()) {
        try {
            capture = CaptureCable(rig.cable(), options.pcapFile, [&rig] { return rig.machine().nowNs(); });
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "gbe8sim: %s\n", e.what());
            return 2;
        }
    }
    Catch(SIGINT, OnStop);
    Catch(SIGTERM, OnStop);
    Catch(SIGUSR1, OnFlap);

    rig.goThreaded(options.threads);
    bool ok = rig.loadDriver(options.imageFile) && rig.bringUp();
    std::string names[2] = {options.taps[0], options.taps[1]};
    if (ok) {
        std::fprintf(out, "bridge: running between %s (adapter 0, %s) and %s (adapter 1, %s); Ctrl-C stops, "
                          "kill -USR1 %d flaps the link\n",
                     names[0].c_str(), MacText(rig.mac(0)).c_str(), names[1].c_str(), MacText(rig.mac(1)).c_str(),
                     int(getpid()));
        std::fflush(out);
        Bridge bridge(rig, *taps[0], *taps[1], out);
        bridge.run();
        std::fprintf(out, "bridge: stopping\n");
        PrintCounts(out, bridge.counts(), names);
        AdapterCounters driver[2] = {QueryCounters(rig.binding(0)), QueryCounters(rig.binding(1))};
        sim::ControllerStats engine[2] = {rig.controller(0).stats(), rig.controller(1).stats()};
        sim::TallyCounters tally[2] = {rig.controller(0).tallyCounters(), rig.controller(1).tallyCounters()};
        PrintCounters(out, driver, engine, tally);
    }
    ok = rig.shutDown() && ok;
    if (capture) {
        capture->close();
        std::fprintf(out, "capture: %llu frames written to %s\n", (unsigned long long)capture->frames(),
                     options.pcapFile.c_str());
    }
    ok = rig.verdict() && ok;
    std::fprintf(out, "result: %s\n", ok ? "everything held" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace gbe8sim
