#include "tests/support/live_adapter.h"

#include <algorithm>
#include <cstring>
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
    if (binding_ != nullptr) {
        emu::AdapterPhase phase = binding_->phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused ||
            phase == emu::AdapterPhase::Pausing) {
            binding_->halt();
        }
    }
    if (ndis.registered()) {
        ndis.unloadDriver();
    }
    if (binding_ != nullptr) {
        ndis.unbind(*binding_);
        binding_ = nullptr;
    }
    cable.reset();
    emu::EmuTest::TearDown();
}

emu::Binding& LiveAdapterTest::Plug(const sim::ControllerConfig& config) {
    EXPECT_EQ(binding_, nullptr) << "one controller per test";
    controller = std::make_unique<sim::Controller>(config);
    partner = std::make_unique<sim::LinkPartner>();
    cable = std::make_unique<sim::Cable>(controller->port(), partner->port());
    binding_ = &ndis.bind(*controller);
    return *binding_;
}

NDIS_STATUS LiveAdapterTest::Initialize() {
    if (binding_ == nullptr) {
        Plug();
    }
    return binding_->initialize();
}

void LiveAdapterTest::BringUp() {
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    RestartWithLinkUp();
}

void LiveAdapterTest::RestartWithLinkUp() {
    ASSERT_EQ(binding_->restart(), NDIS_STATUS_SUCCESS);
    // As the protocol above would: without a filter the adapter takes nothing.
    const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    std::vector<std::uint8_t> bytes(sizeof(filter));
    std::memcpy(bytes.data(), &filter, sizeof(filter));
    ASSERT_EQ(binding_->set(OID_GEN_CURRENT_PACKET_FILTER, bytes).status, NDIS_STATUS_SUCCESS);
    for (int i = 0; i < 100 && !partner->link(); i++) {
        Run(10);
    }
    ASSERT_TRUE(partner->link().has_value()) << "the link never came up";
    Run(10);  // the link-change interrupt has been handled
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

std::uint32_t LiveAdapterTest::TagOf(const std::vector<std::uint8_t>& frame) {
    std::uint32_t tag = 0;
    for (int i = 0; i < 4 && 14 + i < (int)frame.size(); i++) {
        tag |= std::uint32_t(frame[14 + i]) << (8 * i);
    }
    return tag;
}

std::vector<PNET_BUFFER_LIST> LiveAdapterTest::SendFrames(std::uint32_t firstTag, std::size_t count) {
    std::vector<emu::NblLayout> lists;
    for (std::size_t i = 0; i < count; i++) {
        emu::NblLayout list;
        list.frames.push_back(emu::FrameLayout{FrameToPartner(firstTag + std::uint32_t(i))});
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

Adapter* LiveAdapterTest::adapter() const {
    // The image lays its adapter out as its own build does; reaching in
    // with the linked-in driver's layout would write to the wrong fields.
    if (DriverUnderTestIsImage()) throw std::logic_error("adapter(): the driver under test is an image");
    return static_cast<Adapter*>(binding_->adapterContext());
}

}  // namespace gbe8::test
