#include "fuzz/rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    length = std::clamp<std::size_t>(length, 14, 1514);
    std::vector<std::uint8_t> f(length);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    for (std::size_t i = 14; i < length; i++) f[i] = std::uint8_t(seed + i);
    return f;
}
}  // namespace

std::vector<std::uint8_t> Reader::take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<std::uint8_t> bytes(data_ + at_, data_ + at_ + n);
    at_ += n;
    return bytes;
}

Rig::Rig() : machine_(std::make_unique<emu::Machine>()), ndis_(std::make_unique<emu::Ndis>(*machine_)) {
    Guarded([&] {
        if (ndis_->loadDriver(&DriverEntry) != NDIS_STATUS_SUCCESS) Fail("the driver did not load");
        sim::ControllerConfig config;
        config.deviceId = 0x8168;
        config.mac = kStation;
        controller_ = std::make_unique<sim::Controller>(config);
        partner_ = std::make_unique<sim::LinkPartner>();
        cable_ = std::make_unique<sim::Cable>(controller_->port(), partner_->port());
        binding_ = &ndis_->bind(*controller_);
        if (binding_->initialize() != NDIS_STATUS_SUCCESS) Fail("the adapter did not initialise");
        if (binding_->restart() != NDIS_STATUS_SUCCESS) Fail("the adapter did not restart");
        const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
        std::vector<std::uint8_t> bytes(sizeof(filter));
        std::memcpy(bytes.data(), &filter, sizeof(filter));
        binding_->set(OID_GEN_CURRENT_PACKET_FILTER, bytes);
        for (int i = 0; i < 100 && !partner_->link(); i++) machine_->advanceMs(10);
        machine_->advanceMs(10);
    });
    Check();
}

Rig::~Rig() {
    Guarded([&] {
        emu::AdapterPhase phase = binding_->phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused ||
            phase == emu::AdapterPhase::Pausing) {
            binding_->halt();
        }
        ndis_->unloadDriver();
        ndis_->unbind(*binding_);
        cable_.reset();
    });
    bool clean = true;
    for (const emu::Violation& v : machine_->verifier().checkTeardown()) {
        std::fprintf(stderr, "fuzz: %s\n", emu::formatViolation(v).c_str());
        clean = false;
    }
    if (!clean) std::abort();
}

Adapter* Rig::adapter() const {
    return static_cast<Adapter*>(binding_->adapterContext());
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
