// The GoogleTest fixture every driver test uses: one machine, its NDIS stack
// side, and a TearDown that fails the test on any violation the verifier
// recorded or anything the driver never released.
#pragma once

#include <gtest/gtest.h>

#include "emu/machine.h"
#include "emu/ndis.h"
#include "emu/verifier.h"

namespace emu {

class EmuTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const Violation& v : machine.verifier().checkTeardown())
            ADD_FAILURE() << formatViolation(v);
    }

    // For tests that provoke violations on purpose: returns and clears them.
    std::vector<Violation> takeViolations() { return machine.verifier().takeViolations(); }

    Machine machine;
    Ndis ndis{machine};
};

// How test names and failure messages show the machine's settings.
inline void PrintTo(PhysPlacement placement, std::ostream* os) {
    constexpr const char* kNames[] = {"Above4G", "Cross4G", "Below4G"};
    *os << kNames[static_cast<int>(placement)];
}
inline void PrintTo(SgDelivery delivery, std::ostream* os) {
    constexpr const char* kNames[] = {"Immediate", "EndOfHostCall", "OnDemand"};
    *os << kNames[static_cast<int>(delivery)];
}

}  // namespace emu
