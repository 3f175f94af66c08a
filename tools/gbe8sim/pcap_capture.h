// Every frame the cable carries, written as a pcap file (nanosecond
// timestamps) that Wireshark and tshark read. The time of each frame comes
// from the caller's clock: the machine's virtual clock, or the host's wall
// clock so that the capture lines up with one taken on a TAP device.
//
// Every write is checked: a full disk or a failing device stops the capture
// with the reason kept, and the run reports it instead of a cut file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tools/gbe8sim/options.h"

namespace gbe8sim {

class PcapCapture {
public:
    using Clock = std::function<std::uint64_t()>;  // nanoseconds since 1970

    // Throws std::runtime_error with the reason when the file cannot be
    // created or its header not written.
    PcapCapture(const std::string& path, Clock clock);
    ~PcapCapture();
    PcapCapture(const PcapCapture&) = delete;
    PcapCapture& operator=(const PcapCapture&) = delete;

    // Safe from any thread (the cable calls it from the sender's).
    void record(std::span<const std::uint8_t> frame);
    // Frames the cable carried while the capture was open and, of them,
    // frames known to be in the file.
    std::uint64_t frames() const;
    std::uint64_t framesWritten() const;
    // Writes what is buffered and closes the file; further records are
    // dropped. True when every write and the close succeeded.
    bool close();
    // Why the capture failed (empty while it has not).
    std::string error() const;

private:
    // Hands the buffer to the file (caller holds mutex_).
    bool flush();
    void fail(const std::string& what, int error);

    Clock clock_;
    std::string path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint64_t> pendingEnds_;  // end offset in the file of each frame still in buffer_
    std::uint64_t flushedBytes_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t framesWritten_ = 0;
    std::string error_;
};

// A capture of everything `cable` carries from now on (throws as the
// constructor does); the cable's tap shares it, so frames carried after the
// caller closed it are dropped, never written to a capture that is gone.
std::shared_ptr<PcapCapture> CaptureCable(sim::Cable& cable, const std::string& path, PcapCapture::Clock clock);

// Nanoseconds since 1970 by the host's clock.
std::uint64_t WallClockNs();

}  // namespace gbe8sim

namespace gbe8sim {

// The clock a run's capture is stamped with: `choice`, or by default the
// machine's in virtual time and the host's wall clock in real time.
PcapCapture::Clock CaptureClock(PcapClock choice, bool realTime, PcapCapture::Clock machine);

// Closes the capture and says how it went: the frames written on `out`, or
// the failure on stderr. False when it failed.
bool FinishCapture(PcapCapture& capture, const std::string& path, std::FILE* out);

}  // namespace gbe8sim
