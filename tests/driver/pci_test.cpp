// PCI identity, the resource list, the station address and the PCI accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "tests/support/adapter_test.h"

namespace {

using gbe8::test::AdapterTest;
using gbe8::test::DefaultController;
using gbe8::test::Step;

// Checks how the driver identifies its controller, reads its resources and station address, and
// accesses configuration space. Tests that vary the hardware plug in a changed controller and then
// run StartUpTo as far as the step of interest. The resource tests stop one step earlier, copy the
// descriptors the machine assigned and pass rearranged lists to FindAdapter directly. Results are
// judged by the returned status, the fields of the adapter record and the event log, where a
// refusal must leave exactly one entry.
constexpr ULONG kAdapterNotFound = NDIS_ERROR_CODE_ADAPTER_NOT_FOUND;
constexpr ULONG kResourceConflict = NDIS_ERROR_CODE_RESOURCE_CONFLICT;

// Resource descriptors are packed to 4, so their 8-byte starts are read bytewise.
int64_t StartOf(const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) {
    int64_t start;
    std::memcpy(&start, reinterpret_cast<const unsigned char*>(&d) + offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u), 8);
    return start;
}

// Overwrites just the 8 start bytes at the front of the union, so the type and the length keep
// their values.
void SetStart(CM_PARTIAL_RESOURCE_DESCRIPTOR& d, int64_t start) {
    std::memcpy(reinterpret_cast<unsigned char*>(&d) + offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u), &start, 8);
}

void ExpectOneEntry(const std::vector<emu::EventLogEntry>& events, NDIS_ERROR_CODE code,
                    std::vector<ULONG> values) {
    // Guards the indexing below. A fatal assertion leaves only this helper, so the calling test
    // carries on after it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, code);
    EXPECT_EQ(events[0].values, values);
}

struct IdentityCase {
    uint16_t vendor;
    uint16_t device;
    bool supported;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << std::hex << c.vendor << ":" << c.device << std::dec;
}

class IdentityTest : public AdapterTest, public ::testing::WithParamInterface<IdentityCase> {};

// A wrong vendor and a wrong device must be logged alike, with detail 0x103.
TEST_P(IdentityTest, OnlyTheFiveDevicesOfTheVendorAreDriven) {
    sim::ControllerConfig config = DefaultController();
    config.vendorId = GetParam().vendor;
    config.deviceId = GetParam().device;
    Plug(config);
    NDIS_STATUS status = StartUpTo(Step::FindAdapter);
    if (GetParam().supported) {
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(Events().empty());
    } else {
        EXPECT_EQ(status, NDIS_STATUS_ADAPTER_NOT_FOUND);
        ExpectOneEntry(Events(), kAdapterNotFound, {0x103});
    }
}

// The last case pairs a supported device ID with another vendor, so a match on the device ID alone
// would fail here.
INSTANTIATE_TEST_SUITE_P(Devices, IdentityTest,
                         ::testing::Values(IdentityCase{0x10EC, 0x8169, true}, IdentityCase{0x10EC, 0x8168, true},
                                           IdentityCase{0x10EC, 0x8111, true}, IdentityCase{0x10EC, 0x8100, true},
                                           IdentityCase{0x10EC, 0x8101, true}, IdentityCase{0x10EC, 0x8167, false},
                                           IdentityCase{0x10EC, 0x8139, false}, IdentityCase{0x10EB, 0x8168, false}));

TEST_F(AdapterTest, ShortConfigurationSpaceIsNotAnAdapter) {
    Plug();
    controller->controls().setConfigReadLimit(225);
    EXPECT_EQ(StartUpTo(Step::FindAdapter), NDIS_STATUS_ADAPTER_NOT_FOUND);
    // The IDs are the default ones, so detail 0x101 rather than 0x103 shows that the cut-off read
    // was the reason for the refusal.
    ExpectOneEntry(Events(), kAdapterNotFound, {0x101});
}

struct MwiCase {
    uint32_t configured;
    bool commandBit;
    uint8_t expected;
};

void PrintTo(const MwiCase& c, std::ostream* os) {
    *os << "MWIEnable " << c.configured << ", command bit " << c.commandBit;
}

class MwiTest : public AdapterTest, public ::testing::WithParamInterface<MwiCase> {};

TEST_P(MwiTest, IsEnabledOnlyWhenConfiguredAndOnInTheCommandRegister) {
    sim::ControllerConfig config = DefaultController();
    // The two values differ only in bit 4 (0x10), the Memory Write and Invalidate enable of the
    // PCI command register. I/O, memory and bus-master enables are on in both.
    config.pciCommand = GetParam().commandBit ? 0x0017 : 0x0007;
    Plug(config).setKeyword("MWIEnable", GetParam().configured);
    ASSERT_EQ(StartUpTo(Step::FindAdapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->MwiEnable, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Combinations, MwiTest,
                         ::testing::Values(MwiCase{1, true, 1}, MwiCase{1, false, 0}, MwiCase{0, true, 0},
                                           MwiCase{0, false, 0}));

// Resource lists built by hand from the one the machine assigned.
class ResourceListTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        // Stops before FindAdapter, so that each test can call it with a list of its own.
        ASSERT_EQ(StartUpTo(Step::Configuration), NDIS_STATUS_SUCCESS);
        const NDIS_RESOURCE_LIST* assigned = binding().resources();
        ASSERT_NE(assigned, nullptr);
        for (ULONG i = 0; i < assigned->Count; i++) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = assigned->PartialDescriptors[i];
            if (d.Type == CmResourceTypePort) port = d;
            if (d.Type == CmResourceTypeInterrupt) interrupt = d;
            if (d.Type == CmResourceTypeMemory) memory = d;
        }
        // The copies start zeroed, and type 0 is none of these three, so the checks prove that the
        // machine assigned each kind. Otherwise the tests would build lists from blank
        // descriptors.
        ASSERT_EQ(port.Type, CmResourceTypePort);
        ASSERT_EQ(interrupt.Type, CmResourceTypeInterrupt);
        ASSERT_EQ(memory.Type, CmResourceTypeMemory);
    }

    // Lays the descriptors out in the given order behind a list header and passes the result to
    // FindAdapter. The bytes live in a member, so they outlast the call; the next Find overwrites
    // them.
    NDIS_STATUS Find(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors) {
        // The list type already includes one descriptor, so this leaves room for one more than
        // needed, and an empty list still has a full structure behind it.
        storage.assign(sizeof(CM_PARTIAL_RESOURCE_LIST) + descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR), 0);
        auto* list = reinterpret_cast<CM_PARTIAL_RESOURCE_LIST*>(storage.data());
        list->Version = 1;
        list->Revision = 1;
        list->Count = (ULONG)descriptors.size();
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!descriptors.empty()) {
            std::memcpy(list->PartialDescriptors, descriptors.data(), descriptors.size() * sizeof(descriptors[0]));
        }
        emu::HostCall call(machine);
        return FindAdapter(adapter, list);
    }

    CM_PARTIAL_RESOURCE_DESCRIPTOR port{}, interrupt{}, memory{};
    std::vector<unsigned char> storage;
};

TEST_F(ResourceListTest, AllThreeResourcesAreRecorded) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR other{};
    other.Type = 5;  // skipped
    // The order is deliberately not port, interrupt, memory, with an unrelated type in front:
    // descriptors must be recognised by type, not by position.
    ASSERT_EQ(Find({other, memory, interrupt, port}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->IoPortStart.QuadPart, StartOf(port));
    EXPECT_EQ(adapter->IoPortLength, port.u.Port.Length);
    EXPECT_EQ(adapter->InterruptLevel, interrupt.u.Interrupt.Level);
    EXPECT_EQ(adapter->InterruptVector, interrupt.u.Interrupt.Vector);
    EXPECT_EQ(adapter->MemoryStart.QuadPart, StartOf(memory));
    EXPECT_EQ(adapter->MemoryLength, memory.u.Memory.Length);
    EXPECT_TRUE(Events().empty());
}

TEST_F(ResourceListTest, TheLastDescriptorOfATypeWins) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR second = port;
    SetStart(second, StartOf(port) + 0x100);
    second.u.Port.Length = 0x80;
    // The second port range comes after all the others, so the scan must run to the end of the
    // list even once every kind has been found.
    ASSERT_EQ(Find({port, interrupt, memory, second}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter->IoPortStart.QuadPart, StartOf(second));
    EXPECT_EQ(adapter->IoPortLength, 0x80u);
}

struct MissingCase {
    // True means that the descriptor is put in the list.
    bool port, interrupt, memory;
    ULONG detail;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << (c.port ? "" : "no port range ") << (c.interrupt ? "" : "no interrupt ") << (c.memory ? "" : "no memory range");
}

class MissingResourceTest : public ResourceListTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingResourceTest, LogsWhichOneIsMissing) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> list;
    if (GetParam().port) list.push_back(port);
    if (GetParam().interrupt) list.push_back(interrupt);
    if (GetParam().memory) list.push_back(memory);
    // Unlike a null list, a list lacking a resource returns the conflict status.
    EXPECT_EQ(Find(list), NDIS_STATUS_RESOURCE_CONFLICT);
    ExpectOneEntry(Events(), kResourceConflict, {GetParam().detail});
}

// Only the first gap is logged, in the order port, interrupt, memory. The last case lacks both
// interrupt and memory and expects 0x604 alone; the empty list expects 0x603.
INSTANTIATE_TEST_SUITE_P(Lists, MissingResourceTest,
                         ::testing::Values(MissingCase{false, false, false, 0x603},  // Count 0
                                           MissingCase{false, true, true, 0x603},
                                           MissingCase{true, false, true, 0x604},
                                           MissingCase{true, true, false, 0x605},
                                           MissingCase{true, false, false, 0x604}));

TEST_F(ResourceListTest, NoListAtAllIsNotAnAdapter) {
    emu::HostCall call(machine);
    EXPECT_EQ(FindAdapter(adapter, nullptr), NDIS_STATUS_ADAPTER_NOT_FOUND);
    // The status says that no adapter was found, yet the logged code is the resource conflict one,
    // told apart by detail 0x602.
    ExpectOneEntry(Events(), kResourceConflict, {0x602});
}

struct StationCase {
    sim::MacAddress mac;
    bool valid;
};

void PrintTo(const StationCase& c, std::ostream* os) {
    for (std::size_t i = 0; i < c.mac.size(); ++i)
        *os << (i ? ":" : "") << std::hex << unsigned(c.mac[i]) << std::dec;
}

class StationAddressTest : public AdapterTest, public ::testing::WithParamInterface<StationCase> {};

TEST_P(StationAddressTest, GroupAddressesAreRefused) {
    sim::ControllerConfig config = DefaultController();
    config.mac = GetParam().mac;
    Plug(config);
    NDIS_STATUS status = StartUpTo(Step::StationAddress);
    // Checked for valid and refused addresses alike: the permanent address is recorded even when
    // start-up then fails.
    EXPECT_EQ(std::memcmp(adapter->PermanentAddress, GetParam().mac.data(), 6), 0);
    if (GetParam().valid) {
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(adapter->CurrentAddress, GetParam().mac.data(), 6), 0);
        EXPECT_TRUE(Events().empty());
    } else {
        EXPECT_EQ(status, NDIS_STATUS_INVALID_ADDRESS);
        // The empty braces mean that the entry carries no values.
        ExpectOneEntry(Events(), NDIS_ERROR_CODE_NETWORK_ADDRESS, {});
        const UCHAR zero[6] = {};
        EXPECT_EQ(std::memcmp(adapter->CurrentAddress, zero, 6), 0);  // untouched
    }
    // The fixture's teardown frees the record: the mapping and the port range
    // registered before the failure must be released with it.
}

// Bit 0 of the first byte marks a group address. It is set in 0x01 and 0xFF, which are refused,
// and clear in 0x00, so the all-zero address is accepted too.
INSTANTIATE_TEST_SUITE_P(Addresses, StationAddressTest,
                         ::testing::Values(StationCase{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, true},
                                           StationCase{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
                                           StationCase{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, false},
                                           StationCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false}));

TEST_F(AdapterTest, AnAcceptedOverrideStaysTheCurrentAddress) {
    // The first byte, 0x02, has the group bit clear, so this override is acceptable.
    Plug().setNetworkAddress({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    ASSERT_EQ(StartUpTo(Step::StationAddress), NDIS_STATUS_SUCCESS);
    const UCHAR expectedCurrent[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    const UCHAR expectedPermanent[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(adapter->CurrentAddress, expectedCurrent, 6), 0);
    // The permanent address still comes from the controller, not from the override.
    EXPECT_EQ(std::memcmp(adapter->PermanentAddress, expectedPermanent, 6), 0);
}

TEST_F(AdapterTest, PciAccessorsMoveOneByteOrOneWord) {
    ASSERT_EQ(StartUpTo(Step::FindAdapter), NDIS_STATUS_SUCCESS);
    emu::HostCall call(machine);
    uint16_t before = controller->configWord(0x04);

    USHORT command = 0;
    // The accessors return the number of bytes moved: 2 for a word, 1 for a byte.
    EXPECT_EQ(ReadPciConfigWord(&adapter->Hw, 0x04, &command), 2u);
    EXPECT_EQ(command, before);
    // Writes back the value just read, so the command register must end up unchanged.
    EXPECT_EQ(WritePciConfigWord(&adapter->Hw, 0x04, command), 2u);
    EXPECT_EQ(controller->configWord(0x04), before);

    // Only the low byte or word of the value is written.
    EXPECT_EQ(WritePciConfigByte(&adapter->Hw, 0x0D, 0x1240), 1u);
    // 0x1240 is cut to its low byte, 0x40.
    EXPECT_EQ(controller->configByte(0x0D), 0x40);
    EXPECT_EQ(WritePciConfigWord(&adapter->Hw, 0x68, 0xABCD0008), 2u);
    // The low word of 0xABCD0008 is 0x0008, stored low byte first: 0x08 at 0x68 and 0x00 at 0x69.
    // The upper half, 0xABCD, is dropped.
    EXPECT_EQ(controller->configByte(0x68), 0x08);
    EXPECT_EQ(controller->configByte(0x69), 0x00);

    // A byte read fills only the byte it is given.
    ULONG wide = 0xAAAAAAAA;
    EXPECT_EQ(ReadPciConfigByte(&adapter->Hw, 0x0D, reinterpret_cast<UCHAR*>(&wide)), 1u);
    // The 0x40 written above lands in the lowest byte in memory, and the three 0xAA bytes beside
    // it must survive.
    EXPECT_EQ(wide, 0xAAAAAA40u);
}

}  // namespace
