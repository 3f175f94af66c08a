// Fault injection: every site can be made to fail its next call, every call,
// or the calls a predicate picks, and counts its calls.
#include <map>
#include <set>
#include <stdexcept>

#include "platform_fixture.h"

namespace emu::test {
namespace {

// Runs a table of fault sites through shared tests, then checks the finer controls on their own.
// Each kSites row pairs a site name with an attempt that makes one call of that site and returns
// whether it succeeded. The parameterized tests arm the site by name through machine.faults(), run
// the attempt and compare its result with the site's counters. For rows that need an adapter,
// ready() comes first, so the calls made by the setup are over before a fault is armed or a count
// is taken.
class FaultTest;

// attempt takes the fixture by reference while the fixture takes SiteCase as its parameter type,
// hence the forward declaration of FaultTest above.
struct SiteCase {
    const char* site;
    bool needsAdapter;  // the attempt uses the initialised adapter (made before arming)
    // Makes one call of the site; true if it succeeded (and undoes it).
    std::function<bool(FaultTest&)> attempt;
};

// GoogleTest finds this by argument-dependent lookup and shows the site name for a parameter
// instead of a dump of its bytes.
void PrintTo(const SiteCase& c, std::ostream* os) {
    *os << c.site;
}

// The members are public because the attempts are lambdas outside the class: they reach the
// platform only through m(), stack(), drv() and spare.
class FaultTest : public PlatformTest, public ::testing::WithParamInterface<SiteCase> {
public:
    // An initialised adapter with scatter/gather DMA, and a second one only bound.
    void ready() {
        // b doubles as the flag that the setup has run, so a second call neither initialises nor
        // binds again.
        if (b)
            return;
        FakeMiniport::Options o;
        o.registerDma = true;
        // The list is freed in the handler that receives it, so the sg-list attempt has no mapping
        // left to undo. ctx is the NET_BUFFER which that attempt passes as its context.
        fake.processSgList = [](FakeAdapter& a, PSCATTER_GATHER_LIST list, PVOID ctx) {
            NdisMFreeNetBufferSGList(a.dma, list, static_cast<PNET_BUFFER>(ctx));
        };
        // The shared-memory-async attempt sees no address, only a pending status, so its memory is
        // given back here. A null va leaves nothing to free.
        fake.sharedMemoryComplete = [](FakeAdapter& a, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID) {
            if (va)
                NdisMFreeSharedMemory(a.handle, len, TRUE, va, *pa);
        };
        b = &initialized(o);
        // The spare is not initialised here, so the attempts can register DMA, claim ports, map
        // memory or connect an interrupt on it without meeting a registration the fake miniport
        // made on b.
        spare = &ndis.bind(spareDevice);
        // The config-read and network-address attempts look up these two values, and both must
        // succeed while their sites are unarmed.
        spare->setKeyword("Present", 7);
        spare->setNetworkAddress({2, 0, 0, 0, 0, 1});
    }
    void TearDown() override {
        // b stays null for rows that never called ready(). The halt comes before the base teardown
        // because it still runs the fake driver on the platform.
        if (b)
            b->halt();
        PlatformTest::TearDown();
    }
    Machine& m() { return machine; }
    Ndis& stack() { return ndis; }
    FakeMiniport& drv() { return fake; }

    Binding* b = nullptr;
    Binding* spare = nullptr;
    FakeDevice spareDevice;
};

// Makes a pool whose lists come with a NET_BUFFER, which NdisAllocateNetBufferAndNetBufferList
// requires. Null when the nbl-pool site fails; the nbl and sg-list attempts use the handle
// unchecked because they run with only their own site armed. The caller frees the pool.
NDIS_HANDLE makePool() {
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = kTag;
    return NdisAllocateNetBufferListPool(nullptr, &p);
}

// Folds the status into a handle or null. The config-open attempt reports the null as its failure,
// while config-read and network-address rely on a handle, since config-open is not armed when they
// run. The caller closes the handle.
NDIS_HANDLE openConfig(NDIS_HANDLE adapter) {
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof(o)};
    o.NdisHandle = adapter;
    NDIS_HANDLE h = nullptr;
    return NdisOpenConfigurationEx(&o, &h) == NDIS_STATUS_SUCCESS ? h : nullptr;
}

// An attempt must call its own site exactly once, because the tests expect the count to grow by
// one and failNth(site, 2) to hit the second attempt. It may call other sites for its scaffolding,
// as each test arms just one. It must also leave the adapter ready for the next attempt, which can
// be expected to succeed.
const SiteCase kSites[] = {
    {"pool", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 64, kTag, LowPoolPriority);
         if (p)
             NdisFreeMemory(p, 0, 0);
         return p != nullptr;
     }},
    {"shared-memory", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         PVOID va;
         NDIS_PHYSICAL_ADDRESS pa;
         // The function returns void, so a refusal shows only as a null va. The free below has to
         // repeat the length and the cached flag of the allocation.
         NdisMAllocateSharedMemory(t.spare->handle(), 2000000, TRUE, &va, &pa);
         if (va)
             NdisMFreeSharedMemory(t.spare->handle(), 2000000, TRUE, va, pa);
         return va != nullptr;
     }},
    {"shared-memory-async", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         // Pending is the success result here; the completion handler set in ready() receives the
         // memory and frees it. The call takes the DMA handle, so it uses the initialised adapter
         // and not the spare.
         return NdisMAllocateSharedMemoryAsync(t.drv().adapter->dma, 2000000, TRUE, nullptr) == NDIS_STATUS_PENDING;
     }},
    {"mdl", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         static char buf[64];
         PMDL m = NdisAllocateMdl(nullptr, buf, sizeof buf);
         if (m)
             NdisFreeMdl(m);
         return m != nullptr;
     }},
    {"nbl", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         // The pool passes through the nbl-pool site, so arming nbl fails the list alone. The pool
         // is freed whether or not the list was made.
         NDIS_HANDLE pool = makePool();
         PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
         if (l)
             NdisFreeNetBufferList(l);
         NdisFreeNetBufferListPool(pool);
         return l != nullptr;
     }},
    {"nbl-pool", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_HANDLE pool = makePool();
         if (pool)
             NdisFreeNetBufferListPool(pool);
         return pool != nullptr;
     }},
    {"lookaside", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         NPAGED_LOOKASIDE_LIST list{};
         // A list set up afresh is empty, so the allocation cannot be served by an entry that an
         // earlier attempt gave back. The entry must be returned before the list is deleted.
         ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
         PVOID e = ExAllocateFromNPagedLookasideList(&list);
         if (e)
             ExFreeToNPagedLookasideList(&list, e);
         ExDeleteNPagedLookasideList(&list);
         return e != nullptr;
     }},
    {"sg-dma", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_SG_DMA_DESCRIPTION d{};
         d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, 1, sizeof(d)};
         d.MaximumPhysicalMapping = 1600;
         // The handler is empty because no buffer is mapped through this registration. It is
         // dropped again on success so that the next attempt finds the spare unregistered.
         d.ProcessSGListHandler = [](PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {};
         NDIS_HANDLE h = nullptr;
         bool ok = NdisMRegisterScatterGatherDma(t.spare->handle(), &d, &h) == NDIS_STATUS_SUCCESS;
         if (ok)
             NdisMDeregisterScatterGatherDma(h);
         return ok;
     }},
    {"sg-list", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         FakeAdapter& a = *t.drv().adapter;
         PVOID va;
         NDIS_PHYSICAL_ADDRESS pa;
         // The memory, MDL, pool and list only prepare the one mapping call below. They belong to
         // other sites, so they are used without checks while sg-list is the armed one.
         NdisMAllocateSharedMemory(a.handle, 100, TRUE, &va, &pa);
         PMDL mdl = NdisAllocateMdl(a.handle, va, 100);
         NDIS_HANDLE pool = makePool();
         PNET_BUFFER_LIST l = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 100);
         std::vector<std::uint8_t> buf(a.sgListSize);
         // The second FirstNetBuffer is the context that reaches processSgList, which frees the
         // list through it. The mapping is thus gone before the NET_BUFFER, the MDL and the memory
         // under it are released below.
         bool ok = NdisMAllocateNetBufferSGList(a.dma, l->FirstNetBuffer, l->FirstNetBuffer, 1, buf.data(),
                                                a.sgListSize) == NDIS_STATUS_SUCCESS;
         NdisFreeNetBufferList(l);
         NdisFreeNetBufferListPool(pool);
         NdisFreeMdl(mdl);
         NdisMFreeSharedMemory(a.handle, 100, TRUE, va, pa);
         return ok;
     }},
    {"map-locked-pages", false,
     [](FaultTest& t) {
         HostCall c(t.m());
         static char buf[64];
         PMDL m = NdisAllocateMdl(nullptr, buf, sizeof buf);
         // With the bugcheck argument FALSE a failed mapping comes back as null, which is the
         // result tested. The MDL itself comes from the mdl site and exists even when this call is
         // refused.
         bool ok = MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority) != nullptr;
         NdisFreeMdl(m);
         return ok;
     }},
    {"config-open", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_HANDLE h = openConfig(t.spare->handle());
         if (h)
             NdisCloseConfiguration(h);
         return h != nullptr;
     }},
    {"config-read", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_HANDLE h = openConfig(t.spare->handle());
         NDIS_STRING kw = NDIS_STRING_CONST("Present");
         NDIS_STATUS s;
         PNDIS_CONFIGURATION_PARAMETER p;
         // The read returns void and reports through s. Opening the configuration is a site of its
         // own, so h is valid while only config-read is armed.
         NdisReadConfiguration(&s, &p, h, &kw, NdisParameterInteger);
         NdisCloseConfiguration(h);
         return s == NDIS_STATUS_SUCCESS;
     }},
    {"network-address", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_HANDLE h = openConfig(t.spare->handle());
         NDIS_STATUS s;
         PVOID addr;
         UINT len;
         NdisReadNetworkAddress(&s, &addr, &len, h);
         NdisCloseConfiguration(h);
         return s == NDIS_STATUS_SUCCESS;
     }},
    {"bus-data", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         UCHAR buf[2];
         // The result is a byte count, so success means that both requested bytes were read.
         return NdisMGetBusData(t.spare->handle(), PCI_WHICHSPACE_CONFIG, 0, buf, 2) == 2;
     }},
    {"io-port", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         // Descriptor 0 of the resource list is read as the port range and descriptor 1, in the
         // next row, as the memory window. An attempt with the two swapped would read the wrong
         // member of the union.
         UINT base = t.spare->resources()->PartialDescriptors[0].u.Port.Start.LowPart;
         PVOID io;
         bool ok = NdisMRegisterIoPortRange(&io, t.spare->handle(), base, 16) == NDIS_STATUS_SUCCESS;
         if (ok)
             NdisMDeregisterIoPortRange(t.spare->handle(), base, 16, io);
         return ok;
     }},
    {"io-space", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_PHYSICAL_ADDRESS start = t.spare->resources()->PartialDescriptors[1].u.Memory.Start;
         PVOID va;
         bool ok = NdisMMapIoSpace(&va, t.spare->handle(), start, 256) == NDIS_STATUS_SUCCESS;
         if (ok)
             NdisMUnmapIoSpace(t.spare->handle(), va, 256);
         return ok;
     }},
    {"interrupt", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic{};
         ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, 1, sizeof(ic)};
         ic.InterruptHandler = [](NDIS_HANDLE, PBOOLEAN, PULONG) -> BOOLEAN { return FALSE; };
         ic.InterruptDpcHandler = [](NDIS_HANDLE, PVOID, PVOID, PVOID) {};
         NDIS_HANDLE h;
         // The registration has to be undone on success: an adapter takes one interrupt, and a
         // second registration would be refused without any fault armed.
         bool ok = NdisMRegisterInterruptEx(t.spare->handle(), nullptr, &ic, &h) == NDIS_STATUS_SUCCESS;
         if (ok)
             NdisMDeregisterInterruptEx(h);
         return ok;
     }},
    {"attributes", true,
     [](FaultTest& t) {
         HostCall c(t.m());
         NDIS_MINIPORT_ADAPTER_ATTRIBUTES attrs{};
         attrs.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                                sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
         attrs.RegistrationAttributes.MiniportAdapterContext = &attrs;
         // Nothing is undone here, so repeated attempts set the attributes of the same spare again
         // and must succeed each time.
         return NdisMSetMiniportAttributes(t.spare->handle(), &attrs) == NDIS_STATUS_SUCCESS;
     }},
    {"register-driver", false,
     [](FaultTest& t) {
         // The registration happens inside DriverEntry, which loadDriver runs, so its failure
         // arrives as the load status. Unloading after a success lets the next attempt load the
         // driver again.
         NDIS_STATUS s = t.stack().loadDriver(&FakeMiniport::DriverEntry);
         if (s == NDIS_STATUS_SUCCESS)
             t.stack().unloadDriver();
         return s == NDIS_STATUS_SUCCESS;
     }},
};

TEST_P(FaultTest, SucceedsUnarmedAndCountsTheCall) {
    const SiteCase& c = GetParam();
    if (c.needsAdapter)
        ready();
    // Taken after ready(), whose setup may call the same site. The exact difference of one also
    // catches an attempt that calls its site twice.
    std::uint64_t before = machine.faults().calls(c.site);
    EXPECT_TRUE(c.attempt(*this));
    EXPECT_EQ(machine.faults().calls(c.site), before + 1);
    EXPECT_EQ(machine.faults().injected(c.site), 0u);
}

TEST_P(FaultTest, FailsTheNthCallAfterArming) {
    const SiteCase& c = GetParam();
    if (c.needsAdapter)
        ready();
    c.attempt(*this);  // calls before arming do not count towards n
    // n counts from 1 at the moment of arming. With n = 2 the three attempts below give true,
    // false, true: the fault is spent after its one injection and needs no disarm.
    machine.faults().failNth(c.site, 2);
    EXPECT_TRUE(c.attempt(*this));
    EXPECT_FALSE(c.attempt(*this));
    EXPECT_TRUE(c.attempt(*this));
    EXPECT_EQ(machine.faults().injected(c.site), 1u);
}

TEST_P(FaultTest, FailsEveryCallUntilDisarmed) {
    const SiteCase& c = GetParam();
    if (c.needsAdapter)
        ready();
    machine.faults().failEvery(c.site);
    EXPECT_FALSE(c.attempt(*this));
    EXPECT_FALSE(c.attempt(*this));
    machine.faults().disarm(c.site);
    // This success also shows that the two failed attempts left nothing behind that would block a
    // later one.
    EXPECT_TRUE(c.attempt(*this));
}

TEST_P(FaultTest, PredicateSeesTheSiteAndTheCallIndex) {
    const SiteCase& c = GetParam();
    if (c.needsAdapter)
        ready();
    std::vector<FaultCall> seen;
    // The starting index is not assumed, since the setup may have called the site already. The
    // expectations use the recorded indexes instead: 5 and 6, for example, mean that the first
    // attempt succeeds and the second fails.
    machine.faults().failWhen(c.site, [&](const FaultCall& call) {
        seen.push_back(call);
        return call.index % 2 == 0;
    });
    bool first = c.attempt(*this);
    bool second = c.attempt(*this);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].site, c.site);
    EXPECT_EQ(seen[1].index, seen[0].index + 1);
    EXPECT_EQ(first, seen[0].index % 2 != 0);
    EXPECT_EQ(second, seen[1].index % 2 != 0);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "sg-list" becomes
// "sg_list".
INSTANTIATE_TEST_SUITE_P(Sites, FaultTest, ::testing::ValuesIn(kSites), [](const auto& info) {
    std::string n = info.param.site;
    for (auto& ch : n)
        if (ch == '-')
            ch = '_';
    return n;
});

// Checks one direction: a site known to Faults without a row in kSites fails here, which keeps the
// table complete when a site is added.
TEST(FaultSites, EverySiteHasACase) {
    std::set<std::string_view> cased;
    for (const auto& c : kSites)
        cased.insert(c.site);
    for (auto s : Faults::sites())
        EXPECT_TRUE(cased.count(s)) << s;
}

class FaultControlTest : public PlatformTest {};

TEST_F(FaultControlTest, UnknownSitesAreRefused) {
    // A misspelt site throws. If it were accepted, a test could arm nothing and pass without any
    // fault.
    EXPECT_THROW(machine.faults().failNth("pol", 1), std::invalid_argument);
    // The name is valid this time; n = 0 is refused because calls are counted from 1.
    EXPECT_THROW(machine.faults().failNth("pool", 0), std::invalid_argument);
}

TEST_F(FaultControlTest, PredicateCanRefuseOnlyLargeRequests) {
    Binding& b = bound();
    // The limit is 1048576 bytes and the comparison is strict: 4096 passes, 2097152 is refused,
    // and a request of exactly 1 MiB would pass too.
    machine.faults().failWhen("shared-memory", [](const FaultCall& c) { return c.size > 1024 * 1024; });
    HostCall call(machine);
    PVOID small, big;
    NDIS_PHYSICAL_ADDRESS pa1, pa2;
    NdisMAllocateSharedMemory(b.handle(), 4096, TRUE, &small, &pa1);
    NdisMAllocateSharedMemory(b.handle(), 2 * 1024 * 1024, TRUE, &big, &pa2);
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(big, nullptr);
    NdisMFreeSharedMemory(b.handle(), 4096, TRUE, small, pa1);
}

TEST_F(FaultControlTest, AFailedCallReturnsTheStatusTheTestChose) {
    Binding& b = bound();
    NDIS_CONFIGURATION_OBJECT o{};
    o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof(o)};
    o.NdisHandle = b.handle();
    NDIS_HANDLE h = nullptr;
    HostCall call(machine);
    machine.faults().failEvery("config-open");
    EXPECT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_RESOURCES) << "the default";
    machine.faults().setFailureStatus("config-open", NDIS_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(machine.faults().failureStatus("config-open"), NDIS_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_FILE_NOT_FOUND);
    machine.faults().disarm("config-open");
    // An ASSERT, because the read below needs the handle.
    ASSERT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_SUCCESS);
    machine.faults().failNth("config-read", 1);
    // The status may be chosen after the site is armed, as it takes effect when the call fails.
    machine.faults().setFailureStatus("config-read", NDIS_STATUS_INVALID_DATA);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NDIS_STRING keyword = NDIS_STRING_CONST("Present");
    NdisReadConfiguration(&status, &value, h, &keyword, NdisParameterInteger);
    EXPECT_EQ(status, NDIS_STATUS_INVALID_DATA);
    NdisCloseConfiguration(h);
    // Despite its name this also drops the chosen statuses, so a status set before a reset must be
    // set again.
    machine.faults().resetCounters();
    EXPECT_EQ(machine.faults().failureStatus("config-open"), NDIS_STATUS_RESOURCES) << "reset to the default";
}

TEST_F(FaultControlTest, SitesThatFailWithoutAStatusHaveNone) {
    // These sites report failure as a null pointer, so there is no status to set or to ask for.
    // The last line is refused for its unknown name.
    EXPECT_THROW(machine.faults().setFailureStatus("pool", NDIS_STATUS_RESOURCES), std::invalid_argument);
    EXPECT_THROW(machine.faults().failureStatus("shared-memory"), std::invalid_argument);
    EXPECT_THROW(machine.faults().setFailureStatus("no-such-site", 0), std::invalid_argument);
}

TEST_F(FaultControlTest, ARangeFailsConsecutiveCalls) {
    // From call 2 on, two calls fail: calls 2 and 3 return null, and calls 4 and 5 succeed without
    // a disarm.
    machine.faults().failRange("pool", 2, 2);
    HostCall call(machine);
    std::vector<bool> ok;
    for (int i = 0; i < 5; ++i) {
        PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, LowPoolPriority);
        ok.push_back(p != nullptr);
        if (p)
            NdisFreeMemory(p, 0, 0);
    }
    EXPECT_EQ(ok, (std::vector<bool>{true, false, false, true, true}));
}

TEST_F(FaultControlTest, CountingAPathThenFailingEachCallInTurn) {
    // The way a fault suite walks a path: count its calls, then fail each.
    auto path = [&] {
        HostCall call(machine);
        std::vector<PVOID> got;
        // The path makes its three calls even when one fails. The call count n therefore holds for
        // the rounds with a fault as well, and each round yields one failure.
        for (int i = 0; i < 3; ++i)
            got.push_back(NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, LowPoolPriority));
        int failures = 0;
        for (PVOID p : got) {
            if (p)
                NdisFreeMemory(p, 0, 0);
            else
                ++failures;
        }
        return failures;
    };
    // Clears what the platform setup may have counted, so that n is the number of calls of path()
    // alone.
    machine.faults().resetCounters();
    EXPECT_EQ(path(), 0);
    std::uint64_t n = machine.faults().calls("pool");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(machine.faults().callCounts().at("pool"), 3u);
    for (std::uint64_t i = 1; i <= n; ++i) {
        // Arming restarts the count, so i is the position within the next run of path(). The fault
        // of the previous round is already spent and needs no disarm.
        machine.faults().failNth("pool", i);
        EXPECT_EQ(path(), 1) << "call " << i;
    }
}

// The counts list the sites a run has called or set up, and stay listed,
// at 0, once the counters are reset; a site nothing touched is not there.
TEST_F(FaultControlTest, TheCountsListTheSitesCalledOrSetUpAndKeepThemAcrossAReset) {
    {
        HostCall call(machine);
        NdisFreeMemory(NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, LowPoolPriority), 0, 0);
    }
    // Arming and disarming without a call is enough to put the site on the list, with a count of
    // 0.
    machine.faults().failEvery("sg-list");
    machine.faults().disarm("sg-list");
    using Counts = std::map<std::string, std::uint64_t>;
    // Comparing the whole map also shows that no other site is listed.
    EXPECT_EQ(machine.faults().callCounts(), (Counts{{"pool", 1}, {"sg-list", 0}}));
    machine.faults().resetCounters();
    EXPECT_EQ(machine.faults().callCounts(), (Counts{{"pool", 0}, {"sg-list", 0}}));
    // Asking for a site that is not on the list gives 0 and does not throw.
    EXPECT_EQ(machine.faults().calls("mdl"), 0u);
}

}  // namespace
}  // namespace emu::test
