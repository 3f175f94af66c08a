#include "tests/support/adapter_pair.h"

#include <cstring>

#include "tests/support/driver_under_test.h"

namespace gbe8::test {

const std::vector<Variant> kFamily = {
    {"v1", 0x8169, 0x00000000},  {"v2", 0x8169, 0x00800000},  {"v3", 0x8169, 0x04000000},
    {"v4", 0x8169, 0x10000000},  {"v5", 0x8169, 0x18000000},  {"v11", 0x8168, 0x30000000},
    {"v12", 0x8168, 0x38000000}, {"v13", 0x8101, 0x34000000}, {"v14", 0x8168, 0x30800000},
    {"v15", 0x8101, 0x38800000}, {"v16", 0x8168, 0x3C000000},
};

void AdapterPairTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(DriverEntryUnderTest()), NDIS_STATUS_SUCCESS);
}

void AdapterPairTest::GoThreaded(unsigned processors) {
    threaded = std::make_unique<emu::ThreadedRun>(machine, processors);
}

void AdapterPairTest::TearDown() {
    threaded.reset();
    for (End& end : ends) {
        if (end.binding == nullptr) continue;
        emu::AdapterPhase phase = end.binding->phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused ||
            phase == emu::AdapterPhase::Pausing) {
            end.binding->halt();
        }
    }
    if (ndis.registered()) ndis.unloadDriver();
    for (End& end : ends) {
        if (end.binding != nullptr) ndis.unbind(*end.binding);
        end.binding = nullptr;
    }
    cable.reset();
    emu::EmuTest::TearDown();
}

void AdapterPairTest::Plug(const Variant& first, const Variant& second) {
    const Variant* variants[2] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        sim::ControllerConfig config;
        config.deviceId = variants[i]->deviceId;
        config.txConfigVersion = variants[i]->txConfig;
        config.mac = {0x00, 0x11, 0x22, 0x33, 0x44, std::uint8_t(0x50 + i)};
        // The engines and the wire on the clock, as hardware has them: a
        // completion pass then meets frames half given back.
        config.timings = sim::Timings::realistic();
        ends[i].mac = config.mac;
        ends[i].controller = std::make_unique<sim::Controller>(config);
    }
    cable = std::make_unique<sim::Cable>(ends[0].controller->port(), ends[1].controller->port());
    for (End& end : ends) end.binding = &ndis.bind(*end.controller);
}

void AdapterPairTest::BringUp() {
    if (ends[0].binding == nullptr) Plug(kFamily.back(), kFamily.back());
    const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    std::vector<std::uint8_t> bytes(sizeof(filter));
    std::memcpy(bytes.data(), &filter, sizeof(filter));
    for (End& end : ends) {
        ASSERT_EQ(end.binding->initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(end.binding->restart(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(end.binding->set(OID_GEN_CURRENT_PACKET_FILTER, bytes).status, NDIS_STATUS_SUCCESS);
    }
    for (int i = 0; i < 100 && !(ends[0].controller->link() && ends[1].controller->link()); i++) Run(10);
    ASSERT_TRUE(ends[0].controller->link() && ends[1].controller->link()) << "the link never came up";
    Run(10);  // both link-change interrupts handled
}

std::vector<std::uint8_t> AdapterPairTest::FrameFrom(int from, std::uint32_t tag, std::size_t length) const {
    std::vector<std::uint8_t> f(length, 0);
    const sim::MacAddress& to = ends[1 - from].mac;
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(ends[from].mac.begin(), ends[from].mac.end(), f.begin() + 6);
    if (length > 13) {
        f[12] = 0x08;  // IPv4: nothing on the path treats it as special
        f[13] = 0x00;
    }
    for (std::size_t i = 14; i < length; i++) {
        std::size_t k = i - 14;
        f[i] = k < 4 ? std::uint8_t(tag >> (8 * k)) : std::uint8_t(tag * 31 + k);
    }
    return f;
}

std::uint32_t AdapterPairTest::TagOf(const std::vector<std::uint8_t>& frame) {
    std::uint32_t tag = 0;
    for (std::size_t i = 0; i < 4 && 14 + i < frame.size(); i++) tag |= std::uint32_t(frame[14 + i]) << (8 * i);
    return tag;
}

std::vector<std::vector<std::uint8_t>> AdapterPairTest::Arrived(int at) const {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& r : ends[at].binding->receives()) frames.insert(frames.end(), r.frames.begin(), r.frames.end());
    return frames;
}

std::size_t AdapterPairTest::CompletedWithSuccess(int at) const {
    std::size_t n = 0;
    for (const auto& c : ends[at].binding->sendCompletions()) n += c.status == NDIS_STATUS_SUCCESS ? 1 : 0;
    return n;
}

std::uint64_t AdapterPairTest::Counter(int at, NDIS_OID oid) {
    emu::OidResult r = ends[at].binding->query(oid, sizeof(std::uint64_t));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    std::uint64_t value = 0;
    if (r.buffer.size() >= sizeof(value)) std::memcpy(&value, r.buffer.data(), sizeof(value));
    return value;
}

}  // namespace gbe8::test
