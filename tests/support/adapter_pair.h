// Two adapters of the driver joined by one cable, both driven only through
// the stack side: what one sends, the other must receive. The suites that
// prove the driver end to end (connections, send variations, counters)
// build on it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "rig/family.h"
#include "rig/rig.h"
#include "sim/sim.h"

namespace gbe8::test {

using rig::Variant;

class AdapterPairTest : public emu::EmuTest {
protected:
    struct End {
        sim::Controller* controller = nullptr;  // the rig's
        emu::Binding* binding = nullptr;
        sim::MacAddress mac{};
    };

    void SetUp() override;
    void TearDown() override;

    // Both controllers bound and cabled; BringUp plugs the default pair (the
    // family's last variant twice) if the test did not.
    void Plug(const Variant& first, const Variant& second);
    // Both initialised, restarted, taking directed and broadcast frames,
    // with the link up.
    void BringUp();
    // Virtual time passes, or on the threaded machine real time.
    void Run(std::uint64_t ms) { machine.advanceMs(ms); }
    // From here on the machine is threaded, with this many processors,
    // until the test ends (the processors stop before anything is torn down).
    void GoThreaded(unsigned processors);

    // A frame from end `from` to the other end, `length` bytes, its payload
    // a pattern that starts from `tag` (the first four bytes are the tag).
    std::vector<std::uint8_t> FrameFrom(int from, std::uint32_t tag, std::size_t length = 64) const;
    static std::uint32_t TagOf(const std::vector<std::uint8_t>& frame);

    // Every frame end `at` was given, one entry per NET_BUFFER, in order.
    std::vector<std::vector<std::uint8_t>> Arrived(int at) const;
    std::size_t CompletedWithSuccess(int at) const;
    // A 64-bit statistics answer of end `at`.
    std::uint64_t Counter(int at, NDIS_OID oid);

    emu::Binding& binding(int at) { return *ends[at].binding; }
    gbe8::rig::Rig rig{machine, ndis};
    std::array<End, 2> ends;
    sim::Cable* cable = nullptr;  // the rig's
    std::unique_ptr<emu::ThreadedRun> threaded;
};

}  // namespace gbe8::test
