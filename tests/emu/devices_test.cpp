// The PCI bus: BAR assignment, resource lists, configuration space, port
// ranges and their decoding, the memory window and the port-access trace.
#include "platform_fixture.h"

namespace emu::test {
namespace {

class DevicesTest : public PlatformTest {
protected:
    static std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors(Binding& b) {
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> out;
        PNDIS_RESOURCE_LIST list = b.resources();
        // A binding without a resource list gives null here, which comes out as an empty vector,
        // the same as a list with a count of zero. A test that cares about the difference has to
        // look at resources() itself.
        for (ULONG i = 0; list && i < list->Count; ++i)
            out.push_back(list->PartialDescriptors[i]);
        return out;
    }
    static std::vector<UCHAR> types(Binding& b) {
        std::vector<UCHAR> out;
        for (const auto& d : descriptors(b))
            out.push_back(d.Type);
        return out;
    }
};

TEST_F(DevicesTest, BindingPlugsTheDeviceAndCallsNothingOfTheDriver) {
    bool initialised = false;
    // Would fail the initialization if it were called. The test needs it only to set the flag,
    // which must still be false after the binding.
    fake.initialize = [&](NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
        initialised = true;
        return NDIS_STATUS_FAILURE;
    };
    Binding& b = bound();
    EXPECT_EQ(device.attaches, 1);
    EXPECT_TRUE(device.attached());
    EXPECT_FALSE(initialised);
    EXPECT_EQ(b.phase(), AdapterPhase::Bound);
    ndis.unbind(b);
    EXPECT_EQ(device.detaches, 1);
}

TEST_F(DevicesTest, ResourceListComesFromTheBars) {
    Binding& b = bound();
    auto d = descriptors(b);
    // The order matters beyond this test: others take the port range from descriptor 0 and the
    // memory range from descriptor 1 without looking at the type.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].Type, CmResourceTypePort);
    EXPECT_GE(LONGLONG(d[0].u.Port.Start.QuadPart), 0xC000);
    EXPECT_EQ(LONGLONG(d[0].u.Port.Length), FakeDevice::kIoSize);
    EXPECT_EQ(d[1].Type, CmResourceTypeMemory);
    EXPECT_GE(LONGLONG(d[1].u.Memory.Start.QuadPart), 0xF0000000ll);
    EXPECT_EQ(LONGLONG(d[1].u.Memory.Length), FakeDevice::kMemorySize);
    EXPECT_EQ(d[2].Type, CmResourceTypeInterrupt);
    EXPECT_NE(LONGLONG(d[2].u.Interrupt.Vector), 0u);
    // A second device of the same kind, bound while the first still is, must get ports, memory and
    // a vector of its own.
    FakeDevice second;
    Binding& b2 = ndis.bind(second);
    auto d2 = descriptors(b2);
    EXPECT_NE(LONGLONG(d2[0].u.Port.Start.QuadPart), LONGLONG(d[0].u.Port.Start.QuadPart));
    EXPECT_NE(LONGLONG(d2[1].u.Memory.Start.QuadPart), LONGLONG(d[1].u.Memory.Start.QuadPart));
    EXPECT_NE(LONGLONG(d2[2].u.Interrupt.Vector), LONGLONG(d[2].u.Interrupt.Vector));
    EXPECT_NE(b2.handle(), b.handle());
    ndis.unbind(b2);
}

TEST_F(DevicesTest, ResourceListCanBeShapedByTheTest) {
    struct Case {
        const char* name;
        BindOptions options;
        bool null;
        std::vector<UCHAR> types;
    };
    CM_PARTIAL_RESOURCE_DESCRIPTOR port{};
    port.Type = CmResourceTypePort;
    port.u.Port.Length = 7;
    // The options name the source of the list, then the types to leave out, the types to add and
    // an explicit list. In the expected values 1 is a port, 2 an interrupt and 3 memory. An added
    // port is placed beside the existing one, before memory and interrupt, hence 1, 1, 3, 2.
    std::vector<Case> cases = {
        {"none", {BindOptions::Resources::None, {}, {}, {}}, true, {}},
        {"empty", {BindOptions::Resources::Empty, {}, {}, {}}, false, {}},
        {"no interrupt", {BindOptions::Resources::FromBars, {CmResourceTypeInterrupt}, {}, {}}, false, {1, 3}},
        {"two ports", {BindOptions::Resources::FromBars, {}, {CmResourceTypePort}, {}}, false, {1, 1, 3, 2}},
        {"explicit", {BindOptions::Resources::Explicit, {}, {}, {port}}, false, {1}},
    };
    for (auto& c : cases) {
        FakeDevice dev;
        Binding& b = ndis.bind(dev, c.options);
        EXPECT_EQ(b.resources() == nullptr, c.null) << c.name;
        EXPECT_EQ(types(b), c.types) << c.name;
        ndis.unbind(b);
    }
}

TEST_F(DevicesTest, InitializeHandsOverTheResourceList) {
    PNDIS_RESOURCE_LIST seen = nullptr;
    fake.initialize = [&](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) {
        seen = p->AllocatedResources;
        EXPECT_EQ(p->Header.Type, NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS);
        // The replaced handler passes the call on to the default one, so the adapter really
        // initializes and can be halted at the end.
        return fake.defaultInitialize(h, p);
    };
    Binding& b = bound();
    ASSERT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
    // Compares pointers and not contents: the miniport receives the very list the binding reports.
    EXPECT_EQ(seen, b.resources());
    b.halt();
}

TEST_F(DevicesTest, ConfigurationSpaceGoesToTheDevice) {
    Binding& b = bound();
    HostCall call(machine);
    UCHAR id[4] = {};
    EXPECT_EQ(NdisMGetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 0, id, 4), 4u);
    // PCI configuration space is little-endian, so the low byte comes first: EC and 10 in id[0]
    // and id[1] make 0x10EC.
    EXPECT_EQ(id[0] | id[1] << 8, 0x10EC);
    EXPECT_EQ(id[2] | id[3] << 8, 0x8169);
    UCHAR big[300];
    // Asks for 300 bytes but gets 256, the size of conventional configuration space. The count
    // returned is what was transferred, not what was requested.
    EXPECT_EQ(NdisMGetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 0, big, sizeof big), 256u) << "bytes transferred";
    USHORT cmd = 0x0017;
    // Offset 4 is the command register. The value is read back below, so the write has to have
    // reached the device's configuration space.
    EXPECT_EQ(NdisMSetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 4, &cmd, 2), 2u);
    USHORT back = 0;
    NdisMGetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 4, &back, 2);
    EXPECT_EQ(back, 0x0017);
    EXPECT_EQ(NdisMGetBusData(b.handle(), 7, 0, id, 4), 0u) << "only configuration space";
}

TEST_F(DevicesTest, PortRangeMustLieInTheIoBar) {
    Binding& b = bound();
    UINT base = b.resources()->PartialDescriptors[0].u.Port.Start.LowPart;
    HostCall call(machine);
    PVOID io = nullptr;
    // 0xF0 + 0x20 is 0x110, past the 0x100 ports of the BAR, though the range starts inside it.
    // The next call tries the other side, a range that ends exactly where the BAR begins.
    EXPECT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base + 0xF0, 0x20), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base - 0x10, 0x10), NDIS_STATUS_RESOURCE_CONFLICT);
    ASSERT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base, 0x100), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(io), base) << "the port number itself";
    // The length does not match the registration, so this is recorded and releases nothing. The
    // range is still registered, which is why the full-length call below succeeds with nothing
    // recorded.
    NdisMDeregisterIoPortRange(b.handle(), base, 0x80, io);
    expectOnly(Rule::FreeUnknown);
    NdisMDeregisterIoPortRange(b.handle(), base, 0x100, io);
    expectClean();
}

// What a port reaches follows each change of the registered ranges, however
// often the same port was reached before.
TEST_F(DevicesTest, APortReachesTheDeviceOnlyThroughARangeRegisteredNow) {
    Binding& b = bound();
    const UINT base = b.resources()->PartialDescriptors[0].u.Port.Start.LowPart;
    std::vector<std::uint32_t> offsets;
    device.onWrite = [&](std::uint32_t offset, unsigned, std::uint32_t) { offsets.push_back(offset); };
    HostCall call(machine);
    PVOID io = nullptr;
    // Writes one byte to the port and returns the offsets at which the device saw a write. The
    // vector is emptied first, so an empty result means that this very write did not arrive.
    auto poke = [&](UINT port) {
        offsets.clear();
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(port)), 0x42);
        return offsets;
    };
    const std::vector<std::uint32_t> none;
    ASSERT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base, 0x100), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(poke(base + 0x40), std::vector<std::uint32_t>{0x40u});
    EXPECT_EQ(poke(base + 0x40), std::vector<std::uint32_t>{0x40u}) << "again";
    expectClean();

    NdisMDeregisterIoPortRange(b.handle(), base, 0x100, io);
    // The same port worked twice just before. Any lookup remembered from those accesses must be
    // dropped when the range is deregistered.
    EXPECT_EQ(poke(base + 0x40), none) << "after the range went";
    expectOnly(Rule::PortOutsideRange);

    // Registers the same base with only 0x20 ports, so offset 4 is reachable again while 0x40,
    // which worked under the wider range, is not.
    ASSERT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base, 0x20), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(poke(base + 4), std::vector<std::uint32_t>{4u});
    EXPECT_EQ(poke(base + 0x40), none) << "beyond the narrower range";
    expectOnly(Rule::PortOutsideRange);
    NdisMDeregisterIoPortRange(b.handle(), base, 0x20, io);
}

// A device with two I/O BARs: an access in the second reaches the device
// relative to the second BAR's start.
class TwoIoBarDevice : public FakeDevice {
public:
    std::vector<Bar> bars() const override { return {{Bar::Kind::Io, kIoSize}, {Bar::Kind::Io, 0x20}}; }
};

TEST_F(DevicesTest, PortOffsetIsRelativeToTheBarHoldingThePort) {
    TwoIoBarDevice two;
    // The driver is loaded by hand and this device bound directly, because bound() binds the
    // fixture's own device, which has a single I/O BAR.
    ASSERT_EQ(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
    Binding& b = ndis.bind(two);
    // With two I/O BARs the second descriptor is a port range as well, here the one for the second
    // BAR.
    UINT second = b.resources()->PartialDescriptors[1].u.Port.Start.LowPart;
    std::vector<std::uint32_t> offsets;
    two.onWrite = [&](std::uint32_t offset, unsigned, std::uint32_t) { offsets.push_back(offset); };
    HostCall call(machine);
    PVOID io = nullptr;
    ASSERT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), second, 0x20), NDIS_STATUS_SUCCESS);
    WRITE_PORT_UCHAR(static_cast<PUCHAR>(io) + 4, 0x42);
    // The device must see 4. An offset counted from the first BAR would give a different number.
    EXPECT_EQ(offsets, std::vector<std::uint32_t>{4u});
    NdisMDeregisterIoPortRange(b.handle(), second, 0x20, io);
    ndis.unbind(b);
}

TEST_F(DevicesTest, APortPointerBeyondTheIoSpaceReachesNoDevice) {
    FakeMiniport::Options o;
    o.claimPorts = true;
    Binding& b = initialized(o);
    auto base = reinterpret_cast<std::uintptr_t>(fake.adapter->ioBase);
    // Bits above the 16-bit port space, each still set in a 32-bit pointer.
    const std::uintptr_t garbage[] = {std::uintptr_t{1} << 16, std::uintptr_t{0x7000} << 16,
                                      ~std::uintptr_t{0} << 20};
    {
        HostCall call(machine);
        // Counted from here because the initialization may have written to the device already.
        int before = device.writes;
        for (std::uintptr_t high : garbage) {
            // The low 16 bits are still a valid, registered port, so cutting the pointer down to a
            // port number would wrongly reach the device.
            WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(base | high), 0x42);
            EXPECT_EQ(device.writes, before) << std::hex << (base | high);
            expectOnly(Rule::PortOutsideRange);
        }
        // The unchanged pointer still works, which shows that the refusals above came from the
        // high bits and left the range registered.
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(base), 0x42);
        EXPECT_EQ(device.writes, before + 1);
    }
    b.halt();
}

TEST_F(DevicesTest, PortAccessesReachTheDeviceAtTheirOffsetAndWidth) {
    FakeMiniport::Options o;
    o.claimPorts = true;
    Binding& b = initialized(o);
    auto* io = static_cast<PUCHAR>(fake.adapter->ioBase);
    struct Write {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t value;
        // Needed to compare the whole recorded sequence as vectors, which checks order, offset,
        // width and value at once.
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    device.onWrite = [&](std::uint32_t offset, unsigned width, std::uint32_t value) {
        writes.push_back({offset, width, value});
    };
    const int readsBefore = device.reads;
    {
        HostCall call(machine);
        // The three accesses lie side by side without overlapping: 0x20 for one byte, 0x22 for two
        // and 0x24 for four. Each read below can therefore expect exactly the value written at its
        // offset.
        WRITE_PORT_UCHAR(io + 0x20, 0xAB);
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(io + 0x22), 0x1234);
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(io + 0x24), 0xDEADBEEF);
        EXPECT_EQ(READ_PORT_UCHAR(io + 0x20), 0xAB);
        EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(io + 0x22)), 0x1234);
        EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(io + 0x24)), 0xDEADBEEFu);
    }
    // The registers hold bytes in little-endian order, so 0x1234 is stored as 0x34 at 0x22 and
    // 0x12 at 0x23.
    EXPECT_EQ(device.regs[0x22], 0x34);
    EXPECT_EQ(device.regs[0x23], 0x12);
    EXPECT_EQ(writes, (std::vector<Write>{{0x20, 1, 0xAB}, {0x22, 2, 0x1234}, {0x24, 4, 0xDEADBEEF}}));
    EXPECT_EQ(device.reads, readsBefore + 3);
    // The callback refers to the local vector. It is removed before the halt so that writes made
    // during the halt do not go through it.
    device.onWrite = nullptr;
    b.halt();
}

TEST_F(DevicesTest, AccessOutsideTheRegisteredRangeReadsAllOnes) {
    Binding& b = bound();
    UINT base = b.resources()->PartialDescriptors[0].u.Port.Start.LowPart;
    HostCall call(machine);
    PVOID io = nullptr;
    ASSERT_EQ(NdisMRegisterIoPortRange(&io, b.handle(), base, 0x10), NDIS_STATUS_SUCCESS);
    auto at = [&](UINT off) { return reinterpret_cast<std::uintptr_t>(io) + off; };
    int before = device.reads;
    // Two bytes from 0x0F cover 0x0F and 0x10, and the 0x10 registered ports end at 0x0F. One byte
    // outside is enough to refuse the whole access.
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(at(0x0F))), 0xFFFF) << "straddles the end";
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(at(0x40))), 0xFFFFFFFFu);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(at(0x40)), 1);
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(std::uintptr_t{0x60})), 0xFF) << "no device decodes it";
    EXPECT_EQ(device.reads, before) << "nothing reached the device";
    auto v = takeViolations();
    // One for each refused access: the straddling read, the 32-bit read, the write at 0x40 and the
    // read of port 0x60.
    EXPECT_EQ(v.size(), 4u);
    for (const auto& x : v)
        EXPECT_EQ(x.rule, Rule::PortOutsideRange);
    NdisMDeregisterIoPortRange(b.handle(), base, 0x10, io);
}

TEST_F(DevicesTest, MemoryWindowMustLieInTheMemoryBar) {
    Binding& b = bound();
    NDIS_PHYSICAL_ADDRESS start = b.resources()->PartialDescriptors[1].u.Memory.Start;
    HostCall call(machine);
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS past = start;
    // Starting 0x800 into the BAR, a window of 0x1000 bytes would end at 0x1800, beyond the BAR,
    // although its start is valid.
    past.QuadPart += 0x800;
    EXPECT_EQ(NdisMMapIoSpace(&va, b.handle(), past, 0x1000), NDIS_STATUS_RESOURCE_CONFLICT);
    ASSERT_EQ(NdisMMapIoSpace(&va, b.handle(), start, 0x1000), NDIS_STATUS_SUCCESS);
    ASSERT_NE(va, nullptr);
    // Reads the last byte of the window through an ordinary pointer, so the whole length must
    // really be accessible.
    EXPECT_EQ(static_cast<std::uint8_t*>(va)[0xFFF], 0);
    // The wrong length is recorded, but the window is released all the same. The correct call
    // below is therefore a second release. Port ranges behave differently: there a wrong length
    // leaves the range registered.
    NdisMUnmapIoSpace(b.handle(), va, 0x800);
    expectOnly(Rule::InvalidParameter);
    NdisMUnmapIoSpace(b.handle(), va, 0x1000);
    expectOnly(Rule::DoubleFree);
}

TEST_F(DevicesTest, HandlesOfOneAdapterDoNotReachAnother) {
    FakeDevice second;
    // Gives the second device a different device ID, so the two reads below can tell which device
    // answered.
    second.putConfig16(0x02, 0x8168);
    Binding& b1 = bound();
    Binding& b2 = ndis.bind(second);
    HostCall call(machine);
    USHORT id1 = 0, id2 = 0;
    NdisMGetBusData(b1.handle(), PCI_WHICHSPACE_CONFIG, 2, &id1, 2);
    NdisMGetBusData(b2.handle(), PCI_WHICHSPACE_CONFIG, 2, &id2, 2);
    EXPECT_EQ(id1, 0x8169);
    EXPECT_EQ(id2, 0x8168);
    PVOID io = nullptr;
    UINT base1 = b1.resources()->PartialDescriptors[0].u.Port.Start.LowPart;
    // The ports exist and belong to a bound device, but not to the adapter whose handle is used,
    // so the claim is refused.
    EXPECT_EQ(NdisMRegisterIoPortRange(&io, b2.handle(), base1, 0x10), NDIS_STATUS_RESOURCE_CONFLICT);
}

}  // namespace
}  // namespace emu::test
