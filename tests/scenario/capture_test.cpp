// The demo's capture read back with libpcap: every frame of both directions,
// in machine time, byte for byte what the frame makers produced.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/scenario/run_capture.h"
#include "tools/gbe8sim/pcap_capture.h"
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

// A device that takes nothing stands for a disk that fills up: the run
// fails and says how far the capture got, never "written" and status 0.
struct BrokenFile {
    const char* path;
    const char* reason;
};

void PrintTo(const BrokenFile& c, std::ostream* os) {
    *os << c.path;
}

class BrokenCaptureTest : public testing::TestWithParam<BrokenFile> {};

TEST_P(BrokenCaptureTest, FailsTheRunAndSaysHowManyFramesWereWritten) {
    gbe8sim::DemoOptions options = gbe8::scenario::ShortDemo();
    options.pcapFile = GetParam().path;
    testing::internal::CaptureStderr();
    auto run = gbe8::scenario::RunDemoCaptured(options);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("FAILED: capture: 0 of 600 frames written to " + std::string(GetParam().path) +
                              " before it failed"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("result: FAILED"), std::string::npos);
    EXPECT_NE(said.find(GetParam().reason), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Devices, BrokenCaptureTest,
                         testing::Values(BrokenFile{"/dev/full", "No space left on device"}));

// The threaded machine runs in real time: its capture is stamped with the
// host's clock, so it lines up with one taken on the host; asked for, the
// machine's own clock, which starts at 0.
TEST_F(CaptureTest, RealTimeRunsAreStampedWithTheWallClockUnlessTheMachinesIsAskedFor) {
    gbe8sim::DemoOptions options = gbe8::scenario::ShortDemo();
    options.pcapFile = path;
    options.threads = 2;
    const std::uint64_t before = gbe8sim::WallClockNs();
    ASSERT_EQ(gbe8::scenario::RunDemoCaptured(options).exitCode, 0);
    const std::uint64_t after = gbe8sim::WallClockNs();
    auto frames = ReadCapture(path);
    ASSERT_EQ(frames.size(), 2 * options.frames);
    EXPECT_GE(frames.front().ns, before);
    EXPECT_LE(frames.back().ns, after);

    // Bounded by this run's own length: a loaded host can make it longer
    // than the first.
    options.pcapClock = gbe8sim::PcapClock::Machine;
    const std::uint64_t start = gbe8sim::WallClockNs();
    ASSERT_EQ(gbe8::scenario::RunDemoCaptured(options).exitCode, 0);
    const std::uint64_t end = gbe8sim::WallClockNs();
    frames = ReadCapture(path);
    ASSERT_EQ(frames.size(), 2 * options.frames);
    EXPECT_LT(frames.back().ns, end - start) << "machine time starts at 0";
}

TEST_F(CaptureTest, AnUnwritableFileIsAClearErrorAndNoRun) {
    gbe8sim::DemoOptions options = gbe8::scenario::ShortDemo();
    options.pcapFile = "/nonexistent-directory/x.pcap";
    auto run = gbe8::scenario::RunDemoCaptured(options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.output.find("traffic"), std::string::npos);
}

}  // namespace
