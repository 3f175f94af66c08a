// A Linux TAP device: Ethernet frames in and out of the host's network
// stack through /dev/net/tun.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace gbe8sim {

class TapDevice {
public:
    // Attaches to the TAP device `name` (creating it if it does not exist)
    // and gives it `mac`, so that the host's interface answers to the
    // station address of the adapter behind it. Throws std::runtime_error
    // with the reason (no /dev/net/tun, not permitted, a name in use by
    // something else).
    TapDevice(const std::string& name, const sim::MacAddress& mac);
    ~TapDevice();
    TapDevice(const TapDevice&) = delete;
    TapDevice& operator=(const TapDevice&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_; }
    // One frame the host sent into `frame` (its room kept), or false when
    // none is waiting.
    bool read(std::vector<std::uint8_t>& frame);
    // What the host's interface reports as its carrier, as the adapter's
    // link is up or down; false where the kernel cannot set it.
    bool setCarrier(bool up);
    // Hands a frame to the host; false when the host did not take it.
    bool write(const std::vector<std::uint8_t>& frame);

private:
    std::string name_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);  // one read's room, reused
};

}  // namespace gbe8sim
