// A running adapter for the receive path's tests: a miniport made of the
// driver's own data-path handlers and start-up steps, with small stand-ins
// for initialisation, pause, restart, halt and the hang check, bound to a simulated controller whose link partner
// sends the frames. Receive processing runs when a test calls
// RunDeferred(), as the deferred procedure will run it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "rx/rx.h"
#include "sim/sim.h"

namespace gbe8::test {

using Frame = std::vector<std::uint8_t>;

extern "C" NTSTATUS NTAPI ReceiveStandDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

class ReceiveStandTest : public emu::EmuTest {
protected:
    static constexpr std::uint8_t kStation[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    void SetUp() override;
    void TearDown() override;
    // Runs before the adapter is initialised (placement, faults, policies).
    virtual void BeforeStart() {}

    // ProcessReceives with RxLock held at DISPATCH_LEVEL, in one host call.
    void RunDeferred();
    // Runs fn with RxLock held at DISPATCH_LEVEL, in one host call.
    template <class Fn>
    void UnderRxLock(Fn&& fn) {
        emu::HostCall call(machine);
        KIRQL irql = KfAcquireSpinLock(&adapter->RxLock.SpinLock);
        fn();
        KfReleaseSpinLock(&adapter->RxLock.SpinLock, irql);
    }

    // A frame to the station (or `destination`) whose payload bytes count up from `seed`.
    static Frame MakeFrame(std::size_t length, std::uint8_t seed, const std::uint8_t* destination = kStation);
    // Sends frames from the link partner; they land in the ring at once.
    std::vector<Frame> Inject(std::size_t count, std::size_t length = 60);

    // The counts the pool keeps agree with its lists and slots, and with
    // what the stack holds.
    void ExpectPoolConsistent();
    std::size_t ListLength(const LIST_ENTRY& head) const;

    emu::Binding& binding() { return *binding_; }
    Adapter* adapter = nullptr;
    std::unique_ptr<sim::Controller> controller;
    std::unique_ptr<sim::LinkPartner> partner;
    std::unique_ptr<sim::Cable> cable;

private:
    emu::Binding* binding_ = nullptr;
};

}  // namespace gbe8::test
