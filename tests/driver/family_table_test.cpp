// The family table the tests, gbe8sim, bench and fuzz plug controllers from
// holds what the driver itself knows: a controller of each row, with the
// row's device id and power-on TxConfig, is accepted by initialisation and
// identified as the row's MAC version, at the row's position in the
// driver's own variant table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "rig/family.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::rig::Family;
using gbe8::rig::Variant;
using gbe8::test::LiveAdapterTest;

class FamilyTableTest : public LiveAdapterTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(FamilyTableTest, TheDriverAcceptsTheRowAndIdentifiesItsVersionAtItsPosition) {
    const Variant& row = GetParam();
    const auto at = std::find_if(Family().begin(), Family().end(),
                                 [&](const Variant& v) { return std::string(v.name) == row.name; });
    const auto position = static_cast<ULONG>(at - Family().begin());

    Plug(gbe8::rig::ControllerFor(row, DefaultConfig().mac, {}));
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS) << "device id 0x" << std::hex << row.deviceId;
    EXPECT_EQ(adapter()->Hw.Chip.MacVersion, row.macVersion);
    EXPECT_EQ(adapter()->Hw.Chip.TableIndex, position);
}

INSTANTIATE_TEST_SUITE_P(Family, FamilyTableTest, ::testing::ValuesIn(Family().begin(), Family().end()),
                         [](const auto& info) { return gbe8::rig::VersionName(info.param); });

// Eleven variants, each once: a row copied over another would leave one
// version unchecked.
TEST(FamilyTable, HoldsEachOfTheElevenVersionsOnce) {
    std::vector<unsigned> versions;
    for (const Variant& v : Family()) versions.push_back(v.macVersion);
    EXPECT_EQ(versions, (std::vector<unsigned>{1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16}));
}

}  // namespace
