// The fixture of the platform's own tests: a machine with its stack side
// (from EmuTest), one fake device and the fake miniport.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "emu/testing.h"
#include "fake_device.h"
#include "fake_miniport.h"

namespace emu::test {

class PlatformTest : public EmuTest {
protected:
    // Loads the fake miniport and binds the fake device.
    Binding& bound(BindOptions options = {}) {
        if (!ndis.registered()) {
            EXPECT_EQ(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
        }
        return ndis.bind(device, std::move(options));
    }
    // Loaded, bound and initialised (paused).
    Binding& initialized(FakeMiniport::Options options = {}) {
        fake.options = options;
        Binding& b = bound();
        EXPECT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
        return b;
    }
    // Loaded, bound, initialised and restarted.
    Binding& running(FakeMiniport::Options options = {}) {
        Binding& b = initialized(options);
        EXPECT_EQ(b.restart(), NDIS_STATUS_SUCCESS);
        return b;
    }
    // Asserts that exactly this rule (one or more times) was recorded, and
    // clears the record.
    void expectOnly(Rule rule) {
        auto v = takeViolations();
        ASSERT_FALSE(v.empty()) << "expected " << ruleName(rule) << ", nothing recorded";
        for (const auto& x : v)
            EXPECT_EQ(x.rule, rule) << formatViolation(x);
    }
    void expectClean() {
        for (const auto& x : takeViolations())
            ADD_FAILURE() << formatViolation(x);
    }

    FakeDevice device;
    FakeMiniport fake;
};

inline std::vector<std::uint8_t> bytesOf(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

}  // namespace emu::test
