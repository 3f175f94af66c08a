// A miniport handle names its adapter while the adapter is bound, however
// many adapters the machine has made, and nothing once it is unbound.
#include <array>
#include <memory>
#include <vector>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// More adapters than the machine checks without its lock, so that both ways
// of finding a handle are asked.
constexpr std::size_t kAdapters = 12;

class AdapterHandleTest : public PlatformTest {
protected:
    void SetUp() override {
        for (auto& d : devices) {
            d = std::make_unique<FakeDevice>();
            adapters.push_back(&machine.createAdapter(*d, nullptr));
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kAdapters; ++i)
            if (!unbound[i])
                machine.destroyAdapter(*adapters[i], true);
        PlatformTest::TearDown();
    }
    // What the handle reads of its device's configuration space (0: the
    // call did not know the handle).
    ULONG readThrough(std::size_t i) {
        HostCall call(machine);
        UCHAR buf[4];
        return NdisMGetBusData(adapters[i], PCI_WHICHSPACE_CONFIG, 0, buf, sizeof buf);
    }

    std::array<std::unique_ptr<FakeDevice>, kAdapters> devices;
    std::vector<AdapterState*> adapters;
    std::array<bool, kAdapters> unbound{};
};

TEST_F(AdapterHandleTest, ABoundAdapterIsKnownAndAnUnboundOneIsNot) {
    for (std::size_t i : {std::size_t(0), std::size_t(5), kAdapters - 1}) {
        machine.destroyAdapter(*adapters[i], true);
        unbound[i] = true;
    }
    for (std::size_t i = 0; i < kAdapters; ++i) {
        if (unbound[i]) {
            EXPECT_EQ(readThrough(i), 0u) << "adapter " << i;
            expectOnly(Rule::InvalidHandle);
        } else {
            EXPECT_EQ(readThrough(i), 4u) << "adapter " << i;
            expectClean();
        }
    }
}

}  // namespace
}  // namespace emu::test
