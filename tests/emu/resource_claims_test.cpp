// Where a miniport may claim its hardware resources: inside
// MiniportInitializeEx, after the registration attributes, and scatter/gather
// DMA only as a declared bus master. Each claim is made and given back at
// once, so a case differs from its correct sequence only in where it is made.
#include "rule_case.h"

namespace emu::test {
namespace {

BOOLEAN NTAPI noIsr(NDIS_HANDLE, PBOOLEAN queueDpc, PULONG) {
    *queueDpc = FALSE;
    return FALSE;
}
void NTAPI noDpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {}
void NTAPI noSgList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {}

NDIS_STATUS registerDma(NDIS_HANDLE h, NDIS_HANDLE* dma) {
    NDIS_SG_DMA_DESCRIPTION d{};
    d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, 1, sizeof(d)};
    d.Flags = NDIS_SG_DMA_64_BIT_ADDRESS;
    d.MaximumPhysicalMapping = 1600;
    d.ProcessSGListHandler = noSgList;
    return NdisMRegisterScatterGatherDma(h, &d, dma);
}

// One resource-claiming call and the call that gives it back.
struct Claim {
    const char* name;
    void (*claimAndRelease)(NDIS_HANDLE h, PNDIS_RESOURCE_LIST resources);
};

const Claim kClaims[] = {
    {"PortRange",
     [](NDIS_HANDLE h, PNDIS_RESOURCE_LIST r) {
         UINT base = r->PartialDescriptors[0].u.Port.Start.LowPart;
         PVOID io = nullptr;
         ASSERT_EQ(NdisMRegisterIoPortRange(&io, h, base, 16), NDIS_STATUS_SUCCESS);
         NdisMDeregisterIoPortRange(h, base, 16, io);
     }},
    {"IoSpace",
     [](NDIS_HANDLE h, PNDIS_RESOURCE_LIST r) {
         PVOID va = nullptr;
         ASSERT_EQ(NdisMMapIoSpace(&va, h, r->PartialDescriptors[1].u.Memory.Start, 256), NDIS_STATUS_SUCCESS);
         NdisMUnmapIoSpace(h, va, 256);
     }},
    {"Interrupt",
     [](NDIS_HANDLE h, PNDIS_RESOURCE_LIST) {
         NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic{};
         ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, 1, sizeof(ic)};
         ic.InterruptHandler = noIsr;
         ic.InterruptDpcHandler = noDpc;
         NDIS_HANDLE intr = nullptr;
         ASSERT_EQ(NdisMRegisterInterruptEx(h, nullptr, &ic, &intr), NDIS_STATUS_SUCCESS);
         NdisMDeregisterInterruptEx(intr);
     }},
    {"ScatterGatherDma",
     [](NDIS_HANDLE h, PNDIS_RESOURCE_LIST) {
         NDIS_HANDLE dma = nullptr;
         ASSERT_EQ(registerDma(h, &dma), NDIS_STATUS_SUCCESS);
         NdisMDeregisterScatterGatherDma(dma);
     }},
};

// The miniport claims and gives back before (or after) its registration
// attributes inside MiniportInitializeEx.
void claimInInitialize(RuleTest& t, const Claim& claim, bool beforeAttributes) {
    t.drv().initialize = [&t, &claim, beforeAttributes](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) {
        if (beforeAttributes)
            claim.claimAndRelease(h, p->AllocatedResources);
        NDIS_STATUS s = t.drv().defaultInitialize(h, p);
        if (!beforeAttributes)
            claim.claimAndRelease(h, p->AllocatedResources);
        return s;
    };
    t.up().halt();
}

// The miniport claims and gives back in MiniportRestart (or in
// MiniportInitializeEx).
void claimInRestart(RuleTest& t, const Claim& claim, bool inRestart) {
    auto where = [&t, &claim](FakeAdapter& a) {
        claim.claimAndRelease(a.handle, t.stack().bindings().front()->resources());
        return NDIS_STATUS_SUCCESS;
    };
    if (inRestart) {
        t.drv().restart = where;
    } else {
        t.drv().initialize = [&t, where](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) {
            NDIS_STATUS s = t.drv().defaultInitialize(h, p);
            where(*t.drv().adapter);
            return s;
        };
    }
    t.up().halt();
}

std::vector<RuleCase> claimCases() {
    std::vector<RuleCase> cases;
    for (const Claim& c : kClaims) {
        cases.push_back(namedCase(std::string(c.name) + "BeforeAttributes", Rule::ResourceBeforeAttributes,
                                  [&c](RuleTest& t) { claimInInitialize(t, c, true); },
                                  [&c](RuleTest& t) { claimInInitialize(t, c, false); }));
        cases.push_back(namedCase(std::string(c.name) + "InRestart", Rule::ResourceOutsideInitialize,
                                  [&c](RuleTest& t) { claimInRestart(t, c, true); },
                                  [&c](RuleTest& t) { claimInRestart(t, c, false); }));
    }
    return cases;
}

}  // namespace

const std::vector<RuleCase>& resourceClaimCases() {
    static const std::vector<RuleCase> cases = claimCases();
    return cases;
}

namespace {

INSTANTIATE_TEST_SUITE_P(ResourceClaims, RuleTest, ::testing::ValuesIn(resourceClaimCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class BusMasterTest : public PlatformTest {};

// NDIS refuses scatter/gather DMA to a device not declared a bus master; the
// refusal is NDIS's answer, not a fault of the miniport.
TEST_F(BusMasterTest, ScatterGatherDmaNeedsTheBusMasterAttribute) {
    for (bool busMaster : {false, true}) {
        SCOPED_TRACE(busMaster ? "bus master" : "no bus master");
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        fake.initialize = [&](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) {
            NDIS_STATUS s = fake.defaultInitialize(h, p);
            NDIS_HANDLE dma = nullptr;
            status = registerDma(h, &dma);
            if (status == NDIS_STATUS_SUCCESS)
                NdisMDeregisterScatterGatherDma(dma);
            return s;
        };
        FakeMiniport::Options o;
        o.busMaster = busMaster;
        running(o).halt();
        EXPECT_EQ(status, busMaster ? NDIS_STATUS_SUCCESS : NDIS_STATUS_NOT_SUPPORTED);
        expectClean();
        ndis.unbind(*ndis.bindings().front());
    }
}

}  // namespace
}  // namespace emu::test
