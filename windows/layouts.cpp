// Offsets in the records NDIS and the kernel fill in and the driver reads,
// as 32-bit Windows lays them out. ddk/ checks the sizes the driver reports
// in Header.Size; these catch a field the driver would read from the wrong
// place, which nothing else would show before a real kernel wrote there.
// Compiled into the Windows image's build only; it holds no code.
#include "ddk/ddk.h"

static_assert(offsetof(MDL, MappedSystemVa) == 0x0C && offsetof(MDL, ByteOffset) == 0x18, "MDL");
static_assert(sizeof(MDL) == 0x1C, "MDL header");

static_assert(offsetof(NET_BUFFER, MdlChain) == 0x10 && offsetof(NET_BUFFER, DataOffset) == 0x14, "NET_BUFFER data");
static_assert(offsetof(NET_BUFFER, MiniportReserved) == 0x40, "NET_BUFFER miniport area");
static_assert(offsetof(NET_BUFFER, DataPhysicalAddress) == 0x50, "NET_BUFFER physical address");

static_assert(offsetof(NET_BUFFER_LIST, MiniportReserved) == 0x2C, "NET_BUFFER_LIST miniport area");
static_assert(offsetof(NET_BUFFER_LIST, SourceHandle) == 0x38, "NET_BUFFER_LIST source");
static_assert(offsetof(NET_BUFFER_LIST, Status) == 0x48, "NET_BUFFER_LIST status");
static_assert(offsetof(NET_BUFFER_LIST, NetBufferListInfo) == 0x4C, "NET_BUFFER_LIST info");

static_assert(offsetof(NDIS_OID_REQUEST, DATA) == 0x18, "request data");
static_assert(offsetof(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesNeeded) == 0x34, "method counts");
static_assert(offsetof(NDIS_CONFIGURATION_PARAMETER, ParameterData) == 4, "configuration value");
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, AllocatedResources) == 8, "initialisation resources");
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8, "resource descriptors");
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Interrupt.Vector) == 8, "interrupt vector");
static_assert(sizeof(KEVENT) == 16 && sizeof(NDIS_SPIN_LOCK) == 8, "dispatcher objects");
