/*
 * Drives a complete adapter through the rig, with whichever driver the process selected. Plug
 * builds the controller, partner, cable and binding and caches pointers to them; Initialize,
 * restart and traffic then go through the rig or the binding. Frames carry a 32-bit tag behind the
 * Ethernet header, so a test can tell which ones arrived.
 */
#include "tests/support/live_adapter.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/driver_under_test.h"

namespace gbe8::test {

namespace {
constexpr std::uint8_t kPartnerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr std::uint8_t kAdapterMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<std::uint8_t> Frame(const std::uint8_t* dst, const std::uint8_t* src, std::uint32_t tag,
                                std::size_t length) {
    std::vector<std::uint8_t> f(length, 0);
    std::copy(dst, dst + 6, f.begin());
    std::copy(src, src + 6, f.begin() + 6);
    f[12] = 0x08;  // IPv4, so nothing on the path treats it as special
    f[13] = 0x00;
    // The tag is stored low byte first in bytes 14 to 17: 0x01020304 becomes 04 03 02 01. The
    // frame must therefore be at least 18 bytes long.
    for (int i = 0; i < 4; i++) {
        f[14 + i] = std::uint8_t(tag >> (8 * i));
    }
    return f;
}
}  // namespace

sim::ControllerConfig LiveAdapterTest::DefaultConfig() {
    sim::ControllerConfig config;
    config.deviceId = 0x8168;
    config.mac = {kAdapterMac[0], kAdapterMac[1], kAdapterMac[2], kAdapterMac[3], kAdapterMac[4], kAdapterMac[5]};
    return config;
}

void LiveAdapterTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(DriverEntryUnderTest()), NDIS_STATUS_SUCCESS);
}

void LiveAdapterTest::TearDown() {
    // The rig works on the fixture's machine and ndis, so it is taken down before the base class
    // tears down.
    rig_.TearDown();
    binding_ = nullptr;
    cable = nullptr;
    emu::EmuTest::TearDown();
}

emu::Binding& LiveAdapterTest::Plug(const sim::ControllerConfig& config) {
    EXPECT_EQ(binding_, nullptr) << "one controller per test";
    rig_.Plug(config);
    controller = &rig_.controller(0);
    partner = rig_.partner();
    cable = &rig_.cable();
    binding_ = &rig_.binding(0);
    return *binding_;
}

NDIS_STATUS LiveAdapterTest::Initialize() {
    // Plugging waits until here so that a test can first call Plug with its own settings.
    if (binding_ == nullptr) {
        Plug();
    }
    return rig_.Initialize(0);
}

void LiveAdapterTest::BringUp() {
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    RestartWithLinkUp();
}

void LiveAdapterTest::RestartWithLinkUp() {
    ASSERT_EQ(rig_.Restart(0), NDIS_STATUS_SUCCESS);
    // As the protocol above would: without a filter the adapter takes nothing.
    ASSERT_EQ(rig_.SetPacketFilter(0).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(rig_.WaitForCableLink()) << "the link never came up";
}

void LiveAdapterTest::Run(std::uint64_t ms) {
    machine.advanceMs(ms);
}

std::vector<std::uint8_t> LiveAdapterTest::FrameToAdapter(std::uint32_t tag, std::size_t length) const {
    return Frame(kAdapterMac, kPartnerMac, tag, length);
}

std::vector<std::uint8_t> LiveAdapterTest::FrameToPartner(std::uint32_t tag, std::size_t length) const {
    return Frame(kPartnerMac, kAdapterMac, tag, length);
}

// Reverses the layout written by Frame. Bytes missing from a short frame read as zero: a 16-byte
// frame ending in 04 03 gives 0x0304.
std::uint32_t LiveAdapterTest::TagOf(const std::vector<std::uint8_t>& frame) {
    std::uint32_t tag = 0;
    for (int i = 0; i < 4 && 14 + i < (int)frame.size(); i++) {
        tag |= std::uint32_t(frame[14 + i]) << (8 * i);
    }
    return tag;
}

// Tags run upwards from firstTag: 10 with a count of 3 sends 10, 11 and 12. The lists go down in a
// single send call, whereas InjectFrames hands its frames over one at a time.
std::vector<PNET_BUFFER_LIST> LiveAdapterTest::SendFrames(std::uint32_t firstTag, std::size_t count) {
    std::vector<emu::NblLayout> lists;
    for (std::size_t i = 0; i < count; i++) {
        emu::NblLayout list;
        list.frames.push_back(emu::FrameLayout{FrameToPartner(firstTag + std::uint32_t(i)), {}});
        lists.push_back(std::move(list));
    }
    return binding_->send(std::move(lists));
}

void LiveAdapterTest::InjectFrames(std::uint32_t firstTag, std::size_t count) {
    for (std::size_t i = 0; i < count; i++) {
        EXPECT_TRUE(partner->inject(FrameToAdapter(firstTag + std::uint32_t(i))));
    }
}

std::size_t LiveAdapterTest::Completions() const {
    return binding_->sendCompletions().size();
}

std::size_t LiveAdapterTest::CompletionsWith(NDIS_STATUS status) const {
    std::size_t n = 0;
    for (const auto& c : binding_->sendCompletions()) {
        n += c.status == status ? 1 : 0;
    }
    return n;
}

// Needs a plugged controller, because the binding is dereferenced without a check.
Adapter* LiveAdapterTest::adapter() const {
    // The image lays its adapter out as its own build does; reaching in
    // with the linked-in driver's layout would write to the wrong fields.
    if (DriverUnderTestIsImage()) throw std::logic_error("adapter(): the driver under test is an image");
    return static_cast<Adapter*>(binding_->adapterContext());
}

}  // namespace gbe8::test
