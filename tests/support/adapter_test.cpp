/*
 * Runs the driver's own allocation and start-up functions against a simulated controller, up to
 * whichever step a test asks for. StartUpTo allocates the adapter if there is none, and Allocate
 * in turn plugs a default controller if none is bound. Free and TearDown undo this, and both rely
 * on null pointers to tell what is left to release.
 */
#include "tests/support/adapter_test.h"

#include "rx/rx.h"
#include "tx/tx.h"

namespace gbe8::test {

sim::ControllerConfig DefaultController() {
    sim::ControllerConfig config;
    config.deviceId = 0x8168;
    config.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    return config;
}

void AdapterTest::SetUp() {
    emu::EmuTest::SetUp();
    ASSERT_EQ(ndis.loadDriver(&DriverEntry), NDIS_STATUS_SUCCESS);
}

// The adapter is freed while the binding that supplied its handle still exists, and the driver is
// unloaded before the unbind.
void AdapterTest::TearDown() {
    if (adapter != nullptr) {
        Free();
    }
    if (ndis.registered()) {
        ndis.unloadDriver();
    }
    if (binding_ != nullptr) {
        ndis.unbind(*binding_);
        binding_ = nullptr;
    }
    emu::EmuTest::TearDown();
}

emu::Binding& AdapterTest::Plug(const sim::ControllerConfig& config, emu::BindOptions options) {
    EXPECT_EQ(binding_, nullptr) << "one controller per test";
    controller = std::make_unique<sim::Controller>(config);
    // The controller is bound by reference, so it is kept in a member that outlives this call.
    binding_ = &ndis.bind(*controller, std::move(options));
    return *binding_;
}

Adapter* AdapterTest::Allocate() {
    if (binding_ == nullptr) {
        Plug();
    }
    emu::HostCall call(machine);
    EXPECT_EQ(AllocateAdapter(&adapter, binding_->handle()), NDIS_STATUS_SUCCESS);
    if (adapter != nullptr) {
        // Set by hand because the port and memory steps pass this handle to NDIS.
        adapter->MiniportAdapterHandle = binding_->handle();
    }
    return adapter;
}

NDIS_STATUS AdapterTest::StartUpTo(Step last) {
    if (adapter == nullptr && Allocate() == nullptr) {
        return NDIS_STATUS_RESOURCES;
    }
    emu::HostCall call(machine);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    auto run = [&](Step step, auto&& body) {
        // The first failure turns all later steps into no-ops, and its status is returned. The
        // comparison relies on Step's values rising in the order of the calls below: with
        // MapMemory as last, the first four run and the rest are skipped.
        if (status == NDIS_STATUS_SUCCESS && step <= last) {
            status = body();
        }
    };
    run(Step::Configuration, [&] { return ReadConfiguration(adapter); });
    run(Step::FindAdapter, [&] { return FindAdapter(adapter, binding_->resources()); });
    run(Step::RegisterPorts, [&] {
        return NdisMRegisterIoPortRange(&adapter->Hw.IoBase, adapter->MiniportAdapterHandle,
                                        adapter->IoPortStart.LowPart, adapter->IoPortLength);
    });
    run(Step::MapMemory, [&] {
        return NdisMMapIoSpace(&adapter->MappedMemory, adapter->MiniportAdapterHandle, adapter->MemoryStart,
                               adapter->MemoryLength);
    });
    run(Step::StationAddress, [&] { return ReadStationAddress(adapter); });
    // This step also allocates the receive pools, and the ring is initialised only once both
    // allocations have succeeded.
    run(Step::TxResources, [&] {
        NDIS_STATUS s = AllocateTxResources(adapter);
        if (s == NDIS_STATUS_SUCCESS) {
            s = AllocateRxPools(adapter);
        }
        if (s == NDIS_STATUS_SUCCESS) {
            InitTxRing(adapter);
        }
        return s;
    });
    run(Step::RxResources, [&] { return AllocateRxResources(adapter); });
    return status;
}

// Needs an adapter. It drops one reference before freeing, and clearing the pointer keeps TearDown
// from freeing it again.
void AdapterTest::Free() {
    emu::HostCall call(machine);
    InterlockedDecrement(&adapter->RefCount);
    FreeAdapter(adapter);
    adapter = nullptr;
}

std::vector<emu::EventLogEntry> AdapterTest::Events() const {
    return binding_->eventLog();
}

}  // namespace gbe8::test
