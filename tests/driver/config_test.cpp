// Registry keywords, their ranges and defaults, the fixed ring sizes and the
// station-address override.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::Step;

// One row of the keyword table: the value put in the registry, an accessor for the field it should
// reach, and what that field must hold afterwards. The expected value differs from the input when
// the input is refused or ignored.
struct KeywordCase {
    const char* keyword;
    uint32_t value;
    std::function<uint32_t(const Adapter*)> field;
    uint32_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the failing row,
// instead of dumping the bytes of the struct.
void PrintTo(const KeywordCase& c, std::ostream* os) {
    *os << c.keyword << " = " << c.value;
}

// These accessors convert fields of differing types to one 32-bit type, so a single table and a
// single comparison serve them all.
uint32_t PhyAddress(const Adapter* a) { return a->PhyAddress; }
uint32_t Connector(const Adapter* a) { return a->Connector; }
uint32_t TxDmaCount(const Adapter* a) { return a->TxDmaCount; }
uint32_t RxDmaCount(const Adapter* a) { return a->RxDmaCount; }
uint32_t Threshold(const Adapter* a) { return a->Threshold; }
uint32_t MwiEnable(const Adapter* a) { return a->MwiEnable; }
uint32_t Congest(const Adapter* a) { return a->Congest; }
uint32_t SpeedDuplex(const Adapter* a) { return a->SpeedDuplex; }
uint32_t RxCount(const Adapter* a) { return (uint32_t)a->RxCount; }
uint32_t TxCount(const Adapter* a) { return (uint32_t)a->TxCount; }

class KeywordTest : public AdapterTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(KeywordTest, IsRangeCheckedAndStored) {
    const KeywordCase& c = GetParam();
    // Keywords must be in place before the configuration step runs, because that step reads them.
    Plug().setKeyword(c.keyword, c.value);
    ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c.field(adapter), c.expected);
}

// Neighbouring values pin the upper limits: TxDmaCount keeps 63 but turns 64 into 0. Refused
// values are replaced, not clamped: Connector accepts 2, yet 3 gives the default 0 rather than 2.
INSTANTIATE_TEST_SUITE_P(
    Keywords, KeywordTest,
    ::testing::Values(
        // In range: stored as read.
        KeywordCase{"PhyAddress", 0, PhyAddress, 0}, KeywordCase{"Connector", 2, Connector, 2},
        KeywordCase{"TxDmaCount", 63, TxDmaCount, 63}, KeywordCase{"RxDmaCount", 7, RxDmaCount, 7},
        KeywordCase{"Threshold", 150, Threshold, 150}, KeywordCase{"MWIEnable", 0, MwiEnable, 0},
        KeywordCase{"Congest", 1, Congest, 1}, KeywordCase{"*SpeedDuplex", 4, SpeedDuplex, 4},
        // Out of range, compared unsigned: the default.
        KeywordCase{"Threshold", 201, Threshold, 200}, KeywordCase{"PhyAddress", 0xFFFFFFFF, PhyAddress, 255},
        KeywordCase{"Connector", 3, Connector, 0}, KeywordCase{"TxDmaCount", 64, TxDmaCount, 0},
        KeywordCase{"*SpeedDuplex", 5, SpeedDuplex, 0},
        // Keyword names are matched without regard to case, as the registry does.
        KeywordCase{"threshold", 100, Threshold, 100},
        // The ring sizes are fixed whatever the keywords say.
        KeywordCase{"*TransmitBuffers", 64, TxCount, 128}, KeywordCase{"*ReceiveBuffers", 1024, RxCount, 768},
        KeywordCase{"*TransmitBuffers", 0, TxCount, 128}, KeywordCase{"*ReceiveBuffers", 3, RxCount, 768}));

// The ring sizes checked here are constants rather than keyword defaults, but they too must be set
// when the registry holds nothing. Falling back to defaults must also leave no event behind.
TEST_F(AdapterTest, NoKeywordsGivesEveryDefault) {
    ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->PhyAddress, 255u);
    EXPECT_EQ(adapter->Connector, 0);
    EXPECT_EQ(adapter->TxDmaCount, 0);
    EXPECT_EQ(adapter->RxDmaCount, 0);
    EXPECT_EQ(adapter->Threshold, 200);
    EXPECT_EQ(adapter->MwiEnable, 1);
    EXPECT_EQ(adapter->Congest, 0);
    EXPECT_EQ(adapter->SpeedDuplex, 0);
    EXPECT_EQ(adapter->ForcedSpeed, 0);
    EXPECT_EQ(adapter->ForcedDuplex, 0);
    EXPECT_EQ(adapter->RxCount, 768);
    EXPECT_EQ(adapter->TxCount, 128);
    EXPECT_EQ(adapter->AddressOverridden, 0);
    EXPECT_TRUE(Events().empty());
}

// Separates the raw keyword from the value kept after the range check, then gives the speed in
// Mb/s and the duplex mode derived from it. Duplex is 1 for half and 2 for full, and 0 in both
// means nothing is forced.
struct SpeedDuplexCase {
    uint32_t keyword;
    uint8_t stored;
    uint16_t speed;
    uint8_t duplex;
};

void PrintTo(const SpeedDuplexCase& c, std::ostream* os) {
    *os << "*SpeedDuplex " << c.keyword;
}

class SpeedDuplexTest : public AdapterTest, public ::testing::WithParamInterface<SpeedDuplexCase> {};

TEST_P(SpeedDuplexTest, IsDecodedIntoForcedSpeedAndDuplex) {
    const SpeedDuplexCase& c = GetParam();
    Plug().setKeyword("*SpeedDuplex", c.keyword);
    ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->SpeedDuplex, c.stored);
    EXPECT_EQ(adapter->ForcedSpeed, c.speed);
    EXPECT_EQ(adapter->ForcedDuplex, c.duplex);
}

// Keyword 3 is stored as 3 and decodes to 100 Mb/s half duplex. Keyword 5 is out of range, so 0 is
// stored and speed and duplex stay 0: a refused value must not leave a forced mode.
INSTANTIATE_TEST_SUITE_P(Values, SpeedDuplexTest,
                         ::testing::Values(SpeedDuplexCase{0, 0, 0, 0}, SpeedDuplexCase{1, 1, 10, 1},
                                           SpeedDuplexCase{2, 2, 10, 2}, SpeedDuplexCase{3, 3, 100, 1},
                                           SpeedDuplexCase{4, 4, 100, 2}, SpeedDuplexCase{5, 0, 0, 0}));

// The address is a vector rather than six fixed bytes, so that rows can also offer addresses of
// the wrong length.
struct OverrideCase {
    std::vector<uint8_t> address;
    bool accepted;
};

void PrintTo(const OverrideCase& c, std::ostream* os) {
    // Each byte is widened to unsigned, or it would print as a character. Hex mode sticks to a
    // stream, so decimal is restored after each byte. There is no zero padding: the first row
    // prints as 2-0-0-0-0-1.
    for (std::size_t i = 0; i < c.address.size(); ++i)
        *os << (i ? "-" : "") << std::hex << unsigned(c.address[i]) << std::dec;
}

class AddressOverrideTest : public AdapterTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(AddressOverrideTest, IsAcceptedOnlyAsAnIndividualLocalAddress) {
    const OverrideCase& c = GetParam();
    Plug().setNetworkAddress(c.address);
    ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->AddressOverridden, c.accepted ? 1 : 0);
    if (c.accepted) {
        EXPECT_EQ(std::vector<uint8_t>(adapter->CurrentAddress, adapter->CurrentAddress + 6), c.address);
    } else {
        // After a refusal the current address is still all zero at this step, so no part of the
        // rejected bytes may have been copied.
        EXPECT_EQ(std::vector<uint8_t>(adapter->CurrentAddress, adapter->CurrentAddress + 6),
                  std::vector<uint8_t>(6, 0));
    }
    EXPECT_TRUE(Events().empty());  // a refused override is not logged
}

// The two low bits of the first byte decide: bit 0 marks a group address, bit 1 a locally
// administered one, and only the pattern 10 passes. 0x02 fits, 0x00 lacks bit 1, and 0x03 and 0xFF
// have bit 0 set. The last row starts with the six accepted bytes but has a seventh, so the length
// must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressOverrideTest,
    ::testing::Values(OverrideCase{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
                      OverrideCase{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},  // not locally administered
                      OverrideCase{{0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false},  // group address
                      OverrideCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // broadcast
                      OverrideCase{{0x02, 0x00, 0x00, 0x00, 0x01}, false},        // five bytes
                      OverrideCase{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, false}));

TEST_F(AdapterTest, ConfigurationThatCannotBeOpenedFailsAndStoresNothing) {
    // The record is allocated before the fault is armed, so it exists for the checks below even
    // though the configuration step fails.
    Allocate();
    machine.faults().failNth("config-open", 1);
    machine.faults().setFailureStatus("config-open", NDIS_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_FILE_NOT_FOUND) << "returned as the platform gave it";
    // Zero is the fresh record's value, which shows that the ring sizes are stored only once the
    // configuration has been opened.
    EXPECT_EQ(adapter->RxCount, 0);  // the fixed sizes are not set either
    EXPECT_EQ(adapter->TxCount, 0);
    EXPECT_EQ(adapter->Threshold, 0);
    EXPECT_TRUE(Events().empty());
}

TEST_F(AdapterTest, UnreadableKeywordFallsBackToItsDefault) {
    // 150 is a valid value, so finding 200 afterwards can only come from the failed read. The
    // fault is chosen by position, so adding, removing or reordering keyword reads ahead of
    // Threshold means changing that number.
    Plug().setKeyword("Threshold", 150);
    Allocate();
    // The seventh keyword read is "Threshold".
    machine.faults().failNth("config-read", 7);
    // One unreadable keyword does not fail the step; the rest of the configuration is still
    // completed, as the transmit ring size shows.
    ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->Threshold, 200);
    EXPECT_EQ(adapter->TxCount, 128);
}

}  // namespace
