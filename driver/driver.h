// The driver frame: entry point, miniport handlers and adapter lifecycle.
#pragma once

#include "ddk/ddk.h"
#include "driver/adapter.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The handler table DriverEntry registers: NDIS 6.0, the driver's version
// and every handler.
void FillMiniportCharacteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS* chars);

// The one driver-wide value: the handle NDIS returned at registration.
extern NDIS_HANDLE MiniportDriverHandle;

// Driver version, also reported as the vendor driver version.
#define DRIVER_MAJOR_VERSION 6
#define DRIVER_MINOR_VERSION 0

// ---- Miniport handlers registered by DriverEntry ---------------------------------------------

MINIPORT_SET_OPTIONS MiniportSetOptions;
MINIPORT_INITIALIZE MiniportInitializeEx;
MINIPORT_HALT MiniportHaltEx;
MINIPORT_UNLOAD MiniportDriverUnload;
MINIPORT_PAUSE MiniportPause;
MINIPORT_RESTART MiniportRestart;
MINIPORT_OID_REQUEST MiniportOidRequest;
MINIPORT_SEND_NET_BUFFER_LISTS MiniportSendNetBufferLists;
MINIPORT_RETURN_NET_BUFFER_LISTS MiniportReturnNetBufferLists;
MINIPORT_CANCEL_SEND MiniportCancelSend;
MINIPORT_CHECK_FOR_HANG MiniportCheckForHangEx;
MINIPORT_RESET MiniportResetEx;
MINIPORT_DEVICE_PNP_EVENT_NOTIFY MiniportDevicePnPEventNotify;
MINIPORT_SHUTDOWN MiniportShutdownEx;
MINIPORT_CANCEL_OID_REQUEST MiniportCancelOidRequest;

// ---- Adapter start-up steps -------------------------------------------------------------------

// Reads the registry keywords and the network-address override, then fixes
// the ring sizes (768 receive descriptors, 128 transmit control blocks).
NDIS_STATUS ReadConfiguration(Adapter* adapter);

// Checks the PCI identity and collects the port, interrupt and memory
// resources; each failure writes one event-log entry.
NDIS_STATUS FindAdapter(Adapter* adapter, PNDIS_RESOURCE_LIST resources);

// Reads the station address from the controller (IoBase must be registered).
NDIS_STATUS ReadStationAddress(Adapter* adapter);

// ---- The controller's counters -------------------------------------------------------------

// Takes a fresh dump and copies it into the adapter's hardware counters. A
// dump that does not complete sets fHardwareError and keeps the previous
// values. PASSIVE_LEVEL.
void RefreshTallyCounters(Adapter* adapter);

// Tells the controller where to dump, takes one dump and zeroes the
// tally-fed counters.
void ResetStatistics(Adapter* adapter);

// Fixed sizes the resources are built for, whatever the keywords said.
#define CONFIGURED_RX_COUNT 768
#define CONFIGURED_TX_COUNT 128

// ---- Adapter lifecycle ------------------------------------------------------------------------

// The register writes that initialise a freshly reset controller: ring
// addresses, variant bring-up, PHY and statistics. Always NDIS_STATUS_SUCCESS.
NDIS_STATUS HardwareInit(Adapter* adapter);

// Silences the controller: interrupts masked, chip reset. Takes no lock and
// calls nothing but port access and stalls, so it is safe at any IRQL.
void Shutdown(Adapter* adapter);

// The pause completes only once the transmit side owns no send (nothing in
// flight, nothing waiting, nothing being dispatched) as well as no receive.
// The transmit side calls this after every NdisMSendNetBufferListsComplete it
// makes, with no spin lock held, at PASSIVE_LEVEL or DISPATCH_LEVEL. It costs
// one read unless a pause waits for sends; then, if the transmit side is
// empty, it drops the pause's hold and, when that was the last reference,
// completes the pause. The periodic hang check calls it as well, so a missed
// call delays a pause by one check period at most.
void ReleasePauseSendHold(Adapter* adapter);

