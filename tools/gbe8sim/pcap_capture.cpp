#include "tools/gbe8sim/pcap_capture.h"

#include <stdexcept>

namespace gbe8sim {

PcapCapture::PcapCapture(const std::string& path, Clock clock) : clock_(std::move(clock)) {
    handle_ = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, 65535, PCAP_TSTAMP_PRECISION_NANO);
    if (handle_ == nullptr) throw std::runtime_error("libpcap could not open a capture handle");
    dumper_ = pcap_dump_open(handle_, path.c_str());
    if (dumper_ == nullptr) {
        std::string reason = pcap_geterr(handle_);
        pcap_close(handle_);
        throw std::runtime_error("cannot write capture " + path + ": " + reason);
    }
}

PcapCapture::~PcapCapture() { close(); }

void PcapCapture::record(std::span<const std::uint8_t> frame) {
    std::uint64_t ns = clock_();
    std::lock_guard lk(mutex_);
    if (dumper_ == nullptr) return;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    header.ts.tv_usec = static_cast<suseconds_t>(ns % 1000000000ull);  // nanoseconds with this precision
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    frames_++;
}

std::uint64_t PcapCapture::frames() const {
    std::lock_guard lk(mutex_);
    return frames_;
}

void PcapCapture::close() {
    std::lock_guard lk(mutex_);
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
    if (handle_ != nullptr) {
        pcap_close(handle_);
        handle_ = nullptr;
    }
}

std::shared_ptr<PcapCapture> CaptureCable(sim::Cable& cable, const std::string& path, PcapCapture::Clock clock) {
    auto capture = std::make_shared<PcapCapture>(path, std::move(clock));
    cable.setTap([capture](const sim::Port&, std::span<const std::uint8_t> frame) { capture->record(frame); });
    return capture;
}

}  // namespace gbe8sim
