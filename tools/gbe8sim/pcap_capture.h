// Every frame the cable carries, written as a pcap file (nanosecond
// timestamps) that Wireshark and tshark read. The time of each frame comes
// from the caller's clock: the machine's virtual clock in the demo.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include <pcap/pcap.h>

#include <memory>

#include "sim/sim.h"

namespace gbe8sim {

class PcapCapture {
public:
    using Clock = std::function<std::uint64_t()>;  // nanoseconds

    // Throws std::runtime_error with libpcap's reason when the file cannot
    // be created.
    PcapCapture(const std::string& path, Clock clock);
    ~PcapCapture();
    PcapCapture(const PcapCapture&) = delete;
    PcapCapture& operator=(const PcapCapture&) = delete;

    // Safe from any thread (the cable calls it from the sender's).
    void record(std::span<const std::uint8_t> frame);
    std::uint64_t frames() const;
    // Flushes and closes the file; further records are dropped.
    void close();

private:
    Clock clock_;
    mutable std::mutex mutex_;
    pcap_t* handle_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::uint64_t frames_ = 0;
};

// A capture of everything `cable` carries from now on (throws as the
// constructor does); the cable's tap shares it, so frames carried after the
// caller closed it are dropped, never written to a capture that is gone.
std::shared_ptr<PcapCapture> CaptureCable(sim::Cable& cable, const std::string& path, PcapCapture::Clock clock);

}  // namespace gbe8sim
