#include "tools/gbe8sim/bridge.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/gbe8sim/pcap_capture.h"
#include "tools/gbe8sim/rates.h"
#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/signals.h"
#include "tools/gbe8sim/statistics.h"
#include "tools/gbe8sim/tap_device.h"

namespace gbe8sim {
namespace {

constexpr std::size_t kMaxBurst = 64;  // frames taken from a TAP per send call
// Frames a side leaves with its adapter at most (sent, not yet completed):
// a few milliseconds of a gigabit wire, enough to keep it busy while a
// thread runs late. What the host sends beyond waits in the TAP's queue,
// where Linux holds or drops it as with any link that is full, instead of
// in the miniport's queue behind the wire.
constexpr std::size_t kMostInFlight = 256;
constexpr auto kFlapDown = std::chrono::seconds(1);
// What a reader carries after its send of a few frames: the device steps
// due within a full frame's time on a gigabit wire, for as long as a small
// frame's whole way takes with the caches gone cold (an idle ping).
constexpr std::uint64_t kCarrySoonNs = 20'000;
constexpr std::uint64_t kCarryBudgetNs = 200'000;
// Bursts a reader carries before it looks at the stop again.
constexpr int kCarryRounds = 64;
// The most frames read at once that a reader carries all the way (a reply,
// a few acknowledgements); more are a stream, which only its own side's
// reader sends, and the threads carry side by side.
constexpr std::size_t kCarryFrames = 4;

// The processor a side's reader sends on. The adapters' interrupts go to
// processors 0 and 1 (their slots' numbers); a send that took one of those
// would wait for, then take on, that adapter's completions and receives, and
// the TAP behind it would go unread meanwhile while the transmit ring ran
// dry. With enough processors each side sends on one of its own.
unsigned ReaderProcessor(int side, unsigned processors) {
    constexpr unsigned kInterruptProcessors = 2;
    return processors >= kInterruptProcessors + 2 ? kInterruptProcessors + unsigned(side) : unsigned(side) % processors;
}

// The statuses a failed send is counted under; the last one takes the rest.
constexpr NDIS_STATUS kSendFailures[] = {NDIS_STATUS_NO_CABLE, NDIS_STATUS_PAUSED, NDIS_STATUS_RESET_IN_PROGRESS,
                                         NDIS_STATUS_RESOURCES, NDIS_STATUS_FAILURE};
constexpr std::size_t kFailureKinds = std::size(kSendFailures);

std::size_t FailureKind(NDIS_STATUS status) {
    for (std::size_t k = 0; k + 1 < kFailureKinds; k++) {
        if (kSendFailures[k] == status) return k;
    }
    return kFailureKinds - 1;
}

// What one side's threads counted; read by the main thread while they run.
struct SideCounts {
    std::atomic<std::uint64_t> fromHost{0};
    std::atomic<std::uint64_t> refused{0};  // not an Ethernet frame this adapter can send
    std::array<std::atomic<std::uint64_t>, kFailureKinds> sendFailed{};
    std::atomic<std::uint64_t> toHost{0};
    std::atomic<std::uint64_t> bytesToHost{0};
    std::atomic<std::uint64_t> hostDropped{0};  // the TAP did not take it
    std::atomic<std::uint64_t> mostWithAdapter{0};  // sent frames the adapter held at once, at most

    std::uint64_t failedSends() const {
        std::uint64_t n = 0;
        for (const auto& f : sendFailed) n += f;
        return n;
    }
    std::string failedText() const {
        std::string text = std::to_string(failedSends()) + " sends failed";
        std::string reasons;
        for (std::size_t k = 0; k < kFailureKinds; k++) {
            if (sendFailed[k] == 0) continue;
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(sendFailed[k]) + " " +
                       (k + 1 < kFailureKinds ? StatusText(kSendFailures[k]) : "other failure");
        }
        return reasons.empty() ? text : text + ": " + reasons;
    }
};

// A descriptor that poll() sees readable once signalled, until drained.
class Event {
public:
    Event() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("cannot make an eventfd");
    }
    ~Event() { ::close(fd_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    int fd() const { return fd_; }
    void signal() {
        std::uint64_t one = 1;
        if (::write(fd_, &one, sizeof(one)) < 0) {
            // The counter is already far from zero: a wake is waiting.
        }
    }
    void drain() {
        std::uint64_t value;
        if (::read(fd_, &value, sizeof(value)) < 0) {
            // Nothing was waiting.
        }
    }

private:
    int fd_;
};

// True while this thread carries frames: it hands what the adapters record
// to the TAPs itself before it sleeps, so nobody needs waking for it.
thread_local bool tCarrying = false;

// One TAP device and the adapter behind it. Its reader wakes when the host
// sends into the TAP. A few frames (a reply, acknowledgements) it carries as
// far as they go on its own thread: the send, their way over the wire into
// the far adapter (emu::CarriedWork), the far TAP's write, and whatever that
// write brought back (the reply the far host's stack sent at once), either
// way, until nothing is left; each hand-off to a sleeping thread would be a
// wake-up, which costs more than all the work of a small frame. A stream it
// only sends, and the timer thread, the processors and the writers take it
// on side by side with it. Its writer takes what other threads recorded,
// woken when the stack side records something. A lock on each direction
// keeps frames in order whichever thread carries them. The TAP's carrier
// follows the adapter's link.
class Side {
public:
    Side(Rig& rig, int index, TapDevice& tap, const Event& stop)
        : rig_(rig), index_(index), binding_(rig.binding(index)), tap_(tap), stop_(stop), lists_(kMaxBurst) {
        for (emu::NblLayout& list : lists_) list.frames.resize(1);
        binding_.setRecordNotify([this](emu::Binding::RecordKind kind) {
            if (kind == emu::Binding::RecordKind::Status) linkChanged_ = true;
            if (kind == emu::Binding::RecordKind::Receive) received_ = true;
            if (kind == emu::Binding::RecordKind::Completion && waitingForRoom_.exchange(false)) room_.signal();
            if (!tCarrying && !wakePending_.exchange(true)) wake_.signal();
        });
        followLink();
    }
    ~Side() { join(); }
    void start(Side& other, unsigned processors) {
        reader_ = std::jthread([this, &other, processors] {
            nameThread("reader");
            rig_.machine().pinToProcessor(ReaderProcessor(index_, processors));
            readFromHost(other);
        });
        writer_ = std::jthread([this] {
            nameThread("writer");
            writeToHost();
        });
    }
    // Waits for both threads to see the stop; the counts stay.
    void join() {
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
        binding_.setRecordNotify(nullptr);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    const SideCounts& counts() const { return counts_; }

private:
    // The thread's name in top and perf: its TAP and its job.
    void nameThread(const char* job) const {
        char name[16];  // what Linux keeps of a thread's name
        std::snprintf(name, sizeof(name), "%.8s %s", tap_.name().c_str(), job);
        ::pthread_setname_np(::pthread_self(), name);
    }
    // While the adapter has no room it waits for a completion, not for the TAP.
    void readFromHost(Side& other) {
        while (true) {
            const bool full = waitingForRoom_;
            pollfd fds[2] = {{full ? room_.fd() : tap_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents) return;
            if (full) {
                room_.drain();
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return;  // the TAP went away under the bridge: nothing more comes from it
            }
            carry(other);
        }
    }

    void carry(Side& other) {
        for (int round = 0; round < kCarryRounds; round++) {
            std::unique_lock mine(sendMutex_);
            const std::size_t n = readFromTap(kMaxBurst);
            // A few frames are carried all the way here; a stream (many frames
            // at once, or a few behind what the adapter still holds) keeps the
            // other threads busy side by side with this one instead, and this
            // thread goes back to its TAP at once.
            const bool stream = n > kCarryFrames || heldBeforeRead_ > kCarryFrames;
            // The other side's frames are taken only to make up a few carried
            // all the way (a reply to what was just carried, so never before
            // the first round has carried anything), and its lock only for
            // them: its stream is its own reader's, and a short frame there
            // (an acknowledgement) must not wait behind a full burst that
            // this thread sends.
            std::unique_lock<std::mutex> theirs;
            std::size_t m = 0;
            if (round > 0 && !stream && n < kCarryFrames) {
                theirs = std::unique_lock(other.sendMutex_, std::try_to_lock);
                if (theirs) m = other.readFromTap(kCarryFrames - n);
                if (m == 0 && theirs) theirs.unlock();
            }
            if (n + m == 0) break;
            if (stream) {
                send(n);
                continue;
            }
            tCarrying = true;
            received_ = false;
            other.received_ = false;
            {
                emu::CarriedWork work(rig_.machine());
                send(n);
                other.send(m);
                mine.unlock();
                if (theirs) theirs.unlock();
                // A frame for a host goes to it at once; the completions and
                // the engines' last steps are left to the other threads.
                work.carry(kCarrySoonNs, kCarryBudgetNs, [&] { return received_ || other.received_; });
            }
            // The side a frame arrived at first: its host waits for it, and
            // the other side's records are most likely only completions.
            const bool mineFirst = received_;
            (mineFirst ? *this : other).deliverToHost();
            (mineFirst ? other : *this).deliverToHost();
            tCarrying = false;
        }
    }

    // Frames go to the send path in bursts whose descriptions, frame room
    // and chain stay from burst to burst: nothing is allocated per frame.
    // Both with sendMutex_ held.
    std::size_t readFromTap(std::size_t most) {
        const std::size_t room = std::min(most, roomForSends());
        std::size_t n = 0;
        while (n < room && tap_.read(lists_[n].frames[0].bytes)) {
            counts_.fromHost++;
            const std::size_t size = lists_[n].frames[0].bytes.size();
            if (size < 14 || size > kMaxFrame) {
                counts_.refused++;
                continue;
            }
            n++;
        }
        return n;
    }
    // How many frames the next burst may have; none while kMostInFlight are
    // out, and then the next completion wakes the reader.
    std::size_t roomForSends() {
        // Marked before the count is read: a completion after the count sees the mark.
        waitingForRoom_ = true;
        const std::size_t out = binding_.sendsOutstanding();
        heldBeforeRead_ = out;
        if (out >= kMostInFlight) return 0;
        waitingForRoom_ = false;
        return std::min(kMaxBurst, kMostInFlight - out);
    }
    void send(std::size_t n) {
        if (n == 0) return;
        binding_.send(std::span<const emu::NblLayout>(lists_.data(), n), chain_);
        const std::uint64_t held = binding_.sendsOutstanding();
        if (held > counts_.mostWithAdapter) counts_.mostWithAdapter = held;
    }

    void writeToHost() {
        while (true) {
            pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            wake_.drain();
            wakePending_ = false;
            deliverToHost();
            if (fds[1].revents) return;
        }
    }

    void deliverToHost() {
        std::lock_guard lk(deliverMutex_);
        binding_.takeDataRecords(records_);
        for (const emu::SendCompletion& c : records_.completions) {
            if (c.status != NDIS_STATUS_SUCCESS) counts_.sendFailed[FailureKind(c.status)]++;
        }
        for (const emu::ReceivedList& r : records_.receives) {
            for (const auto& frame : r.frames) {
                if (tap_.write(frame)) {
                    counts_.toHost++;
                    counts_.bytesToHost += frame.size();
                } else {
                    counts_.hostDropped++;
                }
            }
        }
        if (linkChanged_.exchange(false)) followLink();
    }

    void followLink() {
        auto states = binding_.linkStates();
        bool up = !states.empty() && states.back().MediaConnectState == MediaConnectStateConnected;
        tap_.setCarrier(up);
    }

    Rig& rig_;
    const int index_;
    emu::Binding& binding_;
    TapDevice& tap_;
    const Event& stop_;
    Event wake_;
    std::atomic<bool> wakePending_{false};
    Event room_;  // a completion came while the reader waited for room
    std::atomic<bool> waitingForRoom_{false};
    std::atomic<bool> linkChanged_{false};
    std::atomic<bool> received_{false};  // a receive was recorded since the carrying began
    SideCounts counts_;
    std::mutex sendMutex_;  // the TAP's reads and the adapter's sends, in order
    std::size_t heldBeforeRead_ = 0;  // what the adapter held as the last burst was read; under sendMutex_
    std::vector<emu::NblLayout> lists_;
    std::vector<PNET_BUFFER_LIST> chain_;
    std::mutex deliverMutex_;  // the records' takes and the TAP's writes, in order
    emu::Binding::DataRecords records_;
    std::jthread reader_;
    std::jthread writer_;
};

void PrintCounts(std::FILE* out, const Side* const (&sides)[2], const std::string (&names)[2]) {
    for (int i = 0; i < 2; i++) {
        const SideCounts& c = sides[i]->counts();
        std::fprintf(out,
                     "bridge: %s: %llu frames from the host (%llu refused, %s), %llu to the host (%llu it did not "
                     "take), at most %llu with the adapter at once\n",
                     names[i].c_str(), (unsigned long long)c.fromHost.load(), (unsigned long long)c.refused.load(),
                     c.failedText().c_str(), (unsigned long long)c.toHost.load(),
                     (unsigned long long)c.hostDropped.load(), (unsigned long long)c.mostWithAdapter.load());
    }
}

void PrintTable(std::FILE* out, Rig& rig, const Side* const (&sides)[2], const std::string (&names)[2]) {
    PrintCounts(out, sides, names);
    AdapterCounters driver[2] = {QueryCounters(rig.binding(0)), QueryCounters(rig.binding(1))};
    sim::ControllerStats engine[2] = {rig.controller(0).stats(), rig.controller(1).stats()};
    sim::TallyCounters tally[2] = {rig.controller(0).tallyCounters(), rig.controller(1).tallyCounters()};
    PrintCounters(out, driver, engine, tally);
}

// One line per direction: what arrived at the far TAP over the interval,
// and everything lost on the way so far, by where and why.
void PrintRates(std::FILE* out, const char* label, Rig& rig, const Side* const (&sides)[2],
                const std::string (&names)[2], Carried (&last)[2], double seconds) {
    for (int i = 0; i < 2; i++) {
        const SideCounts& from = sides[i]->counts();
        const SideCounts& to = sides[1 - i]->counts();
        Carried now{to.toHost, to.bytesToHost};
        std::fprintf(out, "%s: %s -> %s: %s; lost so far: %llu refused, %s, receive %s, %llu not taken by %s\n",
                     label, names[i].c_str(), names[1 - i].c_str(), RateText(now, last[i], seconds).c_str(),
                     (unsigned long long)from.refused.load(), from.failedText().c_str(),
                     ReceiveDropsText(rig.controller(1 - i).stats()).c_str(), (unsigned long long)to.hostDropped.load(),
                     names[1 - i].c_str());
        last[i] = now;
    }
}

// The main thread's part while the sides carry frames: the signals, the
// flap's second and the periodic lines.
void Supervise(Rig& rig, SignalWatch& signals, const BridgeOptions& options, const Side* const (&sides)[2],
               const std::string (&names)[2], std::FILE* out) {
    Interval stats(options.statsSeconds);
    Carried last[2];
    std::chrono::steady_clock::time_point downSince{};
    bool down = false;
    while (signals.stopSignal() == 0) {
        auto wait = stats.untilDue();
        if (down) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            kFlapDown - (std::chrono::steady_clock::now() - downSince)));
        pollfd fd{signals.fd(), POLLIN, 0};
        ::poll(&fd, 1, int(std::max<std::int64_t>(wait.count(), 0)) + 1);
        auto now = std::chrono::steady_clock::now();
        if (unsigned flaps = signals.take(SIGUSR1)) {
            if (down) {
                std::fprintf(out, "bridge: link flap asked for while the cable is out: ignored\n");
            } else {
                std::fprintf(out, "bridge: link flap: cable unplugged\n");
                rig.cable().unplug();
                downSince = now;
                down = true;
                if (flaps > 1) std::fprintf(out, "bridge: %u more flaps asked for at once: ignored\n", flaps - 1);
            }
        }
        if (down && now - downSince >= kFlapDown) {
            std::fprintf(out, "bridge: link flap: cable plugged in again\n");
            rig.cable().plug();
            down = false;
        }
        if (signals.take(SIGUSR2)) PrintTable(out, rig, sides, names);
        double length = 0;
        if (stats.due(length)) PrintRates(out, "stats", rig, sides, names, last, length);
        std::fflush(out);
    }
    if (down) rig.cable().plug();
}

}  // namespace

int RunBridge(const BridgeOptions& options, std::FILE* out) {
    Rig rig(options.first, options.second, out, options.wire);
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
            capture = CaptureCable(rig.cable(), options.pcapFile,
                                   CaptureClock(options.pcapClock, true, [&rig] { return rig.machine().nowNs(); }));
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "gbe8sim: %s\n", e.what());
            return 2;
        }
    }
    SignalWatch signals({SIGINT, SIGTERM, SIGUSR1, SIGUSR2});

    rig.goThreaded(options.threads);
    bool ok = rig.loadDriver(options.imageFile) && rig.bringUp();
    std::string names[2] = {options.taps[0], options.taps[1]};
    if (ok) {
        std::fprintf(out, "bridge: running between %s (adapter 0, %s) and %s (adapter 1, %s); Ctrl-C stops, "
                          "kill -USR1 %d flaps the link, kill -USR2 %d prints the counters\n",
                     names[0].c_str(), MacText(rig.mac(0)).c_str(), names[1].c_str(), MacText(rig.mac(1)).c_str(),
                     int(getpid()), int(getpid()));
        std::fflush(out);
        Interval elapsed(0);
        Event stop;
        std::array<std::unique_ptr<Side>, 2> sides;
        for (int i = 0; i < 2; i++) sides[i] = std::make_unique<Side>(rig, i, *taps[i], stop);
        for (int i = 0; i < 2; i++) sides[i]->start(*sides[1 - i], options.threads);
        const Side* const view[2] = {sides[0].get(), sides[1].get()};
        Supervise(rig, signals, options, view, names, out);
        std::fprintf(out, "bridge: stopping after %s\n", DurationText(elapsed.elapsed()).c_str());
        stop.signal();
        for (auto& side : sides) side->join();
        Carried none[2];
        PrintRates(out, "bridge: on average", rig, view, names, none, elapsed.elapsed());
        PrintTable(out, rig, view, names);
    }
    ok = rig.shutDown() && ok;
    if (capture) ok = FinishCapture(*capture, options.pcapFile, out) && ok;
    ok = rig.verdict() && ok;
    std::fprintf(out, "result: %s\n", ok ? "everything held" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace gbe8sim
