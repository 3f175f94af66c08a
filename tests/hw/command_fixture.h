// An adapter brought up to its rings, with the port accesses of a body of
// code recorded as they reach the controller.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "driver/driver.h"
#include "hw/hw.h"
#include "tests/support/adapter_test.h"

namespace gbe8::test {

// One port access as the controller saw it.

struct Access {
    uint32_t offset;
    unsigned width;
    bool write;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << (a.write ? "write" : "read") << a.width * 8 << "(0x" << std::hex << a.offset << ") = 0x" << a.value
              << std::dec;
}

constexpr Access R8(uint32_t off, uint32_t v) { return {off, 1, false, v}; }
constexpr Access W8(uint32_t off, uint32_t v) { return {off, 1, true, v}; }
constexpr Access W16(uint32_t off, uint32_t v) { return {off, 2, true, v}; }
constexpr Access W32(uint32_t off, uint32_t v) { return {off, 4, true, v}; }

class HwCommandTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        // Real rings and a real dump area: a started engine reads them by DMA.
        ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
        emu::HostCall call(machine);
        HwCommand(&adapter->Hw, HwCmdSetTxRing);
        HwCommand(&adapter->Hw, HwCmdSetRxRing);
        HwCommand(&adapter->Hw, HwCmdSetTallyAddress);
    }

    static uint32_t Low(NDIS_PHYSICAL_ADDRESS pa) { return pa.LowPart; }
    static uint32_t High(NDIS_PHYSICAL_ADDRESS pa) { return (uint32_t)pa.HighPart; }

    template <typename F>
    std::vector<Access> Trace(F&& body) {
        emu::HostCall call(machine);
        controller->clearTrace();
        controller->setTracing(true);
        body();
        controller->setTracing(false);
        std::vector<Access> out;
        for (const sim::TraceEvent& e : sim::trace::only(controller->trace(), {sim::TraceKind::PortRead, sim::TraceKind::PortWrite})) {
            out.push_back({uint32_t(e.at), e.size, e.kind == sim::TraceKind::PortWrite, e.value});
        }
        return out;
    }
};

}  // namespace gbe8::test
