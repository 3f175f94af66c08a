// Connections: two adapters of any two variants of the family, joined by one
// cable, exchange 100 lists each way; every list completes with success and
// every frame arrives, byte for byte, in the order sent.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/reliability/figures.h"
#include "tests/support/adapter_pair.h"

namespace {

using gbe8::test::AdapterPairTest;
using gbe8::test::Figures;
using gbe8::rig::Family;
using gbe8::rig::Variant;
using gbe8::rig::VersionName;

// kLists must stay a multiple of kPerCall: the rounds come from an integer division, here 10, and
// a remainder would never be sent though the checks expect it.
constexpr std::size_t kLists = 100;
constexpr std::size_t kPerCall = 10;

Figures figures("connections");

class ConnectionTest : public AdapterPairTest, public ::testing::WithParamInterface<std::tuple<Variant, Variant>> {
protected:
    static void TearDownTestSuite() { figures.print(); }
};

TEST_P(ConnectionTest, HundredListsEachWayAllCompleteAndArrive) {
    const auto& [first, second] = GetParam();
    Plug(first, second);
    BringUp();
    std::vector<std::vector<std::uint8_t>> sent[2];
    for (std::size_t call = 0; call < kLists / kPerCall; call++) {
        for (int from = 0; from < 2; from++) {
            std::vector<emu::NblLayout> lists;
            for (std::size_t i = 0; i < kPerCall; i++) {
                // The sending end sits above bit 15, so no tag repeats between ends. Index 34 from
                // end 1 is 65570, whose remainder by 1455 is 95, giving 155 bytes. Lengths never
                // fall below 60, so no padding is added and arrivals can be compared with what was
                // sent.
                std::uint32_t tag = std::uint32_t(from << 16 | (call * kPerCall + i));
                sent[from].push_back(FrameFrom(from, tag, 60 + (tag % 1455)));
                lists.push_back(emu::NblLayout{{emu::FrameLayout{sent[from].back(), {}}}});
            }
            binding(from).send(std::move(lists));
        }
        // Runs only after both ends have handed over their lists, so each round has traffic queued
        // both ways.
        Run(1);
    }
    Run(10);
    for (int from = 0; from < 2; from++) {
        int to = 1 - from;
        EXPECT_EQ(CompletedWithSuccess(from), kLists) << "from end " << from;
        EXPECT_EQ(binding(from).sendsOutstanding(), 0u);
        // Comparing whole vectors checks count, order and contents at once.
        EXPECT_EQ(Arrived(to), sent[from]) << "at end " << to;
        figures.add("lists sent", binding(from).sendCompletions().size());
        figures.add("frames arrived", Arrived(to).size());
    }
    figures.add("pairs");
}

std::vector<std::tuple<Variant, Variant>> EveryPair() {
    std::vector<std::tuple<Variant, Variant>> pairs;
    for (std::size_t i = 0; i < Family().size(); i++) {
        // Starting at i takes each unordered pair once, a variant with itself included: 3 variants
        // give 6 pairs. The test sends both ways itself.
        for (std::size_t j = i; j < Family().size(); j++) pairs.emplace_back(Family()[i], Family()[j]);
    }
    return pairs;
}

INSTANTIATE_TEST_SUITE_P(Family, ConnectionTest, ::testing::ValuesIn(EveryPair()), [](const auto& info) {
    return VersionName(std::get<0>(info.param)) + "_" + VersionName(std::get<1>(info.param));
});

}  // namespace
