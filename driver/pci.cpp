// PCI identity, hardware resources and the station address.
#include "driver/driver.h"
#include "hw/hw.h"

namespace {

#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_COMMAND_MWI_ENABLE 0x0010
#define PCI_IDENTITY_BYTES 226

#define SUPPORTED_VENDOR_ID 0x10EC

// Event-log details of the discovery stage.
#define DETAIL_CONFIG_SPACE_SHORT 0x101
#define DETAIL_DEVICE_NOT_SUPPORTED 0x103
#define DETAIL_NO_RESOURCE_LIST 0x602
#define DETAIL_NO_PORT 0x603
#define DETAIL_NO_INTERRUPT 0x604
#define DETAIL_NO_MEMORY 0x605

USHORT ReadLe16(const UCHAR* bytes) {
    return (USHORT)(bytes[0] | (bytes[1] << 8));
}

bool IsSupportedDevice(USHORT vendor, USHORT device) {
    if (vendor != SUPPORTED_VENDOR_ID) {
        return false;
    }
    // Every variant's boards carry the id of its family row; which variant a
    // board is comes from the controller itself, later.
    ULONG variants = 0;
    const ChipFamilyRow* family = ChipFamily(&variants);
    for (ULONG row = 0; row < variants; row++) {
        if (family[row].DeviceId == device) {
            return true;
        }
    }
    return false;
}

void LogDetail(Adapter* adapter, NDIS_ERROR_CODE code, ULONG detail) {
    NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, code, 1, detail);
}

}  // namespace

NDIS_STATUS FindAdapter(Adapter* adapter, PNDIS_RESOURCE_LIST resources) {
    UCHAR config[PCI_IDENTITY_BYTES];
    ULONG read = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, config, sizeof(config));
    if (read != sizeof(config)) {
        LogDetail(adapter, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, DETAIL_CONFIG_SPACE_SHORT);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    if (!IsSupportedDevice(ReadLe16(config + PCI_VENDOR_ID_OFFSET), ReadLe16(config + PCI_DEVICE_ID_OFFSET))) {
        LogDetail(adapter, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, DETAIL_DEVICE_NOT_SUPPORTED);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }

    USHORT command = ReadLe16(config + PCI_COMMAND_OFFSET);
    adapter->MwiEnable = ((command & PCI_COMMAND_MWI_ENABLE) != 0 && adapter->MwiEnable != 0) ? 1 : 0;

    if (resources == NULL) {
        LogDetail(adapter, NDIS_ERROR_CODE_RESOURCE_CONFLICT, DETAIL_NO_RESOURCE_LIST);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }

    bool port = false, interrupt = false, memory = false;
    for (ULONG i = 0; i < resources->Count; i++) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* d = &resources->PartialDescriptors[i];
        switch (d->Type) {
        case CmResourceTypePort:
            // Resource descriptors are packed to 4: copy the 8-byte start bytewise.
            NdisMoveMemory(&adapter->IoPortStart, &d->u.Port.Start, sizeof(adapter->IoPortStart));
            adapter->IoPortLength = d->u.Port.Length;
            port = true;
            break;
        case CmResourceTypeInterrupt:
            adapter->InterruptLevel = d->u.Interrupt.Level;
            adapter->InterruptVector = d->u.Interrupt.Vector;
            interrupt = true;
            break;
        case CmResourceTypeMemory:
            NdisMoveMemory(&adapter->MemoryStart, &d->u.Memory.Start, sizeof(adapter->MemoryStart));
            adapter->MemoryLength = d->u.Memory.Length;
            memory = true;
            break;
        default:
            break;
        }
    }
    if (port && interrupt && memory) {
        return NDIS_STATUS_SUCCESS;
    }
    ULONG detail = !port ? DETAIL_NO_PORT : !interrupt ? DETAIL_NO_INTERRUPT : DETAIL_NO_MEMORY;
    LogDetail(adapter, NDIS_ERROR_CODE_RESOURCE_CONFLICT, detail);
    return NDIS_STATUS_RESOURCE_CONFLICT;
}

NDIS_STATUS ReadStationAddress(Adapter* adapter) {
    for (ULONG i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        adapter->PermanentAddress[i] = RegRead8(adapter->Hw.IoBase, kRegMacAddr + i);
    }
    // A group address (broadcast included) cannot be a station address.
    if ((adapter->PermanentAddress[0] & 0x01) != 0) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_NETWORK_ADDRESS, 0);
        return NDIS_STATUS_INVALID_ADDRESS;
    }
    if (!adapter->AddressOverridden) {
        NdisMoveMemory(adapter->CurrentAddress, adapter->PermanentAddress, ETH_ADDRESS_LENGTH);
    }
    return NDIS_STATUS_SUCCESS;
}
