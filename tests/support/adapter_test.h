// The fixture of the driver tests: a machine with the driver loaded and one
// simulated controller bound to it, plus the start-up steps of an adapter in
// the order initialisation runs them, so each step can be tested on a record
// that went through the steps before it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "sim/sim.h"

namespace gbe8::test {

sim::ControllerConfig DefaultController();

enum class Step {
    Configuration,   // ReadConfiguration
    FindAdapter,     // FindAdapter on the binding's resource list
    RegisterPorts,   // NdisMRegisterIoPortRange into IoBase
    MapMemory,       // NdisMMapIoSpace into MappedMemory
    StationAddress,  // ReadStationAddress
    TxResources,     // AllocateTxResources, AllocateRxPools, then InitTxRing
    RxResources,     // AllocateRxResources
};

class AdapterTest : public emu::EmuTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a controller and binds it; call at most once per test, before
    // anything else touches the adapter (the fixture calls it with the
    // default controller if the test did not).
    emu::Binding& Plug(const sim::ControllerConfig& config = DefaultController(), emu::BindOptions options = {});

    // AllocateAdapter for the bound controller, with the handle stored as
    // initialisation stores it.
    Adapter* Allocate();

    // Runs the start-up steps in order up to and including `last`, stopping at
    // the first that fails; returns that step's status.
    NDIS_STATUS StartUpTo(Step last);

    // FreeAdapter on the record (the adapter's own reference given up first).
    void Free();

    std::vector<emu::EventLogEntry> Events() const;

    emu::Binding& binding() { return *binding_; }
    Adapter* adapter = nullptr;
    // Destroyed before the machine (a base), after it has been unplugged.
    std::unique_ptr<sim::Controller> controller;

private:
    emu::Binding* binding_ = nullptr;
};

}  // namespace gbe8::test
