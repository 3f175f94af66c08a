// A small miniport for the platform's own tests. Every handler forwards to a
// std::function the test may replace; the defaults behave like a correct,
// minimal driver (attributes set, resources released, sends completed), so a
// test changes exactly the step it wants to get wrong.
#pragma once

#include <functional>

#include "ddk/ddk.h"

namespace emu::test {

inline constexpr ULONG kTag = 0x38656247;  // "Gbe8"

struct FakeAdapter {
    NDIS_HANDLE handle = nullptr;
    KSPIN_LOCK lock = 0;
    KSPIN_LOCK lock2 = 0;
    PVOID ioBase = nullptr;
    UINT ioStart = 0;
    UINT ioLength = 0;
    NDIS_HANDLE interrupt = nullptr;
    NDIS_HANDLE dma = nullptr;
    ULONG sgListSize = 0;
    NDIS_EVENT event{};
};

struct FakeMiniport {
    struct Options {
        bool claimPorts = false;        // register the port range from the resource list
        bool connectInterrupt = false;  // register ISR and DPC
        bool registerDma = false;       // register scatter/gather DMA (MaximumPhysicalMapping 1600)
        bool dma64 = true;              // ... with NDIS_SG_DMA_64_BIT_ADDRESS
        bool setGeneralAttributes = true;
        bool busMaster = true;  // the registration attributes declare NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER
    };

    FakeMiniport();  // becomes the miniport the trampolines reach
    ~FakeMiniport();

    static NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

    // The default steps, for hooks that do a little more than them.
    NDIS_STATUS defaultInitialize(NDIS_HANDLE handle, PNDIS_MINIPORT_INIT_PARAMETERS params);
    void defaultHalt(FakeAdapter& a);
    static void completeAll(FakeAdapter& a, PNET_BUFFER_LIST lists, bool dispatch, NDIS_STATUS status);

    Options options;
    NDIS_HANDLE driverHandle = nullptr;
    FakeAdapter* adapter = nullptr;  // the adapter initialised last

    std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> editCharacteristics;
    std::function<NDIS_STATUS(NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)> initialize;
    std::function<void(FakeAdapter&, NDIS_HALT_ACTION)> halt;
    std::function<void()> unload;
    std::function<NDIS_STATUS(FakeAdapter&)> pause;
    std::function<NDIS_STATUS(FakeAdapter&)> restart;
    std::function<NDIS_STATUS(FakeAdapter&, PNDIS_OID_REQUEST)> oid;
    std::function<void(FakeAdapter&, PVOID)> cancelOid;
    std::function<void(FakeAdapter&, PNET_BUFFER_LIST, ULONG)> send;
    std::function<void(FakeAdapter&, PVOID)> cancelSend;
    std::function<void(FakeAdapter&, PNET_BUFFER_LIST, ULONG)> returnLists;
    std::function<BOOLEAN(FakeAdapter&)> checkForHang;
    std::function<NDIS_STATUS(FakeAdapter&, PBOOLEAN)> reset;
    std::function<void(FakeAdapter&, PNET_DEVICE_PNP_EVENT)> pnp;
    std::function<void(FakeAdapter&, NDIS_SHUTDOWN_ACTION)> shutdown;
    std::function<BOOLEAN(FakeAdapter&, PBOOLEAN)> isr;
    std::function<void(FakeAdapter&)> dpc;
    std::function<void(FakeAdapter&, PSCATTER_GATHER_LIST, PVOID)> processSgList;
    std::function<void(FakeAdapter&, PVOID, PNDIS_PHYSICAL_ADDRESS, ULONG, PVOID)> sharedMemoryComplete;

    // What the handlers saw.
    int isrCalls = 0;
    int dpcCalls = 0;
    int returnCalls = 0;
    int sgListsProcessed = 0;
    KIRQL lastIrql = 0;
};

}  // namespace emu::test
