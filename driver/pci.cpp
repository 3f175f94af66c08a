// PCI identity, hardware resources and the station address.
#include "driver/driver.h"
#include "hw/hw.h"

namespace {

// The configuration header bytes read at discovery.
constexpr ULONG kPciIdentityBytes = 226;

// Event-log details of the discovery stage.
constexpr ULONG kDetailConfigSpaceShort = 0x101;
constexpr ULONG kDetailDeviceNotSupported = 0x103;
constexpr ULONG kDetailNoResourceList = 0x602;
constexpr ULONG kDetailNoPort = 0x603;
constexpr ULONG kDetailNoInterrupt = 0x604;
constexpr ULONG kDetailNoMemory = 0x605;

// Assembles the value low byte first, whatever the alignment of the pointer: bytes 0x34, 0x12 give
// 0x1234. The caller must have two readable bytes there.
USHORT ReadLe16(const UCHAR* bytes) {
    return (USHORT)(bytes[0] | (bytes[1] << 8));
}

// The vendor must match first; the device id is then looked up row by row in the table from
// ChipFamily, which reports its row count through the pointer. With no rows, nothing is supported.
bool IsSupportedDevice(USHORT vendor, USHORT device) {
    if (vendor != kPciVendorId) {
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

// Fills in the port, interrupt and memory fields that later mapping and release work from. They
// are written as descriptors are met, so a failed return can leave some of them set.
NDIS_STATUS FindAdapter(Adapter* adapter, PNDIS_RESOURCE_LIST resources) {
    UCHAR config[kPciIdentityBytes];
    ULONG read = NdisMGetBusData(adapter->MiniportAdapterHandle, PCI_WHICHSPACE_CONFIG, 0, config, sizeof(config));
    // After a short read the tail of config is uninitialised stack, so no field is decoded before
    // this check.
    if (read != sizeof(config)) {
        LogDetail(adapter, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, kDetailConfigSpaceShort);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    if (!IsSupportedDevice(ReadLe16(config + kPciConfigVendorId), ReadLe16(config + kPciConfigDeviceId))) {
        LogDetail(adapter, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, kDetailDeviceNotSupported);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }

    USHORT command = ReadLe16(config + kPciConfigCommand);
    // MwiEnable is both input and result: it stays on only if the command register has the bit set
    // too. A setting of 1 with the bit clear becomes 0.
    adapter->MwiEnable = ((command & kPciCommandMwiEnable) != 0 && adapter->MwiEnable != 0) ? 1 : 0;

    if (resources == NULL) {
        LogDetail(adapter, NDIS_ERROR_CODE_RESOURCE_CONFLICT, kDetailNoResourceList);
        return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }

    bool port = false, interrupt = false, memory = false;
    // If a type appears twice, the later descriptor overwrites the earlier one. A list with Count
    // 0 skips the loop and fails below with detail 0x603.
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
    // Only the first missing kind is logged, in the order port, interrupt, memory: with both
    // interrupt and memory absent the detail is 0x604.
    ULONG detail = !port ? kDetailNoPort : !interrupt ? kDetailNoInterrupt : kDetailNoMemory;
    LogDetail(adapter, NDIS_ERROR_CODE_RESOURCE_CONFLICT, detail);
    return NDIS_STATUS_RESOURCE_CONFLICT;
}

// Reads the address a byte at a time through Hw.IoBase, so the port range must be mapped before
// this is called.
NDIS_STATUS ReadStationAddress(Adapter* adapter) {
    for (ULONG i = 0; i < kStationAddressBytes; i++) {
        adapter->PermanentAddress[i] = RegRead8(adapter->Hw.IoBase, kRegMacAddr + i);
    }
    // A group address (broadcast included) cannot be a station address.
    if ((adapter->PermanentAddress[0] & 0x01) != 0) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_NETWORK_ADDRESS, 0);
        return NDIS_STATUS_INVALID_ADDRESS;
    }
    // An overriding address already in CurrentAddress is kept, but the permanent one is still read
    // and must still pass the group check.
    if (!adapter->AddressOverridden) {
        NdisMoveMemory(adapter->CurrentAddress, adapter->PermanentAddress, kStationAddressBytes);
    }
    return NDIS_STATUS_SUCCESS;
}
