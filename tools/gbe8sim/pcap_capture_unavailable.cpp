// The capture in the image build: a 32-bit process, for which Debian's
// libpcap is not installed. A run asked for a capture says so and stops.
#include <stdexcept>

#include "tools/gbe8sim/pcap_capture.h"

namespace gbe8sim {

PcapCapture::PcapCapture(const std::string& path, Clock clock) : clock_(std::move(clock)) {
    throw std::runtime_error("cannot write capture " + path +
                             ": this gbe8sim (the 32-bit image build) has no libpcap; capture with the 64-bit one");
}

PcapCapture::~PcapCapture() = default;
void PcapCapture::record(std::span<const std::uint8_t>) {}
std::uint64_t PcapCapture::frames() const {
    return 0;
}
void PcapCapture::close() {}

std::shared_ptr<PcapCapture> CaptureCable(sim::Cable&, const std::string& path, PcapCapture::Clock clock) {
    return std::make_shared<PcapCapture>(path, std::move(clock));
}

}  // namespace gbe8sim
