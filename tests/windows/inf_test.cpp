// gbe8.inf against the driver: the hardware ids are the devices discovery
// accepts, the keywords are the configuration table with its defaults and
// ranges, the interface settings are what the adapter reports, and the
// install and service settings are those of a PCI Ethernet miniport whose
// image is gbe8.sys.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "tests/support/live_adapter.h"
#include "tests/windows/driver_tables.h"
#include "tests/windows/inf.h"
#include "tools/gbe8sim/variants.h"

namespace gbe8::test {

// Found by the test framework next to the type; names a failing case.
void PrintTo(const DriverKeyword& k, std::ostream* os) { *os << k.keyword; }

namespace {

constexpr const char* kInstallSection = "Gbe8.ndi";
// Kept in lower case and with its trailing backslash, because one test looks for it unchanged at
// the start of an already lower-cased subkey. A capital letter here would make that test skip
// every keyword.
constexpr const char* kParams = "ndi\\params\\";
// The keyword NdisReadNetworkAddress reads.
constexpr const char* kNetworkAddress = "NetworkAddress";

// The values the install section writes under one key.
std::vector<InfRegistryValue> RegistryKey(const Inf& inf, const std::string& subkey) {
    // Both sides are lowered because registry key names ignore case. The match is on the whole
    // subkey, so the values of a keyword's enum subkey are not among those of the keyword itself.
    // Order follows the INF, and the result is empty when nothing is written there.
    std::vector<InfRegistryValue> found;
    for (const auto& v : inf.registry(kInstallSection)) {
        if (Lower(v.subkey) == Lower(subkey)) found.push_back(v);
    }
    return found;
}

// The first match wins when a name is written twice. A value that is absent gives nullopt, which
// never compares equal to a string, so the tests can tell it from one written with empty data.
std::optional<std::string> RegistryValue(const Inf& inf, const std::string& subkey, const std::string& name) {
    for (const auto& v : RegistryKey(inf, subkey)) {
        if (Lower(v.name) == Lower(name)) return v.data;
    }
    return std::nullopt;
}

// Each test gets its own freshly read INF. The fatal check in SetUp keeps a test body from running
// on an unreadable file, where loops over sections would have nothing to check.
class InfTest : public emu::EmuTest {
protected:
    void SetUp() override { ASSERT_FALSE(inf.empty()) << "cannot read " << GBE8_INF_PATH; }

    std::vector<InfRegistryValue> Key(const std::string& subkey) const { return RegistryKey(inf, subkey); }
    std::optional<std::string> Value(const std::string& subkey, const std::string& name) const {
        return RegistryValue(inf, subkey, name);
    }

    const Inf inf = Inf::Load(GBE8_INF_PATH);
};

// Lower-case hex, padded to four digits, to match the lowered ids of the INF: 0x1234 and 0x00ab
// give pci\ven_1234&dev_00ab. That is 21 characters, well within the buffer.
std::string HardwareId(std::uint16_t vendor, std::uint16_t device) {
    char id[32];
    std::snprintf(id, sizeof(id), "pci\\ven_%04x&dev_%04x", vendor, device);
    return id;
}

TEST_F(InfTest, VersionIsANetClassDriverOfTheDriversVersion) {
    EXPECT_EQ(inf.value("Version", "Signature"), "$Windows NT$");
    EXPECT_EQ(inf.value("Version", "Class"), "Net");
    EXPECT_EQ(Lower(inf.value("Version", "ClassGUID").value_or("")), "{4d36e972-e325-11ce-bfc1-08002be10318}");
    std::string version;
    for (const auto& line : inf.lines("Version")) {
        // DriverVer holds a date and then a version, so only a line of two fields counts. Without
        // one the version stays empty and the prefix check below fails.
        if (Lower(line.key) == "driverver" && line.fields.size() == 2) version = line.fields[1];
    }
    const std::string driver = std::to_string(kDriverMajorVersion) + "." + std::to_string(kDriverMinorVersion) + ".";
    EXPECT_EQ(version.rfind(driver, 0), 0u) << "DriverVer " << version << " is not driver version " << driver;
}

TEST_F(InfTest, HardwareIdsAreExactlyTheDevicesDiscoveryAccepts) {
    std::set<std::string> expected;
    for (std::uint16_t device : DriverDeviceIds()) expected.insert(HardwareId(DriverVendorId(), device));

    std::set<std::string> listed;
    for (const auto& manufacturer : inf.lines("Manufacturer")) {
        // The first field is the base name of the models sections and each further field a target
        // system, so a line with fewer than two names no decorated section.
        ASSERT_GE(manufacturer.fields.size(), 2u);
        const std::string& models = manufacturer.fields[0];
        for (std::size_t i = 1; i < manufacturer.fields.size(); ++i) {
            // Only 32-bit x86 models: this is a 32-bit driver.
            EXPECT_EQ(Lower(manufacturer.fields[i]).rfind("ntx86", 0), 0u) << manufacturer.fields[i];
            // Windows joins the two with a dot: base Gbe8 and target NTx86.6.0 name the section
            // Gbe8.NTx86.6.0.
            const std::string section = models + "." + manufacturer.fields[i];
            ASSERT_TRUE(inf.has(section)) << section;
            for (const auto& model : inf.lines(section)) {
                ASSERT_EQ(model.fields.size(), 2u) << model.key;
                EXPECT_EQ(Lower(model.fields[0]), Lower(kInstallSection));
                // The set spans all models sections, so an id repeated under a second target fails
                // here as well as one repeated within a section.
                EXPECT_TRUE(listed.insert(Lower(model.fields[1])).second) << "listed twice: " << model.fields[1];
            }
        }
    }
    // Comparing whole sets catches both directions: a device the driver accepts but the INF omits,
    // and one the INF offers but the driver would turn down.
    EXPECT_EQ(listed, expected);
}

// Each device's name on the Device Manager says what the controllers with
// that id are: gigabit, or Fast Ethernet only.
TEST_F(InfTest, EachDeviceIsDescribedAsGigabitOrFastEthernetAsItsModelsAre) {
    for (const auto& model : inf.lines("Gbe8.NTx86.6.0")) {
        ASSERT_EQ(model.fields.size(), 2u);
        // Takes the device number from the end of the id: pci\ven_1234&dev_00ab gives 00ab. This
        // relies on ids that end with the device part; a subsystem or revision suffix would yield
        // the wrong four characters.
        const std::string id = model.fields[1].substr(model.fields[1].size() - 4);
        std::vector<gbe8sim::Variant> variants = gbe8sim::MatchingVariants(id);
        ASSERT_FALSE(variants.empty()) << id;
        // The first variant can stand for all of them only because the loop below insists that
        // they agree on speed.
        const bool gigabit = variants.front().gigabit;
        for (const auto& v : variants) ASSERT_EQ(v.gigabit, gigabit) << id << " names models of both speeds";
        EXPECT_NE(model.key.find(gigabit ? "Gigabit Ethernet" : "Fast Ethernet"), std::string::npos)
            << id << ": " << model.key;
    }
}

TEST_F(InfTest, FilesMayBeReplacedOnlyByInstallingAPackage) {
    EXPECT_EQ(inf.value("Version", "PnpLockdown"), "1");
}

TEST_F(InfTest, InstallSectionIsAPhysicalPciEthernetAdapter) {
    EXPECT_EQ(inf.value(kInstallSection, "Characteristics"), "0x84");  // physical, with properties
    EXPECT_EQ(inf.value(kInstallSection, "BusType"), "5");             // PCI
    EXPECT_EQ(Value("Ndi\\Interfaces", "UpperRange"), "ndis5");
    EXPECT_EQ(Value("Ndi\\Interfaces", "LowerRange"), "ethernet");
}

// The NDIS 6.0 interface settings must be what the adapter itself reports
// when it starts.
class InfAdapterTest : public LiveAdapterTest {
protected:
    const Inf inf = Inf::Load(GBE8_INF_PATH);
};

TEST_F(InfAdapterTest, InterfaceSettingsAreWhatTheAdapterReports) {
    ASSERT_FALSE(inf.empty()) << "cannot read " << GBE8_INF_PATH;
    // The attributes are recorded as the adapter starts, so the start must succeed before they are
    // asked for.
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    const auto attributes = binding().generalAttributes();
    ASSERT_TRUE(attributes.has_value());
    // The comparison is of text, so the INF has to write these numbers in plain decimal; the same
    // number in hex would fail.
    EXPECT_EQ(inf.value(kInstallSection, "*IfType"), std::to_string(attributes->IfType));
    EXPECT_EQ(inf.value(kInstallSection, "*MediaType"), std::to_string(attributes->MediaType));
    EXPECT_EQ(inf.value(kInstallSection, "*PhysicalMediaType"), std::to_string(attributes->PhysicalMediumType));
}

TEST_F(InfTest, ServiceRunsGbe8SysAsTheDevicesKernelDriver) {
    const std::string services = std::string(kInstallSection) + ".Services";
    ASSERT_EQ(inf.lines(services).size(), 1u);
    const InfLine& add = inf.lines(services).front();
    ASSERT_EQ(Lower(add.key), "addservice");
    ASSERT_GE(add.fields.size(), 3u);
    EXPECT_EQ(add.fields[1], "2");  // the function driver of the device
    // The service name is written twice in an INF, here and in the AddService line, and both must
    // agree for the device to be tied to its service.
    EXPECT_EQ(Value("Ndi", "Service"), add.fields[0]);

    const std::string& service = add.fields[2];
    EXPECT_EQ(inf.value(service, "ServiceType"), "1");  // kernel driver
    EXPECT_EQ(inf.value(service, "StartType"), "3");    // on demand, when the device appears
    EXPECT_EQ(inf.value(service, "ErrorControl"), "1");
    EXPECT_EQ(inf.value(service, "LoadOrderGroup"), "NDIS");
    // The directory id is still in the text because the parser leaves it for Windows to resolve.
    // It must name the same directory as DefaultDestDir below, or the service would point at a
    // place the file was not copied to.
    EXPECT_EQ(Lower(inf.value(service, "ServiceBinary").value_or("")), "%12%\\gbe8.sys");

    const auto copy = inf.value(kInstallSection, "CopyFiles");
    ASSERT_TRUE(copy.has_value());
    ASSERT_FALSE(inf.lines(*copy).empty());
    EXPECT_EQ(Lower(inf.lines(*copy).front().fields.front()), "gbe8.sys");
    EXPECT_EQ(inf.value("DestinationDirs", "DefaultDestDir"), "12");  // system32\drivers
    EXPECT_TRUE(inf.value("SourceDisksFiles", "gbe8.sys").has_value());
}

TEST_F(InfTest, ListsNoKeywordTheDriverDoesNotRead) {
    std::set<std::string> read;
    for (const auto& k : DriverKeywords()) read.insert(Lower(kParams + k.keyword));
    read.insert(Lower(std::string(kParams) + kNetworkAddress));
    for (const auto& v : inf.registry(kInstallSection)) {
        const std::string key = Lower(v.subkey);
        if (key.rfind(kParams, 0) != 0) continue;
        // Cuts the subkey down to its keyword, so that ndi\params\*speedduplex\enum is looked up
        // as ndi\params\*speedduplex. The search starts behind the 11-character prefix, since
        // otherwise it would stop at the first backslash and leave just ndi. With no further
        // backslash the whole key is kept.
        const std::string param = key.substr(0, key.find('\\', std::string(kParams).size()));
        EXPECT_EQ(read.count(param), 1u) << v.subkey;
    }
}

class InfKeywordTest : public InfTest, public ::testing::WithParamInterface<DriverKeyword> {};

TEST_P(InfKeywordTest, MatchesTheConfigurationTable) {
    const DriverKeyword& k = GetParam();
    const std::string key = kParams + k.keyword;
    ASSERT_FALSE(Key(key).empty()) << k.keyword << " is not in the INF";
    EXPECT_FALSE(Value(key, "ParamDesc").value_or("").empty());
    EXPECT_EQ(Value(key, "default"), std::to_string(k.defaultValue));
    // A required keyword must exist even when nobody opened the properties.
    if (k.required) {
        // An empty subkey means the value is written directly under the root, not below
        // ndi\params, where the description and default of the properties page stand.
        EXPECT_EQ(Value("", k.keyword), std::to_string(k.defaultValue));
    }

    const std::string type = Value(key, "type").value_or("");
    if (type == "enum") {
        std::set<std::string> values, expected;
        for (const auto& v : Key(key + "\\enum")) values.insert(v.name);
        // Every number of the range must be offered and no other: a range of 0 to 3 expects
        // exactly 0, 1, 2 and 3. The 64-bit counter lets the loop end even when the maximum is the
        // largest 32-bit number.
        for (std::uint64_t v = k.minValue; v <= k.maxValue; ++v) expected.insert(std::to_string(v));
        EXPECT_EQ(values, expected);
    } else {
        ASSERT_EQ(type, "int") << k.keyword;
        EXPECT_EQ(Value(key, "min"), std::to_string(k.minValue));
        EXPECT_EQ(Value(key, "max"), std::to_string(k.maxValue));
        EXPECT_EQ(Value(key, "step"), "1");
        EXPECT_EQ(Value(key, "base"), "10");
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigParamTable, InfKeywordTest, ::testing::ValuesIn(DriverKeywords()),
                         [](const auto& info) {
                             std::string name;
                             for (char c : info.param.keyword) {
                                 // Test names may not hold punctuation such as the leading
                                 // asterisk of standard keywords, so *SpeedDuplex becomes
                                 // SpeedDuplex. Two keywords that differ only in punctuation would
                                 // collide. The cast is needed because isalnum is undefined for
                                 // negative characters.
                                 if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                             }
                             return name;
                         });

TEST_F(InfTest, NetworkAddressIsAnOptionalEditFieldOfTwelveHexDigits) {
    const std::string key = std::string(kParams) + kNetworkAddress;
    ASSERT_FALSE(Key(key).empty()) << "no NetworkAddress keyword";
    EXPECT_FALSE(Value(key, "ParamDesc").value_or("").empty());
    EXPECT_EQ(Value(key, "type"), "edit");
    EXPECT_EQ(Value(key, "default"), "");
    EXPECT_EQ(Value(key, "LimitText"), std::to_string(2 * kStationAddressBytes));
    EXPECT_EQ(Value(key, "UpperCase"), "1");
    EXPECT_EQ(Value(key, "Optional"), "1");  // "Not Present": the burned-in address
}

// What an administrator types in the NetworkAddress field, turned into
// bytes as NDIS does before the driver's NdisReadNetworkAddress sees them,
// becomes the adapter's current address when the driver accepts it.
class InfNetworkAddressTest : public InfAdapterTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

std::vector<std::uint8_t> HexDigitPairs(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // Each two digits make one byte, so 02A0 gives 0x02 and 0xA0. An odd last digit is dropped,
    // and stoul throws on a pair that does not start as a number.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_P(InfNetworkAddressTest, TheTypedAddressIsTheAdaptersWhenTheDriverAcceptsIt) {
    ASSERT_FALSE(inf.empty()) << "cannot read " << GBE8_INF_PATH;
    const auto [typed, accepted] = GetParam();
    const std::string text = typed;
    const auto limit = RegistryValue(inf, std::string(kParams) + kNetworkAddress, "LimitText");
    ASSERT_TRUE(limit.has_value());
    ASSERT_LE(text.size(), std::stoul(*limit)) << "the field takes no more";
    const std::vector<std::uint8_t> address = HexDigitPairs(text);
    // Set before Initialize, so that the address is in place when the driver starts.
    Plug().setNetworkAddress(address);
    // A start is expected in the refused cases too: a bad typed address must not keep the adapter
    // from working.
    ASSERT_EQ(Initialize(), NDIS_STATUS_SUCCESS);
    auto current = binding().query(OID_802_3_CURRENT_ADDRESS, kStationAddressBytes).completed();
    ASSERT_EQ(current.status, NDIS_STATUS_SUCCESS);
    std::vector<std::uint8_t> got(current.buffer.begin(), current.buffer.begin() + kStationAddressBytes);
    if (accepted) {
        EXPECT_EQ(got, address) << text;
    } else {
        EXPECT_NE(got, address) << text << " is no address the driver may take";
    }
}

// The first byte decides the full-length cases. 02 and 0E have bit 1 (locally administered) set
// and bit 0 (group) clear; 00 lacks bit 1, and 03 has bit 0 set.
INSTANTIATE_TEST_SUITE_P(Typed, InfNetworkAddressTest,
                         ::testing::Values(std::pair{"02A0B1C2D3E4", true}, std::pair{"0EFFFFFFFFFE", true},
                                           std::pair{"00A0B1C2D3E4", false},  // universally administered
                                           std::pair{"03A0B1C2D3E4", false},  // a group address
                                           std::pair{"02A0B1C2D3", false}));  // too short

TEST_F(InfTest, SpeedDuplexChoicesSayWhatTheDriverForces) {
    const std::string key = std::string(kParams) + "*SpeedDuplex\\enum";
    ASSERT_FALSE(Key(key).empty());
    for (const auto& choice : Key(key)) {
        // The value's name is the number stored when the choice is picked, and its data is the
        // text shown. Decoding the number as the driver does ties the text to the real effect:
        // speed 100 with duplex 2 must read "100 Mbps Full Duplex", and speed 0 means nothing is
        // forced.
        const ForcedLink forced = DecodedSpeedDuplex(static_cast<std::uint32_t>(std::stoul(choice.name)));
        const std::string expected = forced.speed == 0
                                         ? "Auto Negotiation"
                                         : std::to_string(forced.speed) + " Mbps " +
                                               (forced.duplex == 2 ? "Full" : "Half") + " Duplex";
        EXPECT_EQ(choice.data, expected) << "*SpeedDuplex " << choice.name;
    }
}

}  // namespace
}  // namespace gbe8::test
