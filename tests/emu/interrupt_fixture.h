// A fake miniport of the usual shape on a running binding: its ISR masks
// and asks for the DPC, its DPC acknowledges and unmasks.
#pragma once

#include "platform_fixture.h"

namespace emu::test {

constexpr std::uint16_t kCause = 0x0001;

inline PUSHORT port(FakeAdapter& a, std::uint32_t reg) {
    return reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + reg);
}

class InterruptTest : public PlatformTest {
protected:
    void SetUp() override {
        FakeMiniport::Options o;
        o.claimPorts = true;
        o.connectInterrupt = true;
        // A driver of the usual shape: the ISR masks and asks for the DPC,
        // the DPC acknowledges and unmasks.
        fake.isr = [this](FakeAdapter& a, PBOOLEAN queueDpc) -> BOOLEAN {
            isrIrql = KeGetCurrentIrql();
            if (!claim || !(READ_PORT_USHORT(port(a, FakeDevice::kIntrStatus)) & kCause))
                return FALSE;
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), 0);
            *queueDpc = TRUE;
            return TRUE;
        };
        fake.dpc = [this](FakeAdapter& a) {
            dpcIrql = KeGetCurrentIrql();
            if (acknowledge)
                WRITE_PORT_USHORT(port(a, FakeDevice::kIntrStatus), kCause);
            WRITE_PORT_USHORT(port(a, FakeDevice::kIntrMask), kCause);
        };
        b = &running(o);
        HostCall call(machine);
        WRITE_PORT_USHORT(port(a(), FakeDevice::kIntrMask), kCause);
    }
    void TearDown() override {
        b->halt();
        PlatformTest::TearDown();
    }
    FakeAdapter& a() { return *fake.adapter; }

    Binding* b = nullptr;
    bool claim = true;
    bool acknowledge = true;
    KIRQL isrIrql = 0xFF;
    KIRQL dpcIrql = 0xFF;
};

}  // namespace emu::test
