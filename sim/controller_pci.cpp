// The function on the bus: configuration-space transfers and what the
// command word and the power state do to the rest of the controller.
#include "sim/controller.h"

namespace sim {

namespace {

// The first bytes of a configuration transfer, as the trace shows them.
std::uint32_t leadingBytes(const void* buf, std::uint32_t len) {
    std::uint32_t v = 0;
    const auto* p = static_cast<const std::uint8_t*>(buf);
    for (std::uint32_t i = 0; i < len && i < 4; ++i)
        v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint32_t Controller::configRead(std::uint32_t offset, void* buf, std::uint32_t len) {
    std::lock_guard lk(mu_);
    const std::uint32_t n = pci_.read(offset, buf, len);
    note(TraceKind::ConfigRead, offset, buf ? leadingBytes(buf, n) : 0, n);
    return n;
}

std::uint32_t Controller::configWrite(std::uint32_t offset, const void* buf, std::uint32_t len) {
    std::lock_guard lk(mu_);
    note(TraceKind::ConfigWrite, offset, buf ? leadingBytes(buf, len) : 0, len);
    const std::uint32_t n = pci_.write(offset, buf, len);
    configChanged();
    return n;
}

std::uint8_t Controller::powerState() const {
    std::lock_guard lk(mu_);
    return powerState_;
}

void Controller::configChanged() {
    // The command word and the power state act at once: in D3 the engines
    // stop where they are and the line stays low; back in D0 every register
    // is as it was, and the engines wait for the next poll or frame.
    const std::uint8_t state = pci_.powerState();
    if (state != powerState_) {
        powerState_ = state;
        note(TraceKind::PowerState, 0, state);
        if (!powered()) {
            stopTx();
            stopRx();
        }
    }
    busChanged();
    updateIrq();
}

}  // namespace sim
