// A fixture for the chip bring-up: an adapter through its resource steps on a
// controller of a chosen variant, and the device trace of whatever a test
// runs on it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/support/adapter_test.h"

namespace gbe8::test {

// The power-on TxConfig of each variant of the family table, and one the
// driver does not know.
struct VariantCase {
    std::uint32_t macVersion;  // what identification must find; 1 also for the unknown
    std::uint32_t txConfig;
    std::string name;
};
extern const std::vector<VariantCase> kVariants;  // all eleven and an unknown
inline void PrintTo(const VariantCase& v, std::ostream* os) {
    *os << v.name;
}

class ChipTest : public AdapterTest {
protected:
    // Plugs `config` and runs the start-up steps through the receive resources.
    void Prepare(const sim::ControllerConfig& config);
    void Prepare(std::uint32_t txConfig);

    // The device events of the given kinds that `body` caused, in order.
    template <typename F>
    std::vector<sim::TraceEvent> Traced(F&& body, std::initializer_list<sim::TraceKind> kinds = kAccessKinds) {
        emu::HostCall call(machine);
        controller->clearTrace();
        controller->setTracing(true);
        body();
        controller->setTracing(false);
        return sim::trace::only(controller->trace(), kinds);
    }

    static constexpr std::initializer_list<sim::TraceKind> kAccessKinds = {
        sim::TraceKind::PortRead,   sim::TraceKind::PortWrite, sim::TraceKind::ConfigRead,
        sim::TraceKind::ConfigWrite, sim::TraceKind::PhyRead,  sim::TraceKind::PhyWrite,
        sim::TraceKind::PhyAccessWhileBusy};
};

}  // namespace gbe8::test
