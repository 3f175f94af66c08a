/*
 * Joins two instances of the driver by a simulated cable and gives tests the frames to send and
 * the means to read back what arrived. SetUp loads the driver, Plug creates and binds the
 * controllers, and BringUp starts both ends and waits for the link. The pointers in ends and cable
 * are borrowed from the rig, so they are usable only between Plug and TearDown.
 */
#include "tests/support/adapter_pair.h"

#include <cstring>

#include "tests/support/driver_under_test.h"

namespace gbe8::test {

void AdapterPairTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(DriverEntryUnderTest()), NDIS_STATUS_SUCCESS);
}

void AdapterPairTest::GoThreaded(unsigned processors) {
    threaded = std::make_unique<emu::ThreadedRun>(machine, processors);
}

// The order matters: the processors stop first, the rig comes down while the emulator still
// exists, and the borrowed pointers are cleared before the base class finishes.
void AdapterPairTest::TearDown() {
    threaded.reset();
    rig.TearDown();
    for (End& end : ends) end.binding = nullptr;
    cable = nullptr;
    emu::EmuTest::TearDown();
}

void AdapterPairTest::Plug(const Variant& first, const Variant& second) {
    // The engines and the wire on the clock, as hardware has them: a
    // completion pass then meets frames half given back.
    const sim::Timings timings = sim::Timings::realistic();
    // The addresses differ only in the last byte, 0x50 and 0x51. They must be set before the rig
    // is plugged, which builds the controllers from them.
    for (int i = 0; i < 2; i++) ends[i].mac = {0x00, 0x11, 0x22, 0x33, 0x44, std::uint8_t(0x50 + i)};
    rig.Plug(gbe8::rig::ControllerFor(first, ends[0].mac, timings), gbe8::rig::ControllerFor(second, ends[1].mac, timings));
    for (int i = 0; i < 2; i++) {
        ends[i].controller = &rig.controller(i);
        ends[i].binding = &rig.binding(i);
    }
    cable = &rig.cable();
}

void AdapterPairTest::BringUp() {
    if (ends[0].binding == nullptr) Plug(gbe8::rig::Family().back(), gbe8::rig::Family().back());
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(rig.Initialize(i), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(rig.Restart(i), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(rig.SetPacketFilter(i).status, NDIS_STATUS_SUCCESS);
    }
    // Waits only after both ends have been restarted, since negotiation needs both.
    ASSERT_TRUE(rig.WaitForCableLink()) << "the link never came up";
}

std::vector<std::uint8_t> AdapterPairTest::FrameFrom(int from, std::uint32_t tag, std::size_t length) const {
    std::vector<std::uint8_t> f(length, 0);
    const sim::MacAddress& to = ends[1 - from].mac;
    // Both six-byte addresses are copied whatever the length, so length must be at least 12.
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(ends[from].mac.begin(), ends[from].mac.end(), f.begin() + 6);
    if (length > 13) {
        f[12] = 0x08;  // IPv4: nothing on the path treats it as special
        f[13] = 0x00;
    }
    for (std::size_t i = 14; i < length; i++) {
        std::size_t k = i - 14;
        // The tag goes in low byte first. With tag 2 the payload starts 2, 0, 0, 0 and goes on
        // with 2 * 31 + 4 = 66, then 67.
        f[i] = k < 4 ? std::uint8_t(tag >> (8 * k)) : std::uint8_t(tag * 31 + k);
    }
    return f;
}

std::uint32_t AdapterPairTest::TagOf(const std::vector<std::uint8_t>& frame) {
    std::uint32_t tag = 0;
    // Reverses FrameFrom's byte order; a frame of 14 bytes or fewer gives 0.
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
    // An answer shorter than eight bytes is not copied, and the result stays 0.
    if (r.buffer.size() >= sizeof(value)) std::memcpy(&value, r.buffer.data(), sizeof(value));
    return value;
}

}  // namespace gbe8::test
