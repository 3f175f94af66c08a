// A register the driver's interrupt routine writes (the fake device's mask,
// declared shared for these cases): while the interrupt is connected, an
// unmask from anywhere but the ISR or a routine NdisMSynchronizeWithInterruptEx
// runs races the ISR's mask on another processor. Masking everything, as the
// ISR does, is no race.
#include "rule_case.h"

namespace emu::test {
namespace {

constexpr USHORT kCause = 0x0001;

PUSHORT maskPort(FakeAdapter& a) {
    return reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + FakeDevice::kIntrMask);
}

BOOLEAN NTAPI unmask(PVOID context) {
    WRITE_PORT_USHORT(maskPort(*static_cast<FakeAdapter*>(context)), kCause);
    return TRUE;
}

// A driver of the usual shape whose DPC unmasks under the interrupt's lock
// or (synchronized false) without it; one interrupt is taken, and halt masks
// the device before it deregisters the interrupt.
void takeOneInterrupt(RuleTest& t, bool synchronized) {
    t.dev().maskSharedWithIsr = true;
    t.drv().isr = [](FakeAdapter& a, PBOOLEAN queueDpc) -> BOOLEAN {
        WRITE_PORT_USHORT(maskPort(a), 0);
        *queueDpc = TRUE;
        return TRUE;
    };
    t.drv().dpc = [synchronized](FakeAdapter& a) {
        PUSHORT status = reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + FakeDevice::kIntrStatus);
        WRITE_PORT_USHORT(status, kCause);
        if (synchronized)
            NdisMSynchronizeWithInterruptEx(a.interrupt, 0, unmask, &a);
        else
            unmask(&a);
    };
    t.drv().halt = [&t](FakeAdapter& a, NDIS_HALT_ACTION) {
        WRITE_PORT_USHORT(maskPort(a), 0);
        t.drv().defaultHalt(a);
    };
    FakeMiniport::Options o;
    o.claimPorts = true;
    o.connectInterrupt = true;
    Binding& b = t.up(o);
    {
        HostCall call(t.m());
        NdisMSynchronizeWithInterruptEx(t.drv().adapter->interrupt, 0, unmask, t.drv().adapter);
        t.dev().raise(kCause);
    }
    EXPECT_EQ(t.drv().dpcCalls, 1);
    b.halt();
}

// MiniportRestart unmasks directly, or through a synchronized routine.
void unmaskInRestart(RuleTest& t, bool synchronized) {
    t.dev().maskSharedWithIsr = true;
    t.drv().restart = [synchronized](FakeAdapter& a) {
        if (synchronized)
            NdisMSynchronizeWithInterruptEx(a.interrupt, 0, unmask, &a);
        else
            unmask(&a);
        return NDIS_STATUS_SUCCESS;
    };
    FakeMiniport::Options o;
    o.claimPorts = true;
    o.connectInterrupt = true;
    t.up(o).halt();
}

const std::vector<RuleCase> kIsrSharedCases = {
    {"DpcUnmasksOutsideTheInterruptLock", Rule::IsrSharedRegisterUnsynchronized,
     [](RuleTest& t) { takeOneInterrupt(t, false); }, [](RuleTest& t) { takeOneInterrupt(t, true); }},
    {"RestartUnmasksOutsideTheInterruptLock", Rule::IsrSharedRegisterUnsynchronized,
     [](RuleTest& t) { unmaskInRestart(t, false); }, [](RuleTest& t) { unmaskInRestart(t, true); }},
};

}  // namespace

const std::vector<RuleCase>& isrSharedCases() {
    return kIsrSharedCases;
}

namespace {

INSTANTIATE_TEST_SUITE_P(IsrShared, RuleTest, ::testing::ValuesIn(isrSharedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
