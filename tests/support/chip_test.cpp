#include "tests/support/chip_test.h"

namespace gbe8::test {

const std::vector<VariantCase> kVariants = {
    {1, 0x00000000, "v1"},   {2, 0x00800000, "v2"},   {3, 0x04000000, "v3"},   {4, 0x10000000, "v4"},
    {5, 0x18000000, "v5"},   {11, 0x30000000, "v11"}, {12, 0x38000000, "v12"}, {13, 0x34000000, "v13"},
    {14, 0x30800000, "v14"}, {15, 0x38800000, "v15"}, {16, 0x3C000000, "v16"}, {1, 0x7C800000, "unknown"},
};

void ChipTest::Prepare(const sim::ControllerConfig& config) {
    Plug(config);
    ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS);
}

void ChipTest::Prepare(std::uint32_t txConfig) {
    sim::ControllerConfig config = DefaultController();
    config.txConfigVersion = txConfig;
    Prepare(config);
}

}  // namespace gbe8::test
