// The family table against the driver that reads it: a controller built from
// any row is accepted by discovery and identified as that row.
#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "hw/hw.h"
#include "tests/support/chip_test.h"

namespace {

using gbe8::test::ChipTest;
using gbe8::test::Step;

const ChipFamilyRow& Row(ULONG index) {
    ULONG count = 0;
    return ChipFamily(&count)[index];
}

ULONG VariantCount() {
    ULONG count = 0;
    ChipFamily(&count);
    return count;
}

class ChipFamilyTest : public ChipTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(ChipFamilyTest, AControllerOfTheRowIsFoundAndIdentifiedAsIt) {
    const ChipFamilyRow& row = Row(GetParam());
    sim::ControllerConfig config = gbe8::test::DefaultController();
    config.deviceId = row.DeviceId;
    config.txConfigVersion = row.TxConfigBits;
    Plug(config);
    ASSERT_EQ(StartUpTo(Step::RxResources), NDIS_STATUS_SUCCESS) << "device id 0x" << std::hex << row.DeviceId;

    emu::HostCall call(machine);
    IdentifyChip(&adapter->Hw);
    EXPECT_EQ(adapter->Hw.Chip.MacVersion, row.MacVersion);
    EXPECT_EQ(adapter->Hw.Chip.TableIndex, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, ChipFamilyTest, ::testing::Range(0u, VariantCount()),
                         [](const auto& info) { return "v" + std::to_string(Row(info.param).MacVersion); });

}  // namespace
