/*
 * Turns the rig's family table plus one unknown TxConfig into test cases, and readies an adapter
 * on a chosen variant for a test.
 */
#include "tests/support/chip_test.h"

#include "rig/family.h"

namespace gbe8::test {

const std::vector<VariantCase> kVariants = [] {
    std::vector<VariantCase> cases;
    for (const rig::Variant& v : rig::Family()) cases.push_back({v.macVersion, v.txConfigBits, rig::VersionName(v)});
    cases.push_back({1, 0x7C800000, "unknown"});
    return cases;
}();

void ChipTest::Prepare(const sim::ControllerConfig& config) {
    Plug(config);
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
}

void ChipTest::Prepare(std::uint32_t txConfig) {
    sim::ControllerConfig config = DefaultController();
    config.txConfigVersion = txConfig;
    Prepare(config);
}

}  // namespace gbe8::test
