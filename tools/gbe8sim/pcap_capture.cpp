/*
 * Builds a pcap file in memory and writes it out in blocks. record() appends a record header and
 * the frame's bytes to buffer_, and flush() hands the buffer to the file once it holds 64 KiB or
 * when close() asks. mutex_ guards the buffer, the counts and the error, because frames come from
 * the senders' threads. The first failure is kept in error_; after it, frames are still counted
 * but no longer stored, so a report can set written against carried.
 */
#include "tools/gbe8sim/pcap_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace gbe8sim {
namespace {

constexpr std::uint32_t kNanosecondMagic = 0xa1b23c4d;  // the pcap magic of nanosecond timestamps
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::size_t kBufferBytes = 64 * 1024;

// Copies the value in the host's byte order. A pcap reader works out the order from the magic
// number, so nothing needs swapping.
template <class T>
void Put(std::vector<std::uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(value));
}

}  // namespace

std::uint64_t WallClockNs() {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

PcapCapture::PcapCapture(const std::string& path, Clock clock) : clock_(std::move(clock)), path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot write capture " + path + ": " + std::strerror(errno));
    buffer_.reserve(kBufferBytes + kSnapLength);
    Put(buffer_, kNanosecondMagic);
    Put(buffer_, std::uint16_t(2));  // format version 2.4
    Put(buffer_, std::uint16_t(4));
    Put(buffer_, std::int32_t(0));   // timestamps in UTC
    Put(buffer_, std::uint32_t(0));  // accuracy: not stated
    Put(buffer_, kSnapLength);
    Put(buffer_, kLinkEthernet);
    // Written with the first frames: a device that takes nothing fails the
    // run as a disk filling up in the middle of it would.
}

PcapCapture::~PcapCapture() { close(); }

// Keeps the first reason and ignores later ones. The text includes framesWritten_, so flush() must
// bring that count up to date before it calls this.
void PcapCapture::fail(const std::string& what, int error) {
    if (error_.empty()) {
        error_ = "capture " + path_ + ": " + what + " with " + std::to_string(framesWritten_) +
                 " frames written: " + std::strerror(error);
    }
}

bool PcapCapture::flush() {
    if (!error_.empty()) return false;
    std::size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        // Interrupted before a byte was taken, as can happen when a signal handler runs: the same
        // bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of the buffer may have landed, so a frame counts if its end offset lies within
            // what was written. With the 24-byte file header and two 60-byte frames, each behind a
            // 16-byte record header, the ends are 100 and 176; if 120 bytes went out, one frame is
            // counted.
            flushedBytes_ += done;
            for (std::uint64_t end : pendingEnds_) framesWritten_ += end <= flushedBytes_ ? 1 : 0;
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            fail("write failed", n < 0 ? errno : ENOSPC);
            buffer_.clear();
            pendingEnds_.clear();
            return false;
        }
        done += std::size_t(n);
    }
    flushedBytes_ += done;
    framesWritten_ += pendingEnds_.size();
    buffer_.clear();
    pendingEnds_.clear();
    return true;
}

void PcapCapture::record(std::span<const std::uint8_t> frame) {
    std::uint64_t ns = clock_();
    std::lock_guard lk(mutex_);
    // The cable's tap can outlive close(); such a frame is neither stored nor counted.
    if (fd_ < 0) return;
    frames_++;
    if (!error_.empty()) return;
    // A longer frame is cut to the snap length, while the fourth header field still gives its full
    // size.
    std::uint32_t length = std::uint32_t(std::min<std::size_t>(frame.size(), kSnapLength));
    Put(buffer_, std::uint32_t(ns / 1000000000ull));
    Put(buffer_, std::uint32_t(ns % 1000000000ull));
    Put(buffer_, length);
    Put(buffer_, std::uint32_t(frame.size()));
    buffer_.insert(buffer_.end(), frame.begin(), frame.begin() + length);
    // An offset in the file, not in the buffer, so that flush() can compare it with flushedBytes_.
    pendingEnds_.push_back(flushedBytes_ + buffer_.size());
    if (buffer_.size() >= kBufferBytes) flush();
}

std::uint64_t PcapCapture::frames() const {
    std::lock_guard lk(mutex_);
    return frames_;
}

std::uint64_t PcapCapture::framesWritten() const {
    std::lock_guard lk(mutex_);
    return framesWritten_;
}

std::string PcapCapture::error() const {
    std::lock_guard lk(mutex_);
    return error_;
}

bool PcapCapture::close() {
    std::lock_guard lk(mutex_);
    // A second call, such as the destructor's after FinishCapture, repeats the first verdict.
    if (fd_ < 0) return error_.empty();
    // The result is not needed here: a failure stays in error_, and the descriptor has to be
    // closed either way.
    flush();
    // A file system may report a failed write only when the file is closed.
    if (::close(fd_) != 0) fail("closing it failed", errno);
    fd_ = -1;
    return error_.empty();
}

std::shared_ptr<PcapCapture> CaptureCable(sim::Cable& cable, const std::string& path, PcapCapture::Clock clock) {
    auto capture = std::make_shared<PcapCapture>(path, std::move(clock));
    // The lambda holds a shared_ptr, so the capture lives at least as long as the tap does.
    cable.setTap([capture](const sim::Port&, std::span<const std::uint8_t> frame) { capture->record(frame); });
    return capture;
}

}  // namespace gbe8sim

namespace gbe8sim {

PcapCapture::Clock CaptureClock(PcapClock choice, bool realTime, PcapCapture::Clock machine) {
    bool wall = choice == PcapClock::Wall || (choice == PcapClock::Default && realTime);
    return wall ? PcapCapture::Clock(WallClockNs) : machine;
}

bool FinishCapture(PcapCapture& capture, const std::string& path, std::FILE* out) {
    // Closing comes first because its last flush settles both the error and the number of frames
    // written.
    if (!capture.close()) {
        std::fprintf(stderr, "gbe8sim: %s\n", capture.error().c_str());
        std::fprintf(out, "FAILED: capture: %llu of %llu frames written to %s before it failed\n",
                     (unsigned long long)capture.framesWritten(), (unsigned long long)capture.frames(), path.c_str());
        return false;
    }
    std::fprintf(out, "capture: %llu frames written to %s\n", (unsigned long long)capture.framesWritten(),
                 path.c_str());
    return true;
}

}  // namespace gbe8sim
