/*
 * Builds a running adapter for each fuzz input, makes the frames sent through it, and ends the
 * process when something goes wrong. Bring-up runs in a fixed order from driver load to link,
 * teardown reverses it, and the verifier's list is examined after both as well as whenever a
 * target asks.
 */
#include "fuzz/rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "emu/verifier.h"

namespace gbe8::fuzz {

namespace {
constexpr sim::MacAddress kStation = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr sim::MacAddress kPartner = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

std::vector<std::uint8_t> Frame(const sim::MacAddress& to, const sim::MacAddress& from, std::size_t length,
                                std::uint8_t seed) {
    // Keeps room for the 14-byte Ethernet header written below and stops at 1514, a header plus
    // 1500 bytes of payload: a requested 0 gives 14, 1599 gives 1514.
    length = std::clamp<std::size_t>(length, 14, 1514);
    std::vector<std::uint8_t> f(length);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    // The sum wraps at 256: with seed 250 the first payload byte is 250 + 14 = 264, stored as 8.
    for (std::size_t i = 14; i < length; i++) f[i] = std::uint8_t(seed + i);
    return f;
}
}  // namespace

std::vector<std::uint8_t> Reader::take(std::size_t n) {
    // The inner min keeps the subtraction from wrapping. With 10 bytes of input, 8 of them read,
    // take(5) returns 2.
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
}

// Each member is built on the ones before it, so their declaration order in the class matters;
// destruction runs the other way.
Rig::Rig()
    : machine_(std::make_unique<emu::Machine>()),
      ndis_(std::make_unique<emu::Ndis>(*machine_)),
      rig_(std::make_unique<rig::Rig>(*machine_, *ndis_)) {
    Guarded([&] {
        if (ndis_->loadDriver(&DriverEntry) != NDIS_STATUS_SUCCESS) Fail("the driver did not load");
        sim::ControllerConfig config;
        config.deviceId = 0x8168;
        config.mac = kStation;
        rig_->Plug(config);
        if (rig_->Initialize(0) != NDIS_STATUS_SUCCESS) Fail("the adapter did not initialise");
        if (rig_->Restart(0) != NDIS_STATUS_SUCCESS) Fail("the adapter did not restart");
        rig_->SetPacketFilter(0);
        rig_->WaitForCableLink();
    });
    // Stops on violations from bring-up before any fuzzed step runs.
    Check();
}

Rig::~Rig() {
    Guarded([&] { rig_->TearDown(); });
    bool clean = true;
    // Must follow TearDown(), or what a live adapter still holds could count as left over. Each
    // finding is printed before the abort.
    for (const emu::Violation& v : machine_->verifier().checkTeardown()) {
        std::fprintf(stderr, "fuzz: %s\n", emu::formatViolation(v).c_str());
        clean = false;
    }
    if (!clean) std::abort();
}

Adapter* Rig::adapter() const {
    return static_cast<Adapter*>(rig_->binding(0).adapterContext());
}

std::vector<std::uint8_t> Rig::FrameToAdapter(std::size_t length, std::uint8_t seed) const {
    return Frame(kStation, kPartner, length, seed);
}

std::vector<std::uint8_t> Rig::FrameToPartner(std::size_t length, std::uint8_t seed) const {
    return Frame(kPartner, kStation, length, seed);
}

void Rig::Check() {
    std::vector<emu::Violation> violations = machine_->verifier().takeViolations();
    for (const emu::Violation& v : violations) std::fprintf(stderr, "fuzz: %s\n", emu::formatViolation(v).c_str());
    if (!violations.empty()) std::abort();
}

}  // namespace gbe8::fuzz
