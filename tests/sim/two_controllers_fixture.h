// Two controllers of different variants, one cable apart.
#pragma once

#include "sim_fixture.h"

namespace simtest {

// Adds two controllers with different addresses, device ids and version words to the simulated
// machine and leaves the cabling to each test. Negotiation takes 1 ms at a and 3 ms at b, so b
// decides when the link appears.
class TwoControllersTest : public SimTest {
protected:
    static sim::ControllerConfig configFor(const sim::MacAddress& mac, std::uint16_t device, std::uint32_t version,
                                      std::uint64_t autonegNs) {
        sim::ControllerConfig cfg;
        cfg.mac = mac;
        cfg.deviceId = device;
        cfg.txConfigVersion = version;
        cfg.timings.autonegNs = autonegNs;
        return cfg;
    }
    TwoControllersTest()
        : a(addController(configFor(kMacA, 0x8168, 0x3C000000, 1'000'000))),
          b(addController(configFor(kMacB, 0x8169, 0x00800000, 3'000'000))) {}
    sim::Controller& a;
    sim::Controller& b;
};

}  // namespace simtest
