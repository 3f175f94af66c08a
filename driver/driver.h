// The driver frame: entry point, the lifecycle's miniport handlers and the
// adapter's start-up steps. The data path's and the requests' handlers are
// declared by their own folders (tx/, rx/, oid/).
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The handler table DriverEntry registers: NDIS 6.0, the driver's version
// and every handler.
void FillMiniportCharacteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS* chars);

// The one driver-wide value: the handle NDIS returned at registration.
extern NDIS_HANDLE MiniportDriverHandle;

// ---- Miniport handlers registered by DriverEntry ---------------------------------------------

MINIPORT_SET_OPTIONS MiniportSetOptions;
MINIPORT_INITIALIZE MiniportInitializeEx;
MINIPORT_HALT MiniportHaltEx;
MINIPORT_UNLOAD MiniportDriverUnload;
MINIPORT_PAUSE MiniportPause;
MINIPORT_RESTART MiniportRestart;
MINIPORT_CHECK_FOR_HANG MiniportCheckForHangEx;
MINIPORT_RESET MiniportResetEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY MiniportDevicePnPEventNotify;
MINIPORT_SHUTDOWN MiniportShutdownEx;

// ---- Adapter start-up steps -------------------------------------------------------------------

// Reads the registry keywords and the network-address override, then fixes
// the ring sizes (768 receive descriptors, 128 transmit control blocks).
NDIS_STATUS ReadConfiguration(Adapter* adapter);

// Checks the PCI identity and collects the port, interrupt and memory
// resources; each failure writes one event-log entry.
NDIS_STATUS FindAdapter(Adapter* adapter, PNDIS_RESOURCE_LIST resources);

// Reads the station address from the controller (IoBase must be registered).
NDIS_STATUS ReadStationAddress(Adapter* adapter);

// Fixed sizes the resources are built for, whatever the keywords said.
constexpr LONG kConfiguredRxCount = 768;
constexpr LONG kConfiguredTxCount = 128;

// ---- Adapter lifecycle ------------------------------------------------------------------------

// The register writes that initialise a freshly reset controller: ring
// addresses, variant bring-up, PHY and statistics. Cannot fail.
void HardwareInit(Adapter* adapter);

// Silences the controller: interrupts masked, chip reset. Takes no lock and
// calls nothing but port access and stalls, so it is safe at any IRQL.
void Shutdown(Adapter* adapter);
