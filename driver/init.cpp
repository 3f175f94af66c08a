// Adapter initialisation: from the bare binding to a paused adapter with its
// rings programmed, its chip started and its interrupts unmasked.
#include "driver/driver.h"
#include "hw/hw.h"
#include "intr/intr.h"
#include "oid/oid.h"
#include "rx/rx.h"
#include "tx/tx.h"

namespace {

// Brings one adapter up in three stages. MiniportInitializeEx allocates the record, BuildAdapter
// runs the steps that can fail (attributes, configuration, resources, rings, interrupt, chip
// reset), and HardwareInit then programs the freshly reset controller. The steps share the Adapter
// record, and each relies on fields filled by earlier ones, so their order matters. The first
// failure skips the remaining steps, and its status comes back to MiniportInitializeEx, which
// frees the adapter in one place. On success the adapter is left paused with interrupts unmasked,
// and MiniportRestart starts the data path.
constexpr ULONG kCheckForHangSeconds = 2;
// The maximum the general attributes report for every variant, gigabit ones
// included (their link indications say 1000 Mb/s): kept so on purpose, the
// README says what a user sees.
constexpr ULONG64 kReportedLinkSpeed = 100000000ull;
// The detail values go into the event-log entry as its single extra number and tell which step
// failed.
constexpr ULONG kDetailChipReset = 0x501;
constexpr ULONG kDetailMemoryMapping = 0x601;

}  // namespace

#if defined(__i386__)
// The header sizes NDIS 6.0 expects of these records on the 32-bit target.
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 20, "registration attributes");
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 200, "general attributes");
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) == 48, "interrupt characteristics");
#endif

namespace {

// Runs before the other steps because NDIS wants these attributes before the general ones and
// before hardware resources are claimed. The context set here is the pointer the handlers get back
// and cast to Adapter, as MiniportHaltEx does.
NDIS_STATUS SetRegistrationAttributes(Adapter* adapter) {
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes;
    InitNdisObject(&attributes, sizeof(attributes), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                   NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1);
    attributes.MiniportAdapterContext = adapter;
    attributes.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE | NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER;
    attributes.CheckForHangTimeInSeconds = kCheckForHangSeconds;
    attributes.InterfaceType = NdisInterfacePci;
    return NdisMSetMiniportAttributes(adapter->MiniportAdapterHandle,
                                      (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&attributes);
}

// Needs both station addresses, so it can run only after ReadConfiguration and ReadStationAddress.
NDIS_STATUS SetGeneralAttributes(Adapter* adapter) {
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES attributes;
    InitNdisObject(&attributes, sizeof(attributes), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                   NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1);
    attributes.Flags = 0;
    attributes.MediaType = NdisMedium802_3;
    attributes.PhysicalMediumType = NdisPhysicalMediumUnspecified;
    attributes.MtuSize = kMaxFrameBytes;
    attributes.MaxXmitLinkSpeed = kReportedLinkSpeed;
    // No link has been looked at yet, so the current speeds, the connect state and the duplex
    // state are all reported as unknown; only the maximum is a fixed figure.
    attributes.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    attributes.MaxRcvLinkSpeed = kReportedLinkSpeed;
    attributes.RcvLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    attributes.MediaConnectState = MediaConnectStateUnknown;
    attributes.MediaDuplexState = MediaDuplexStateUnknown;
    attributes.LookaheadSize = kMaxFrameBytes;
    attributes.PowerManagementCapabilities = NULL;
    attributes.MacOptions =
        NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND | NDIS_MAC_OPTION_NO_LOOPBACK;
    attributes.SupportedPacketFilters = kAdvertisedPacketFilters;
    attributes.MaxMulticastListSize = kMulticastListSize;
    attributes.MacAddressLength = kStationAddressBytes;
    NdisMoveMemory(attributes.PermanentMacAddress, adapter->PermanentAddress, kStationAddressBytes);
    // Differs from the permanent address when the registry override was accepted.
    NdisMoveMemory(attributes.CurrentMacAddress, adapter->CurrentAddress, kStationAddressBytes);
    attributes.RecvScaleCapabilities = NULL;
    attributes.AccessType = NET_IF_ACCESS_BROADCAST;
    attributes.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    attributes.ConnectionType = NET_IF_CONNECTION_DEDICATED;
    attributes.IfType = IF_TYPE_ETHERNET_CSMACD;
    attributes.IfConnectorPresent = TRUE;
    attributes.SupportedStatistics =
        NDIS_STATISTICS_XMIT_OK_SUPPORTED | NDIS_STATISTICS_RCV_OK_SUPPORTED | NDIS_STATISTICS_XMIT_ERROR_SUPPORTED |
        NDIS_STATISTICS_RCV_ERROR_SUPPORTED | NDIS_STATISTICS_RCV_NO_BUFFER_SUPPORTED |
        NDIS_STATISTICS_RCV_CRC_ERROR_SUPPORTED | NDIS_STATISTICS_TRANSMIT_QUEUE_LENGTH_SUPPORTED |
        NDIS_STATISTICS_GEN_STATISTICS_SUPPORTED;
    attributes.SupportedPauseFunctions = NdisPauseFunctionsUnsupported;
    attributes.DataBackFillSize = 0;
    attributes.ContextBackFillSize = 0;
    attributes.SupportedOidList = (PNDIS_OID)OidTable;
    // The length is in bytes, not entries: with four-byte OIDs, a table of 10 would give 40.
    attributes.SupportedOidListLength = kOidTableCount * sizeof(NDIS_OID);
    attributes.AutoNegotiationFlags = 0;
    return NdisMSetMiniportAttributes(adapter->MiniportAdapterHandle,
                                      (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&attributes);
}

// Uses the port range FindAdapter collected. The IoBase it yields is what later register access
// goes through, beginning with ReadStationAddress.
NDIS_STATUS RegisterPorts(Adapter* adapter) {
    NDIS_STATUS status = NdisMRegisterIoPortRange(&adapter->Hw.IoBase, adapter->MiniportAdapterHandle,
                                                  adapter->IoPortStart.LowPart, adapter->IoPortLength);
    if (status != NDIS_STATUS_SUCCESS) {
        adapter->Hw.IoBase = NULL;  // the teardown tests it
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS, 0);
    }
    return status;
}

NDIS_STATUS MapMemoryWindow(Adapter* adapter) {
    NDIS_STATUS status = NdisMMapIoSpace(&adapter->MappedMemory, adapter->MiniportAdapterHandle,
                                         adapter->MemoryStart, adapter->MemoryLength);
    if (status != NDIS_STATUS_SUCCESS) {
        // A failed mapping must not leave a value that could pass for a mapped window when the
        // adapter is freed.
        adapter->MappedMemory = NULL;
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_RESOURCE_CONFLICT, 1,
                               kDetailMemoryMapping);
    }
    return status;
}

// The handlers may be called as soon as registration succeeds, even before this returns, since the
// line can be shared. The rings and the register access they depend on must therefore exist
// already.
NDIS_STATUS ConnectInterrupt(Adapter* adapter) {
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars;
    InitNdisObject(&chars, sizeof(chars), NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1);
    chars.InterruptHandler = MiniportInterrupt;
    chars.InterruptDpcHandler = MiniportInterruptDPC;
    chars.MsiSupported = FALSE;

    NDIS_STATUS status =
        NdisMRegisterInterruptEx(adapter->MiniportAdapterHandle, adapter, &chars, &adapter->InterruptHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        adapter->InterruptHandle = NULL;
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_INTERRUPT_CONNECT, 0);
        return status;
    }
    // NDIS reports in the same record which kind of interrupt it connected; the message table has
    // a meaning only for the message-based kind.
    adapter->InterruptType = chars.InterruptType;
    if (chars.InterruptType == NDIS_CONNECT_MESSAGE_BASED) {
        adapter->MessageInfoTable = chars.MessageInfoTable;
    }
    // Set only after success: MiniportHaltEx deregisters the interrupt only when it finds this
    // flag.
    SetAdapterFlags(adapter, kInterruptRegistered);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ResetChip(Adapter* adapter) {
    if (!ChipReset(&adapter->Hw)) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 1, kDetailChipReset);
        return NDIS_STATUS_DEVICE_FAILED;
    }
    return NDIS_STATUS_SUCCESS;
}

// Every step up to the chip reset, in order; the first failure ends it.
NDIS_STATUS BuildAdapter(Adapter* adapter, PNDIS_RESOURCE_LIST resources) {
    NDIS_STATUS status = SetRegistrationAttributes(adapter);
    if (status == NDIS_STATUS_SUCCESS) {
        // Has to precede the allocations, because it fixes RxCount and TxCount, the sizes the
        // resources are built for.
        status = ReadConfiguration(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = FindAdapter(adapter, resources);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = RegisterPorts(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = MapMemoryWindow(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Reads through the ports, so RegisterPorts must have succeeded.
        status = ReadStationAddress(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = SetGeneralAttributes(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = AllocateTxResources(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = AllocateRxPools(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Has no status to test, so it runs under the success of the allocations before it and
        // leaves the result to AllocateRxResources.
        InitTxRing(adapter);
        status = AllocateRxResources(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Nothing may be raised while the interrupt is being connected.
        DisableInterrupts(&adapter->Hw);
        status = ConnectInterrupt(adapter);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Comes last, so HardwareInit finds a controller just out of reset.
        status = ResetChip(adapter);
    }
    return status;
}

}  // namespace

// Expects a controller that has just been reset. Link state from before the reset no longer holds,
// so it goes back to unknown and both power states to D0 before any register is written.
void HardwareInit(Adapter* adapter) {
    SetMediaConnectState(adapter, MediaConnectStateUnknown);
    adapter->MediaDuplexState = MediaDuplexStateUnknown;
    adapter->LinkSpeedBps = NDIS_LINK_SPEED_UNKNOWN;
    adapter->DevicePowerState = NdisDeviceStateD0;
    adapter->RequestedPowerState = NdisDeviceStateD0;
    HwCommand(&adapter->Hw, HwCmdSetTxRing);
    HwCommand(&adapter->Hw, HwCmdSetRxRing);  // leaves the receiver off
    // The filter is moved aside rather than lost: PacketFilter becomes 0 to match the receiver
    // being off, while SavedPacketFilter keeps what was asked for.
    adapter->SavedPacketFilter = adapter->PacketFilter;
    adapter->PacketFilter = 0;
    BringUpChip(&adapter->Hw, StationAddressOverride(adapter));
    ResetStatistics(adapter);
}

NDIS_STATUS NTAPI MiniportInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                       PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters) {
    (void)MiniportDriverContext;
    Adapter* adapter = NULL;
    // Whatever the cause, a failure here is reported as a lack of resources, and there is no
    // adapter to free yet.
    if (AllocateAdapter(&adapter, NdisMiniportHandle) != NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_RESOURCES;
    }
    adapter->MiniportAdapterHandle = NdisMiniportHandle;

    NDIS_STATUS status = BuildAdapter(adapter, MiniportInitParameters->AllocatedResources);
    if (status != NDIS_STATUS_SUCCESS) {
        // Nothing asynchronous can hold a reference before the adapter ran.
        InterlockedDecrement(&adapter->RefCount);
        FreeAdapter(adapter);
        return status;
    }
    HardwareInit(adapter);
    // The only store of the run state without RxLock: nothing else can reach
    // the data path before this returns.
    adapter->RunState = kPaused;
    // Must stay last: an interrupt may arrive at once, and by now the rings are programmed and the
    // run state says paused, so it finds a consistent adapter.
    UnmaskInterrupts(adapter);
    return NDIS_STATUS_SUCCESS;
}
