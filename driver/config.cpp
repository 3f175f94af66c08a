// Registry keywords and the station-address override.
#include <stddef.h>

#include "driver/driver.h"

// A field of the adapter record: its offset and its size.
#define CONFIG_FIELD(field) offsetof(Adapter, field), sizeof(((Adapter*)0)->field)

namespace {

// Turns registry keywords into fields of the adapter record. Each table row gives a keyword, its
// limits and default, and the place in Adapter where the value goes. ReadConfiguration walks the
// table through one open configuration handle, stores each value with StoreField, then takes the
// address override and splits the speed/duplex choice into two forced settings. The ring sizes are
// set last, over whatever the table stored for them.
struct ConfigParam {
    NDIS_STRING Keyword;
    ULONG Required;
    ULONG FieldOffset;  // into Adapter
    ULONG FieldSize;    // 1, 2 or 4 bytes
    ULONG DefaultValue;
    ULONG MinValue;
    ULONG MaxValue;
};

// CONFIG_FIELD supplies two columns, so a row reads keyword, required, offset, size, default,
// minimum, maximum. A default is stored without a range check, so it must lie within its own
// limits.
const ConfigParam ConfigParamTable[] = {
    {NDIS_STRING_CONST("*ReceiveBuffers"), FALSE, CONFIG_FIELD(RxCount), 256, 4, 1024},
    {NDIS_STRING_CONST("*TransmitBuffers"), FALSE, CONFIG_FIELD(TxCount), 32, 1, 64},
    {NDIS_STRING_CONST("PhyAddress"), FALSE, CONFIG_FIELD(PhyAddress), 255, 0, 255},
    {NDIS_STRING_CONST("Connector"), FALSE, CONFIG_FIELD(Connector), 0, 0, 2},
    {NDIS_STRING_CONST("TxDmaCount"), FALSE, CONFIG_FIELD(TxDmaCount), 0, 0, 63},
    {NDIS_STRING_CONST("RxDmaCount"), FALSE, CONFIG_FIELD(RxDmaCount), 0, 0, 63},
    {NDIS_STRING_CONST("Threshold"), FALSE, CONFIG_FIELD(Threshold), 200, 0, 200},
    {NDIS_STRING_CONST("MWIEnable"), FALSE, CONFIG_FIELD(MwiEnable), 1, 0, 1},
    {NDIS_STRING_CONST("Congest"), FALSE, CONFIG_FIELD(Congest), 0, 0, 1},
    {NDIS_STRING_CONST("*SpeedDuplex"), FALSE, CONFIG_FIELD(SpeedDuplex), 0, 0, 4},
};

// The width follows the field's sizeof: a four-byte store into a one-byte field would overwrite
// the three bytes after it. The casts drop high bits, so MaxValue has to fit the field.
void StoreField(Adapter* adapter, const ConfigParam& param, ULONG value) {
    PUCHAR field = (PUCHAR)adapter + param.FieldOffset;
    switch (param.FieldSize) {
    case 1:
        *field = (UCHAR)value;
        break;
    case 2:
        *(USHORT*)field = (USHORT)value;
        break;
    default:
        *(ULONG*)field = value;
        break;
    }
}

// An override is accepted only as a six-byte, individual, locally
// administered address; anything else is silently ignored.
void ReadAddressOverride(Adapter* adapter, NDIS_HANDLE config) {
    NDIS_STATUS status;
    PVOID address = NULL;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, config);
    if (status != NDIS_STATUS_SUCCESS || length != kStationAddressBytes || address == NULL) {
        return;
    }
    const UCHAR* bytes = (const UCHAR*)address;
    // Bit 0 marks a group address, bit 1 a locally administered one: a first byte of 0x02 passes,
    // 0x03 fails the first test and 0x00 the second.
    if ((bytes[0] & 0x01) != 0 || (bytes[0] & 0x02) == 0) {
        return;
    }
    NdisMoveMemory(adapter->CurrentAddress, bytes, kStationAddressBytes);
    adapter->AddressOverridden = 1;
}

void DecodeSpeedDuplex(Adapter* adapter) {
    // Value 0, the default, matches no case and leaves both forced fields untouched; 3 gives speed
    // 100 with duplex 1.
    switch (adapter->SpeedDuplex) {
    case 1: adapter->ForcedSpeed = 10; adapter->ForcedDuplex = 1; break;
    case 2: adapter->ForcedSpeed = 10; adapter->ForcedDuplex = 2; break;
    case 3: adapter->ForcedSpeed = 100; adapter->ForcedDuplex = 1; break;
    case 4: adapter->ForcedSpeed = 100; adapter->ForcedDuplex = 2; break;
    default: break;
    }
}

}  // namespace

NDIS_STATUS ReadConfiguration(Adapter* adapter) {
    NDIS_CONFIGURATION_OBJECT object;
    InitNdisObject(&object, sizeof(object), NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                   NDIS_CONFIGURATION_OBJECT_REVISION_1);
    object.NdisHandle = adapter->MiniportAdapterHandle;
    object.Flags = 0;

    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    for (const ConfigParam& param : ConfigParamTable) {
        PNDIS_CONFIGURATION_PARAMETER value = NULL;
        NdisReadConfiguration(&status, &value, config, (PNDIS_STRING)&param.Keyword, NdisParameterInteger);
        ULONG v;
        if (status == NDIS_STATUS_SUCCESS && value != NULL) {
            v = value->ParameterData.IntegerData;
            // Unsigned comparison: a negative registry value is "very large".
            if (v < param.MinValue || v > param.MaxValue) {
                // Out of range means the default, not the nearest limit: a TxDmaCount of 64
                // becomes 0, not 63.
                v = param.DefaultValue;
            }
        } else if (param.Required) {
            status = NDIS_STATUS_FAILURE;
            break;
        } else {
            // A missing optional keyword is no error. Without this reset, a miss on the last row
            // would leave its failure in status and end the initialisation.
            status = NDIS_STATUS_SUCCESS;
            v = param.DefaultValue;
        }
        StoreField(adapter, param, v);
    }

    if (status == NDIS_STATUS_SUCCESS) {
        // The address buffer belongs to the open configuration, so it is copied before the handle
        // is closed.
        ReadAddressOverride(adapter, config);
    }
    NdisCloseConfiguration(config);

    if (status == NDIS_STATUS_SUCCESS) {
        DecodeSpeedDuplex(adapter);
    }

    // The resources are built for these sizes, not for what the keywords say.
    adapter->RxCount = kConfiguredRxCount;
    adapter->TxCount = kConfiguredTxCount;
    return status;
}
