// The demo's capture read back with libpcap: every frame of both directions,
// in machine time, byte for byte what the frame makers produced.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/scenario/run_capture.h"
#include "tools/gbe8sim/rig.h"
#include "tools/gbe8sim/traffic.h"

namespace {

struct Captured {
    std::uint64_t ns;
    std::vector<std::uint8_t> bytes;
};

std::vector<Captured> ReadCapture(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    EXPECT_NE(p, nullptr) << error;
    std::vector<Captured> frames;
    if (p == nullptr) return frames;
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* header;
    const u_char* data;
    while (pcap_next_ex(p, &header, &data) == 1) {
        frames.push_back({std::uint64_t(header->ts.tv_sec) * 1000000000ull + std::uint64_t(header->ts.tv_usec),
                          std::vector<std::uint8_t>(data, data + header->caplen)});
        EXPECT_EQ(header->caplen, header->len);
    }
    pcap_close(p);
    return frames;
}

class CaptureTest : public testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path); }
    std::string path = (std::filesystem::temp_directory_path() / ("gbe8-capture-" + std::to_string(getpid()) + ".pcap")).string();
};

TEST_F(CaptureTest, HoldsEveryFrameOfBothDirectionsInMachineTime) {
    gbe8sim::DemoOptions options = gbe8::scenario::ShortDemo();
    options.pcapFile = path;
    options.minSize = 40;  // some frames are padded on the wire
    options.maxSize = 200;
    auto run = gbe8::scenario::RunDemoCaptured(options);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    auto frames = ReadCapture(path);
    ASSERT_EQ(frames.size(), 2 * options.frames);
    // The same makers, seeded as the demo seeds them, give the frames each
    // station sent, in order; the source address tells the direction.
    sim::MacAddress macs[2] = {{0x02, 0x67, 0x62, 0x65, 0x38, 0x01}, {0x02, 0x67, 0x62, 0x65, 0x38, 0x02}};
    gbe8sim::FrameMaker makers[2] = {
        gbe8sim::FrameMaker(macs[0], macs[1], options.minSize, options.maxSize, options.seed),
        gbe8sim::FrameMaker(macs[1], macs[0], options.minSize, options.maxSize, options.seed + 1)};
    std::uint64_t last = 0;
    std::size_t perStation[2] = {0, 0};
    for (const Captured& f : frames) {
        ASSERT_GE(f.bytes.size(), 60u);
        int from = std::equal(macs[1].begin(), macs[1].end(), f.bytes.begin() + 6) ? 1 : 0;
        EXPECT_EQ(f.bytes, gbe8sim::OnTheWire(makers[from].next())) << "frame " << perStation[from] << " of " << from;
        perStation[from]++;
        EXPECT_GE(f.ns, last) << "timestamps go back";
        last = f.ns;
    }
    EXPECT_EQ(perStation[0], options.frames);
    EXPECT_EQ(perStation[1], options.frames);
    // The link took machine time to come up and to come back after the flap.
    EXPECT_GT(frames.back().ns - frames.front().ns, 1000000u);
}

TEST_F(CaptureTest, AnUnwritableFileIsAClearErrorAndNoRun) {
    gbe8sim::DemoOptions options = gbe8::scenario::ShortDemo();
    options.pcapFile = "/nonexistent-directory/x.pcap";
    auto run = gbe8::scenario::RunDemoCaptured(options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output.find("traffic"), std::string::npos);
}

}  // namespace
