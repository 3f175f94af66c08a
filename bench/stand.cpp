#include "bench/stand.h"

#include <chrono>
#include <cstring>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "driver/driver.h"

namespace gbe8::bench {

namespace {
constexpr std::uint8_t kStation[2][6] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x01}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
constexpr std::uint8_t kPartner[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

Bytes Frame(const std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
    if (length < 14) throw std::invalid_argument("a frame holds at least its Ethernet header");
    Bytes f(length, 0x5A);
    std::memcpy(f.data(), to, 6);
    std::memcpy(f.data() + 6, from, 6);
    f[12] = 0x08;  // IPv4: nothing on the path treats it as special
    f[13] = 0x00;
    return f;
}

sim::ControllerConfig Config(int i, const sim::Timings& timings, unsigned maxSpeedMbps) {
    sim::ControllerConfig config;
    config.deviceId = 0x8168;
    std::memcpy(config.mac.data(), kStation[i], 6);
    config.timings = timings;
    config.phyAbilities = sim::Abilities::upTo(maxSpeedMbps);
    return config;
}

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}
}  // namespace

Stand::Stand(bool twoAdapters, sim::Timings timings, unsigned maxSpeedMbps) {
    Check(ndis_.loadDriver(&DriverEntry) == NDIS_STATUS_SUCCESS, "the driver did not load");
    if (twoAdapters) {
        rig_.Plug(Config(0, timings, maxSpeedMbps), Config(1, timings, maxSpeedMbps));
    } else {
        rig_.Plug(Config(0, timings, maxSpeedMbps));
        partner_ = rig_.partner();
        partner_->setCountOnly(true);  // the far end counts what arrives, at no cost per frame
    }
    for (int i = 0; i < rig_.adapters(); i++) BringUp(i);
    Check(rig_.WaitForCableLink(), "the link never came up");
    // What the stack side recorded of the bring-up goes: long runs stay flat in memory.
    for (int i = 0; i < rig_.adapters(); i++) binding(i).takeDataRecords();
}

struct Stand::Sender {
    std::binary_semaphore go{0};
    std::binary_semaphore done{0};
    bool stop = false;  // read after go
    std::jthread thread;
};

void Stand::StopSenders() {
    for (auto& s : senders_) {
        if (!s) continue;
        s->stop = true;
        s->go.release();
        s->thread.join();
        s.reset();
    }
}

Stand::~Stand() {
    StopSenders();
    machine_.stopThreaded();
    rig_.TearDown();
}

void Stand::BringUp(int i) {
    // No hang check: a benchmark wants nothing but the data path on the clock.
    binding(i).setHangCheck(false);
    Check(rig_.Initialize(i) == NDIS_STATUS_SUCCESS, "MiniportInitializeEx failed");
    Check(rig_.Restart(i) == NDIS_STATUS_SUCCESS, "MiniportRestart failed");
    Check(rig_.SetPacketFilter(i).status == NDIS_STATUS_SUCCESS, "no packet filter");
}

Bytes Stand::FrameTo(std::size_t length, int to) const {
    const std::uint8_t* from = partner_ ? kPartner : kStation[1 - to];
    return Frame(kStation[to], from, length);
}

std::vector<emu::NblLayout> Stand::Lists(std::size_t count, std::size_t length, int from) const {
    const std::uint8_t* to = partner_ ? kPartner : kStation[1 - from];
    Bytes frame = Frame(to, kStation[from], length);
    std::vector<emu::NblLayout> lists(count);
    for (emu::NblLayout& list : lists) {
        emu::FrameLayout piece;
        piece.bytes = frame;
        list.frames.push_back(std::move(piece));
    }
    return lists;
}

std::size_t Stand::Send(std::span<const emu::NblLayout> lists, int from) {
    emu::Binding& b = binding(from);
    b.send(lists, chain_[from]);
    b.takeDataRecords(records_[from]);
    return records_[from].completions.size();
}

std::size_t Stand::Receive(const std::vector<Bytes>& frames) {
    partner_->inject(std::span<const Bytes>(frames));
    machine_.runPending();
    return TakeArrived(0);
}

std::size_t Stand::TakeArrived(int at) {
    if (partner_ && at == 1) return partner_->takeCount();
    std::size_t n = 0;
    binding(at).takeDataRecords(records_[at]);
    for (const auto& r : records_[at].receives) n += r.frames.size();
    return n;
}

std::size_t Stand::CrossBoth(std::size_t burst, std::size_t length) {
    // The same frames each time, described once: what a run measures is the
    // machine's, not the building of descriptions.
    if (crossingShape_ != std::pair(burst, length)) {
        crossing_[0] = Lists(burst, length, 0);
        crossing_[1] = Lists(burst, length, 1);
        crossingShape_ = {burst, length};
    }
    for (int i = 0; i < 2; ++i) {
        if (senders_[i]) continue;
        senders_[i] = std::make_unique<Sender>();
        senders_[i]->thread = std::jthread([this, i, &s = *senders_[i]] {
            machine_.pinToProcessor(unsigned(i));
            for (;;) {
                s.go.acquire();
                if (s.stop) return;
                binding(i).send(std::span<const emu::NblLayout>(crossing_[i]), chain_[i]);
                s.done.release();
            }
        });
    }
    for (auto& s : senders_) s->go.release();
    for (auto& s : senders_) s->done.acquire();
    std::size_t arrived = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (arrived < 2 * burst && std::chrono::steady_clock::now() < giveUp) {
        arrived += TakeArrived(0) + TakeArrived(1);
        if (arrived < 2 * burst) std::this_thread::yield();
    }
    return arrived;
}

std::uint64_t Stand::Carry(std::size_t burst, std::size_t length) {
    const std::uint64_t start = machine_.nowNs();
    binding(0).send(Lists(burst, length, 0));
    std::size_t arrived = 0;
    std::size_t completed = 0;
    const bool realTime = machine_.clock().realTime();
    // In real time the look is a busy poll: a sleep of a few microseconds
    // takes the host a hundred or more, which the figure would count as
    // idle wire. Either way a second of machine time is the limit.
    constexpr std::uint64_t kLimitNs = 1'000'000'000;
    while ((arrived < burst || completed < burst) && machine_.nowNs() - start < kLimitNs) {
        if (realTime)
            std::this_thread::yield();
        else
            machine_.advance(1'000);
        arrived += TakeArrived(1);
        binding(0).takeDataRecords(records_[0]);
        completed += records_[0].completions.size();
    }
    return arrived == burst && completed == burst ? machine_.nowNs() - start : 0;
}

}  // namespace gbe8::bench
