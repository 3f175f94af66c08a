// NDIS 6.0 as a miniport driver sees it: handles, status codes, objects,
// frame lists, attributes, requests and the library calls.
#pragma once

#include "ddk/kernel.h"
#include "ddk/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives a miniport driver the types, constants and calls through which it and NDIS talk. The
// driver fills NDIS_MINIPORT_DRIVER_CHARACTERISTICS with handlers and registers it; NDIS then
// calls them with the adapter context set in the registration attributes. Frames to send arrive as
// chains of NET_BUFFER_LIST and go back through NdisMSendNetBufferListsComplete; received ones go
// up through NdisMIndicateReceiveNetBufferLists and come back through the return handler. Many
// records begin with an NDIS_OBJECT_HEADER giving type, revision and size, so field layout is part
// of the contract, checked for i386 at the end.
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
// Signed, so codes with the top bit set are negative. NDIS_STATUS_PENDING (0x103) is positive, so
// a sign test would take a pending operation for a finished one; compare with NDIS_STATUS_SUCCESS
// instead.
typedef LONG NDIS_STATUS, *PNDIS_STATUS;
typedef ULONG NDIS_OID, *PNDIS_OID;
typedef ULONG NDIS_PORT_NUMBER;
typedef ULONG NDIS_ERROR_CODE;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;
typedef UNICODE_STRING NDIS_STRING, *PNDIS_STRING;

// Pasting u"" before x turns a plain literal into UTF-16, so x must be a literal and not a
// variable. Lengths are in bytes: "MTU" gives Length 6 and MaximumLength 8, the latter counting
// the terminator. The cast drops const, but the characters must still not be written.
#define NDIS_STRING_CONST(x) {sizeof(u"" x) - sizeof(char16_t), sizeof(u"" x), (PWSTR)u"" x}

typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    // Room for the IRQL that KfAcquireSpinLock returns, which KfReleaseSpinLock needs back. It
    // belongs to the current holder of the lock, so it may be written only after the lock is
    // taken.
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

// ---- Status codes ------------------------------------------------------------

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)0x00000000)
// The operation is still running, and its owner finishes it later through the matching completion
// call, such as NdisMOidRequestComplete or NdisMResetComplete. Until then the request and its
// buffers must stay valid.
#define NDIS_STATUS_PENDING ((NDIS_STATUS)0x00000103)
// A code for NDIS_STATUS_INDICATION.StatusCode rather than a result to return; the indication's
// StatusBuffer then points to an NDIS_LINK_STATE.
#define NDIS_STATUS_LINK_STATE ((NDIS_STATUS)0x40010017)
#define NDIS_STATUS_HARD_ERRORS ((NDIS_STATUS)0x80010004)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)0xC0000001)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)0xC000000D)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)0xC000009A)
#define NDIS_STATUS_NOT_SUPPORTED ((NDIS_STATUS)0xC00000BB)
#define NDIS_STATUS_CLOSING ((NDIS_STATUS)0xC0010002)
#define NDIS_STATUS_ADAPTER_NOT_FOUND ((NDIS_STATUS)0xC0010006)
#define NDIS_STATUS_DEVICE_FAILED ((NDIS_STATUS)0xC0010008)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC001000C)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000D)
#define NDIS_STATUS_INVALID_LENGTH ((NDIS_STATUS)0xC0010014)
#define NDIS_STATUS_INVALID_DATA ((NDIS_STATUS)0xC0010015)
// Goes with BytesNeeded in the OID request: the handler stores the size it wanted there, so the
// caller can retry with a larger buffer.
#define NDIS_STATUS_BUFFER_TOO_SHORT ((NDIS_STATUS)0xC0010016)
#define NDIS_STATUS_FILE_NOT_FOUND ((NDIS_STATUS)0xC001001B)
#define NDIS_STATUS_RESOURCE_CONFLICT ((NDIS_STATUS)0xC001001E)
#define NDIS_STATUS_NO_CABLE ((NDIS_STATUS)0xC001001F)
#define NDIS_STATUS_INVALID_ADDRESS ((NDIS_STATUS)0xC0010022)
// The status for send lists handed back because the adapter is paused or pausing. The alias below
// has the same value, so either name matches in a comparison.
#define NDIS_STATUS_PAUSED ((NDIS_STATUS)0xC023002A)
#define STATUS_NDIS_PAUSED NDIS_STATUS_PAUSED

// ---- Event-log codes -------------------------------------------------------------

#define NDIS_ERROR_CODE_RESOURCE_CONFLICT ((NDIS_ERROR_CODE)0xC0001388)
// Event-log codes are unsigned and go to NdisWriteErrorLogEntry; they are a separate set from the
// NDIS_STATUS values, so one must not be passed where the other is expected.
#define NDIS_ERROR_CODE_OUT_OF_RESOURCES ((NDIS_ERROR_CODE)0xC0001389)
#define NDIS_ERROR_CODE_HARDWARE_FAILURE ((NDIS_ERROR_CODE)0xC000138A)
#define NDIS_ERROR_CODE_ADAPTER_NOT_FOUND ((NDIS_ERROR_CODE)0xC000138B)
#define NDIS_ERROR_CODE_INTERRUPT_CONNECT ((NDIS_ERROR_CODE)0xC000138C)
#define NDIS_ERROR_CODE_DRIVER_FAILURE ((NDIS_ERROR_CODE)0xC000138D)
#define NDIS_ERROR_CODE_NETWORK_ADDRESS ((NDIS_ERROR_CODE)0xC0001390)
#define NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS ((NDIS_ERROR_CODE)0xC0001394)

// ---- Object headers ------------------------------------------------------------------

typedef struct _NDIS_OBJECT_HEADER {
    UCHAR Type;
    UCHAR Revision;
    // Bytes in the whole record, this header included, normally sizeof or the size for the stated
    // revision. A mismatch with Type and Revision makes NDIS reject or misread the record.
    USHORT Size;
} NDIS_OBJECT_HEADER, *PNDIS_OBJECT_HEADER;

// The type for records that have no type number of their own, such as NDIS_LINK_STATE and
// NET_BUFFER_LIST_POOL_PARAMETERS; there the meaning comes from the call or status code that
// carries the record.
#define NDIS_OBJECT_TYPE_DEFAULT 0x80
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS 0x81
#define NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION 0x83
#define NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT 0x84
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS 0x8A
#define NDIS_OBJECT_TYPE_STATUS_INDICATION 0x98
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES 0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES 0x9F
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT 0xA9

// A revision names one exact field layout. Adding fields to a record below without a new revision
// and size would make the header describe something NDIS does not expect.
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_INTERRUPT_REVISION_1 1
#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_LINK_STATE_REVISION_1 1
#define NDIS_STATUS_INDICATION_REVISION_1 1
#define NDIS_STATISTICS_INFO_REVISION_1 1
#define NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 1
#define NDIS_OID_REQUEST_REVISION_1 1

// ---- Enumerations --------------------------------------------------------------------

typedef enum _NDIS_MEDIUM { NdisMedium802_3 = 0 } NDIS_MEDIUM;
typedef enum _NDIS_PHYSICAL_MEDIUM { NdisPhysicalMediumUnspecified = 0 } NDIS_PHYSICAL_MEDIUM;
typedef enum _NDIS_INTERFACE_TYPE { NdisInterfaceInternal = 0, NdisInterfacePci = 5 } NDIS_INTERFACE_TYPE;

// Unknown is zero here, so a zeroed link record reports an unknown link and not a disconnected
// one.
typedef enum _NDIS_MEDIA_CONNECT_STATE {
    MediaConnectStateUnknown = 0,
    MediaConnectStateConnected = 1,
    MediaConnectStateDisconnected = 2,
} NDIS_MEDIA_CONNECT_STATE;

typedef enum _NDIS_MEDIA_DUPLEX_STATE {
    MediaDuplexStateUnknown = 0,
    MediaDuplexStateHalf = 1,
    MediaDuplexStateFull = 2,
} NDIS_MEDIA_DUPLEX_STATE;

typedef enum _NDIS_SUPPORTED_PAUSE_FUNCTIONS { NdisPauseFunctionsUnsupported = 0 } NDIS_SUPPORTED_PAUSE_FUNCTIONS;

// Numbered differently from NDIS_MEDIA_CONNECT_STATE: connected is 0 here but 1 there, and 1 here
// means disconnected. Convert by name; a cast would report a live link as down.
typedef enum _NDIS_MEDIA_STATE { NdisMediaStateConnected = 0, NdisMediaStateDisconnected = 1 } NDIS_MEDIA_STATE;
typedef enum _NDIS_HARDWARE_STATUS { NdisHardwareStatusReady = 0 } NDIS_HARDWARE_STATUS;

// Each D-state is its number plus one, because zero means unspecified: D0 is 1 and D3 is 4.
// Subtract one before putting the state into a hardware field that counts from zero.
typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0 = 1,
    NdisDeviceStateD1 = 2,
    NdisDeviceStateD2 = 3,
    NdisDeviceStateD3 = 4,
} NDIS_DEVICE_POWER_STATE;

typedef enum _NDIS_INTERRUPT_MODERATION {
    NdisInterruptModerationUnknown = 0,
    NdisInterruptModerationNotSupported = 1,
    NdisInterruptModerationEnabled = 2,
    NdisInterruptModerationDisabled = 3,
} NDIS_INTERRUPT_MODERATION;

// Tells which kind of interrupt NDIS actually connected. It decides whether the line-based or the
// message handlers of the interrupt characteristics will be called.
typedef enum _NDIS_INTERRUPT_TYPE {
    NDIS_CONNECT_LINE_BASED = 1,
    NDIS_CONNECT_MESSAGE_BASED = 2,
} NDIS_INTERRUPT_TYPE;

typedef enum _NDIS_HALT_ACTION { NdisHaltDeviceDisabled = 0, NdisHaltDeviceInstanceDeInstalled = 1 } NDIS_HALT_ACTION;
typedef enum _NDIS_SHUTDOWN_ACTION { NdisShutdownPowerOff = 0, NdisShutdownBugCheck = 1 } NDIS_SHUTDOWN_ACTION;

typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
} NDIS_DEVICE_PNP_EVENT;

// Selects the arm of NDIS_OID_REQUEST.DATA: the two query types use QUERY_INFORMATION, set uses
// SET_INFORMATION and method uses METHOD_INFORMATION. The numbers are not contiguous, so they make
// a poor table index.
typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestMethod = 12,
} NDIS_REQUEST_TYPE;

// Says which arm of NDIS_CONFIGURATION_PARAMETER.ParameterData is valid. Both integer types use
// IntegerData, both string types use StringData, and binary uses BinaryData.
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
} NDIS_PARAMETER_TYPE;

typedef enum _NET_IF_ACCESS_TYPE { NET_IF_ACCESS_BROADCAST = 2 } NET_IF_ACCESS_TYPE;
typedef enum _NET_IF_DIRECTION_TYPE { NET_IF_DIRECTION_SENDRECEIVE = 0 } NET_IF_DIRECTION_TYPE;
typedef enum _NET_IF_CONNECTION_TYPE { NET_IF_CONNECTION_DEDICATED = 1 } NET_IF_CONNECTION_TYPE;
typedef USHORT NET_IFTYPE;
#define IF_TYPE_ETHERNET_CSMACD 6

// ---- Flags and constants ---------------------------------------------------------------

#define NDIS_LINK_SPEED_UNKNOWN 0xFFFFFFFFFFFFFFFFull

#define NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE 0x00000001
// Declares that the device moves data by DMA itself. It is combined with the hardware flag in
// AttributeFlags, giving 0x41 for a physical bus-mastering adapter.
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER 0x00000040

// Bits for MacOptions, joined with OR. They are promises about how the driver behaves, so setting
// one that the data path does not honour misleads the protocols above.
#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA 0x00000001
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED 0x00000002
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND 0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK 0x00000008

// Bits of the receive filter, joined with OR: directed, multicast and broadcast together are 0x0B.
// A filter of zero asks for no frames at all, so reception should stop without the link being
// taken down.
#define NDIS_PACKET_TYPE_DIRECTED 0x00000001
#define NDIS_PACKET_TYPE_MULTICAST 0x00000002
#define NDIS_PACKET_TYPE_ALL_MULTICAST 0x00000004
#define NDIS_PACKET_TYPE_BROADCAST 0x00000008
#define NDIS_PACKET_TYPE_SOURCE_ROUTING 0x00000010
#define NDIS_PACKET_TYPE_PROMISCUOUS 0x00000020

// These bits describe the adapter's abilities in the general attributes. They are numbered apart
// from the FLAGS_VALID set below, although both records call the field SupportedStatistics: bit
// 0x1 means sent frames here but received directed frames there.
#define NDIS_STATISTICS_XMIT_OK_SUPPORTED 0x00000001
#define NDIS_STATISTICS_RCV_OK_SUPPORTED 0x00000002
#define NDIS_STATISTICS_XMIT_ERROR_SUPPORTED 0x00000004
#define NDIS_STATISTICS_RCV_ERROR_SUPPORTED 0x00000008
#define NDIS_STATISTICS_RCV_NO_BUFFER_SUPPORTED 0x00000010
#define NDIS_STATISTICS_RCV_CRC_ERROR_SUPPORTED 0x00020000
#define NDIS_STATISTICS_TRANSMIT_QUEUE_LENGTH_SUPPORTED 0x00040000
#define NDIS_STATISTICS_GEN_STATISTICS_SUPPORTED 0x00400000

// Marks which counters of one NDIS_STATISTICS_INFO were really filled in. A counter left unmarked
// is not to be trusted, even if it is zero, so set the bit together with the value.
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV 0x00000001
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV 0x00000002
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV 0x00000004
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV 0x00000008
#define NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS 0x00000010
#define NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR 0x00000020
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT 0x00000040
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT 0x00000080
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT 0x00000100
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT 0x00000200
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR 0x00000400

// Belongs in NDIS_SG_DMA_DESCRIPTION.Flags, while the next constant belongs in the Flags argument
// of NdisMAllocateNetBufferSGList. They share the value 1, so the compiler cannot catch a swap.
#define NDIS_SG_DMA_64_BIT_ADDRESS 0x00000001
#define NDIS_SG_LIST_WRITE_TO_DEVICE 0x00000001

// Tells the callee that the caller is already at DISPATCH_LEVEL, which lets it use the cheaper
// spin-lock calls that neither raise nor restore the IRQL. Passing it at a lower level would leave
// such a lock open to preemption on the same processor.
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
// The driver is short of receive buffers and lends the lists just for the length of the
// indication. It owns them again when NdisMIndicateReceiveNetBufferLists returns, and the return
// handler is not called for them; recycling them in both places would free them twice.
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001

#define NDIS_PROTOCOL_ID_DEFAULT 0x00
// Masks bits 12 to 15, so a driver has four flags of its own. Change them with OR and AND under
// this mask, to keep the neighbouring bits that others own.
#define NBL_FLAGS_MINIPORT_RESERVED 0x0000F000

// The WhichSpace argument that makes NdisMGetBusData and NdisMSetBusData work on PCI configuration
// space; Offset then counts bytes from the start of that space.
#define PCI_WHICHSPACE_CONFIG 0x0

// ---- OIDs ------------------------------------------------------------------------------

#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
// Payload size without the link header, unlike OID_GEN_MAXIMUM_TOTAL_SIZE, which includes it: for
// standard Ethernet 1500 against 1514, the header being 14 bytes.
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
// Answered in units of 100 bits per second, whereas the 64-bit link speeds in the attributes and
// link state are in bits per second. A 100 Mbit/s link is 1,000,000 here and 100,000,000 there.
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113
// Answered with an NDIS_MEDIA_STATE, in which connected is 0, so the value of an
// NDIS_MEDIA_CONNECT_STATE cannot be copied into the reply.
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116
#define OID_GEN_SUPPORTED_GUIDS 0x00010117
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202
#define OID_GEN_INTERRUPT_MODERATION 0x00010209

#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105
// Answered with a whole NDIS_STATISTICS_INFO in one reply, where the neighbouring codes ask for
// single counters.
#define OID_GEN_STATISTICS 0x00020106
#define OID_GEN_DIRECTED_BYTES_XMIT 0x00020201
#define OID_GEN_DIRECTED_FRAMES_XMIT 0x00020202
#define OID_GEN_MULTICAST_BYTES_XMIT 0x00020203
#define OID_GEN_MULTICAST_FRAMES_XMIT 0x00020204
#define OID_GEN_BROADCAST_BYTES_XMIT 0x00020205
#define OID_GEN_BROADCAST_FRAMES_XMIT 0x00020206
#define OID_GEN_DIRECTED_BYTES_RCV 0x00020207
#define OID_GEN_DIRECTED_FRAMES_RCV 0x00020208
#define OID_GEN_MULTICAST_BYTES_RCV 0x00020209
#define OID_GEN_MULTICAST_FRAMES_RCV 0x0002020A
#define OID_GEN_BROADCAST_BYTES_RCV 0x0002020B
#define OID_GEN_BROADCAST_FRAMES_RCV 0x0002020C
#define OID_GEN_RCV_CRC_ERROR 0x0002020D
#define OID_GEN_TRANSMIT_QUEUE_LENGTH 0x0002020E
#define OID_GEN_BYTES_RCV 0x00020219
#define OID_GEN_BYTES_XMIT 0x0002021A
#define OID_GEN_RCV_DISCARDS 0x0002021B

#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
// Set with a packed array of 6-byte addresses that replaces the former list. The length must
// divide by 6: 18 bytes are three addresses, and 20 bytes are malformed. A length of zero clears
// the list.
#define OID_802_3_MULTICAST_LIST 0x01010103
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_RCV_ERROR_ALIGNMENT 0x01020101
#define OID_802_3_XMIT_ONE_COLLISION 0x01020102
#define OID_802_3_XMIT_MORE_COLLISIONS 0x01020103
#define OID_802_3_XMIT_DEFERRED 0x01020201
#define OID_802_3_XMIT_MAX_COLLISIONS 0x01020202
#define OID_802_3_RCV_OVERRUN 0x01020203
#define OID_802_3_XMIT_UNDERRUN 0x01020204
#define OID_802_3_XMIT_HEARTBEAT_FAILURE 0x01020205
#define OID_802_3_XMIT_TIMES_CRS_LOST 0x01020206
#define OID_802_3_XMIT_LATE_COLLISIONS 0x01020207

#define OID_PNP_CAPABILITIES 0xFD010100
// Carries an NDIS_DEVICE_POWER_STATE, so the value 1 means D0 and 4 means D3.
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104
#define OID_PNP_ENABLE_WAKE_UP 0xFD010106

// ---- Frames: NET_BUFFER and NET_BUFFER_LIST -------------------------------------------------

typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;
typedef struct _NET_BUFFER_LIST_CONTEXT NET_BUFFER_LIST_CONTEXT, *PNET_BUFFER_LIST_CONTEXT;

// One frame, spread over a chain of MDLs. DataOffset counts from the start of MdlChain, while
// CurrentMdl and CurrentMdlOffset point at the same first byte directly. With a first MDL of 64
// bytes and DataOffset 100, CurrentMdl is the second MDL and CurrentMdlOffset is 36.
struct _NET_BUFFER {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    // The frame's true length. The MDLs may describe more bytes than this, so a copy takes from
    // each MDL the smaller of what it holds and what is left; the offset applies to the first MDL
    // used and is zero for later ones.
    ULONG DataLength;
    PMDL MdlChain;
    ULONG DataOffset;
    USHORT ChecksumBias;
    USHORT Reserved;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[6];
    // Four pointers of scratch space for the miniport while it holds the frame. Nothing kept here
    // may be relied on after the list has been handed back.
    PVOID MiniportReserved[4];
    NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
};

// Indexes into NetBufferListInfo. The order fixes each slot's meaning, and MaxNetBufferListInfo
// must stay last because it sizes the array: the named slots run from 0 to 11, so it is 12.
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo = 0,
    IPsecOffloadV1NetBufferListInfo,
    TcpLargeSendNetBufferListInfo,
    ClassificationHandleNetBufferListInfo,
    Ieee8021QNetBufferListInfo,
    NetBufferListCancelId,
    MediaSpecificInformation,
    NetBufferListFrameType,
    NetBufferListProtocolId,
    NetBufferListHashValue,
    NetBufferListHashInfo,
    WfpNetBufferListInfo,
    MaxNetBufferListInfo
} NDIS_NET_BUFFER_LIST_INFO;

// Groups one or more NET_BUFFER frames that share out-of-band data and complete together. A driver
// sending a list of three frames has to count them down and complete the list once, after the
// last. Next links separate lists and is a different chain from the one that starts at
// FirstNetBuffer.
struct _NET_BUFFER_LIST {
    PNET_BUFFER_LIST Next;
    PNET_BUFFER FirstNetBuffer;
    PNET_BUFFER_LIST_CONTEXT Context;
    PNET_BUFFER_LIST ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    PVOID NdisReserved[2];
    PVOID ProtocolReserved[4];
    PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;
    ULONG Flags;
    // The result for the whole list, written by the miniport before it completes a send. One
    // failed frame therefore has to be reported for the list as a unit.
    NDIS_STATUS Status;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};

// The accessors expand to the field itself, so they can be assigned to as well as read. When
// walking a chain, save the next pointer before completing or returning an element, since its
// owner may reuse it at once.
#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
// Yields the two-pointer array and not one value, so callers index it or take its address.
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
// The cancel ID is an opaque pointer that is compared and not followed. A cancel-send handler
// completes the queued lists whose ID equals its CancelId argument.
#define NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(nbl) ((nbl)->NetBufferListInfo[NetBufferListCancelId])
#define NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(nbl, id) ((nbl)->NetBufferListInfo[NetBufferListCancelId] = (id))

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR ProtocolId;
    // Must be TRUE for a pool used with NdisAllocateNetBufferAndNetBufferList, because each list
    // then comes with its NET_BUFFER already attached.
    BOOLEAN fAllocateNetBuffer;
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;

// ---- Scatter/gather DMA -----------------------------------------------------------------------

typedef struct _SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;

// A list of variable length whose array is declared with one element; NumberOfElements gives the
// real count. On i386 the elements begin at offset 8 and take 16 bytes each, so three need 8 + 3 *
// 16 = 56 bytes, while sizeof covers just one.
typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

// Receives the finished list for one NdisMAllocateNetBufferSGList call, with that call's Context.
// It may run before the call returns, so whatever it reads must be set up beforehand and the
// caller must not assume the frame is still waiting afterwards.
typedef void (NTAPI MINIPORT_PROCESS_SG_LIST)(PDEVICE_OBJECT DeviceObject, PVOID Reserved,
                                              PSCATTER_GATHER_LIST ScatterGatherListBuffer, PVOID Context);
typedef MINIPORT_PROCESS_SG_LIST* MINIPORT_PROCESS_SG_LIST_HANDLER;

// Ends a NdisMAllocateSharedMemoryAsync request. VirtualAddress is NULL if the allocation failed,
// so test it before storing either address.
typedef void (NTAPI MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                           PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length,
                                                           PVOID Context);
typedef MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE* MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER;

typedef struct _NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST_HANDLER ProcessSGListHandler;
    MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER SharedMemAllocateCompleteHandler;
    // The size to allow for each ScatterGatherListBuffer given to NdisMAllocateNetBufferSGList. It
    // is known once registration has succeeded, so buffers have to be allocated after that call.
    ULONG ScatterGatherListSize;  // written by NDIS
} NDIS_SG_DMA_DESCRIPTION, *PNDIS_SG_DMA_DESCRIPTION;

// ---- Hardware resources -----------------------------------------------------------------------

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3

// Resource descriptors are packed to 4 on Windows, so Start sits at offset 4.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
#pragma pack(push, 4)
// Type chooses the arm of the union: port, interrupt or memory. With natural alignment the
// 8-aligned Start would move to offset 8 and the i386 record would grow from 16 to 24 bytes, so
// indexing the system's array would land between entries.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// Count says how many descriptors follow, though the array is declared with one. Loop while the
// index is below Count; the order of types is not fixed, so pick entries by Type.
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;
#pragma pack(pop)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

typedef CM_PARTIAL_RESOURCE_LIST NDIS_RESOURCE_LIST, *PNDIS_RESOURCE_LIST;

// ---- Handler parameters ----------------------------------------------------------------------------

typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PNDIS_RESOURCE_LIST AllocatedResources;
    PIO_INTERRUPT_MESSAGE_INFO IMessageInfoTable;
    PNDIS_RESOURCE_LIST AllocatedResourcesTranslated;
    ULONG IfIndex;
    ULONG64 NetLuid;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;

typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;

typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    PVOID FilterModuleNameList;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;

// Tells the driver of a change in the device's presence or power source. After a surprise removal
// the hardware is gone and PCI reads typically return all ones, so loops that poll a register need
// a limit.
typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    UCHAR NdisReserved[2 * sizeof(PVOID)];
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;

// ---- Requests --------------------------------------------------------------------------------------

typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;
    // Identifies the request for cancellation: the cancel handler receives this value and looks
    // for a pending request that carries it.
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // Read the arm that RequestType names. Query and set have matching layouts, but method has two
    // more fields before its byte counts, so writing BytesNeeded through the wrong arm would
    // overwrite another field.
    union {
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    UCHAR NdisReserved[16 * sizeof(PVOID)];
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;

// ---- Miniport handlers -----------------------------------------------------------------------------

typedef NDIS_STATUS (NTAPI MINIPORT_SET_OPTIONS)(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
// Brings up one adapter. If it fails, NDIS does not call the halt handler for that adapter, so
// everything acquired so far has to be released here, in reverse order.
typedef NDIS_STATUS (NTAPI MINIPORT_INITIALIZE)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                                PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);
typedef void (NTAPI MINIPORT_HALT)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
typedef void (NTAPI MINIPORT_UNLOAD)(PDRIVER_OBJECT DriverObject);
// Stops the data path. If sends or indicated receives are still outstanding, it returns
// NDIS_STATUS_PENDING and the driver calls NdisMPauseComplete once the last of them is back.
typedef NDIS_STATUS (NTAPI MINIPORT_PAUSE)(NDIS_HANDLE MiniportAdapterContext,
                                           PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
typedef NDIS_STATUS (NTAPI MINIPORT_RESTART)(NDIS_HANDLE MiniportAdapterContext,
                                             PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
typedef NDIS_STATUS (NTAPI MINIPORT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
// Returns nothing: the driver owns the whole chain from here on and reports each list through
// NdisMSendNetBufferListsComplete, including those it refuses.
typedef void (NTAPI MINIPORT_SEND_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                                    NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
typedef void (NTAPI MINIPORT_RETURN_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext,
                                                      PNET_BUFFER_LIST NetBufferLists, ULONG ReturnFlags);
typedef void (NTAPI MINIPORT_CANCEL_SEND)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
// Returning TRUE makes NDIS treat the adapter as hung and call the reset handler, so a brief stall
// should not be enough to trigger it.
typedef BOOLEAN (NTAPI MINIPORT_CHECK_FOR_HANG)(NDIS_HANDLE MiniportAdapterContext);
// Setting AddressingReset to TRUE tells NDIS that the filter and address settings were lost and
// must be sent again. If the handler pends, that answer goes to NdisMResetComplete instead.
typedef NDIS_STATUS (NTAPI MINIPORT_RESET)(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
typedef void (NTAPI MINIPORT_DEVICE_PNP_EVENT_NOTIFY)(NDIS_HANDLE MiniportAdapterContext,
                                                      PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
// Quiets the hardware before power-off or after a bug check. In the latter case it can run at a
// raised IRQL with the system halted, so it must not wait for events or take locks that may never
// be released.
typedef void (NTAPI MINIPORT_SHUTDOWN)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef void (NTAPI MINIPORT_CANCEL_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);

// Returns TRUE if this device raised the interrupt and FALSE if another device on a shared line
// did. QueueDefaultInterruptDpc asks for the DPC, where the long work belongs. It runs above
// DISPATCH_LEVEL, so it must not take an ordinary spin lock: the holder could be the code it
// interrupted.
typedef BOOLEAN (NTAPI MINIPORT_ISR)(NDIS_HANDLE MiniportInterruptContext, PBOOLEAN QueueDefaultInterruptDpc,
                                     PULONG TargetProcessors);
typedef void (NTAPI MINIPORT_INTERRUPT_DPC)(NDIS_HANDLE MiniportInterruptContext, PVOID MiniportDpcContext,
                                            PVOID NDISReserved1, PVOID NDISReserved2);
typedef void (NTAPI MINIPORT_DISABLE_INTERRUPT)(NDIS_HANDLE MiniportInterruptContext);
typedef void (NTAPI MINIPORT_ENABLE_INTERRUPT)(NDIS_HANDLE MiniportInterruptContext);
typedef BOOLEAN (NTAPI MINIPORT_MESSAGE_INTERRUPT)(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId,
                                                   PBOOLEAN QueueDefaultInterruptDpc, PULONG TargetProcessors);
typedef void (NTAPI MINIPORT_MESSAGE_INTERRUPT_DPC)(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId,
                                                    PVOID MiniportDpcContext, PVOID NDISReserved1,
                                                    PVOID NDISReserved2);
typedef void (NTAPI MINIPORT_DISABLE_MESSAGE_INTERRUPT)(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId);
typedef void (NTAPI MINIPORT_ENABLE_MESSAGE_INTERRUPT)(NDIS_HANDLE MiniportInterruptContext, ULONG MessageId);
// Runs through NdisMSynchronizeWithInterruptEx, shut out from the interrupt handler. That is the
// way to change state shared with the handler, and it should be as short as the handler itself.
typedef BOOLEAN (NTAPI MINIPORT_SYNCHRONIZE_INTERRUPT)(PVOID SynchronizeContext);

// The table given to NdisMRegisterMiniportDriver. The version bytes state the interface the driver
// was written for, so NDIS 6.0 is major 6 and minor 0; the driver's own version is separate.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    MINIPORT_SET_OPTIONS* SetOptionsHandler;
    MINIPORT_INITIALIZE* InitializeHandlerEx;
    MINIPORT_HALT* HaltHandlerEx;
    MINIPORT_UNLOAD* UnloadHandler;
    MINIPORT_PAUSE* PauseHandler;
    MINIPORT_RESTART* RestartHandler;
    MINIPORT_OID_REQUEST* OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS* SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS* ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND* CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG* CheckForHangHandlerEx;
    MINIPORT_RESET* ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY* DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN* ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST* CancelOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;

typedef struct _NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    MINIPORT_ISR* InterruptHandler;
    MINIPORT_INTERRUPT_DPC* InterruptDpcHandler;
    MINIPORT_DISABLE_INTERRUPT* DisableInterruptHandler;
    MINIPORT_ENABLE_INTERRUPT* EnableInterruptHandler;
    // FALSE limits the device to line-based interrupts and the message handlers stay unused. If
    // TRUE, the line handlers are still needed, because NDIS may connect a line after all;
    // InterruptType shows the outcome.
    BOOLEAN MsiSupported;
    BOOLEAN MsiSyncWithAllMessages;
    MINIPORT_MESSAGE_INTERRUPT* MessageInterruptHandler;
    MINIPORT_MESSAGE_INTERRUPT_DPC* MessageInterruptDpcHandler;
    MINIPORT_DISABLE_MESSAGE_INTERRUPT* DisableMessageInterruptHandler;
    MINIPORT_ENABLE_MESSAGE_INTERRUPT* EnableMessageInterruptHandler;
    NDIS_INTERRUPT_TYPE InterruptType;          // written by NDIS
    PIO_INTERRUPT_MESSAGE_INFO MessageInfoTable;  // written by NDIS
} NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS, *PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS;

// ---- Adapter attributes ------------------------------------------------------------------------------

typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    // The pointer NDIS passes back as MiniportAdapterContext to the adapter handlers, so it must
    // stay valid until the adapter has halted.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;

// Left incomplete, so these two can be used through pointers but not sized or filled in; a driver
// without such abilities leaves the attribute pointers NULL.
typedef struct _NDIS_PNP_CAPABILITIES NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;
typedef struct _NDIS_RECEIVE_SCALE_CAPABILITIES NDIS_RECEIVE_SCALE_CAPABILITIES, *PNDIS_RECEIVE_SCALE_CAPABILITIES;

#define NDIS_MAX_PHYS_ADDRESS_LENGTH 32

typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_MEDIUM MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    // The largest payload, without the link header, which makes it 1500 for standard Ethernet and
    // not 1514.
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG LookaheadSize;
    PNDIS_PNP_CAPABILITIES PowerManagementCapabilities;
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // How many bytes of the two address arrays count. Ethernet uses 6 of the 32, and the remaining
    // 26 carry nothing.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PNDIS_RECEIVE_SCALE_CAPABILITIES RecvScaleCapabilities;
    NET_IF_ACCESS_TYPE AccessType;
    NET_IF_DIRECTION_TYPE DirectionType;
    NET_IF_CONNECTION_TYPE ConnectionType;
    NET_IFTYPE IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    PNDIS_OID SupportedOidList;
    // Counted in bytes and not in entries: a list of 10 OIDs has length 40.
    ULONG SupportedOidListLength;
    ULONG AutoNegotiationFlags;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;

// The argument of NdisMSetMiniportAttributes. The members share a header at offset 0, and its Type
// tells NDIS which one was filled in: 0x9E for registration, 0x9F for general.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

// ---- Configuration ---------------------------------------------------------------------------------------

typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE NdisHandle;
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;

typedef struct _BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

// A configuration value as NdisReadConfiguration hands it out. Its storage, and the strings it
// points to, belong to the open configuration handle, so copy what is needed before closing.
typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// ---- Status indications and reported records -----------------------------------------------------------------

typedef struct _NDIS_GUID_VALUE {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} NDIS_GUID_VALUE;

typedef struct _NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    // In bits per second, or NDIS_LINK_SPEED_UNKNOWN while there is no known speed. That constant
    // has all 64 bits set, so check for it before comparing or dividing.
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
    ULONG AutoNegotiationFlags;
} NDIS_LINK_STATE, *PNDIS_LINK_STATE;

// An unasked-for report to the drivers above. StatusCode determines what StatusBuffer points to,
// and StatusBufferSize must match that record. Zero the structure first, so that unused handles
// and the request ID are not garbage.
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;
    NDIS_HANDLE SourceHandle;
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    NDIS_GUID_VALUE Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;

// Counters are totals since the adapter started and are 64 bits wide. A 32-bit processor reads
// such a value in two halves, so copy it under the lock its writers use, or a carry between the
// halves can yield a wildly wrong figure.
typedef struct _NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG SupportedStatistics;
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;

typedef struct _NDIS_INTERRUPT_MODERATION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_INTERRUPT_MODERATION InterruptModeration;
} NDIS_INTERRUPT_MODERATION_PARAMETERS, *PNDIS_INTERRUPT_MODERATION_PARAMETERS;

// ---- Library calls ---------------------------------------------------------------------------------------------

// Registration and attributes
NDIS_STATUS NTAPI NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                              NDIS_HANDLE MiniportDriverContext,
                                              PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                              PNDIS_HANDLE NdisMiniportDriverHandle);
// Undoes NdisMRegisterMiniportDriver, from the unload handler or from a driver entry that fails
// after registering.
void NTAPI NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);
// Called during initialization with the registration attributes first and the general attributes
// later, since NDIS needs the adapter context and flags before calls such as interrupt or DMA
// registration.
NDIS_STATUS NTAPI NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportAdapterHandle,
                                             PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes);

// Configuration and bus
NDIS_STATUS NTAPI NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
// Reports through Status and not a return value. A missing keyword is an ordinary case in which
// ParameterValue is not to be used, so the caller falls back to its default.
void NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType);
// Returns an address override as a pointer into storage owned by the configuration handle. Check
// that the length is 6 before copying, and copy before NdisCloseConfiguration.
void NTAPI NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                                  NDIS_HANDLE ConfigurationHandle);
void NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);
// Returns the number of bytes read, so success means that the result equals Length; a smaller
// number leaves part of Buffer unset.
ULONG NTAPI NdisMGetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer,
                            ULONG Length);
ULONG NTAPI NdisMSetBusData(NDIS_HANDLE NdisMiniportHandle, ULONG WhichSpace, ULONG Offset, PVOID Buffer,
                            ULONG Length);
// On success PortOffset holds the base to which register offsets are added for the READ_PORT and
// WRITE_PORT calls. Keep it along with the original port and count, as the deregistration wants
// all three.
NDIS_STATUS NTAPI NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                           UINT NumberOfPorts);
void NTAPI NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts,
                                      PVOID PortOffset);
NDIS_STATUS NTAPI NdisMMapIoSpace(PVOID* VirtualAddress, NDIS_HANDLE MiniportAdapterHandle,
                                  NDIS_PHYSICAL_ADDRESS PhysicalAddress, UINT Length);
void NTAPI NdisMUnmapIoSpace(NDIS_HANDLE MiniportAdapterHandle, PVOID VirtualAddress, UINT Length);

// Memory and DMA
PVOID NTAPI NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag,
                                              EX_POOL_PRIORITY Priority);
void NTAPI NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
// Failure shows as a NULL VirtualAddress, since nothing is returned. The block gets two addresses:
// the processor uses the virtual one, and the device must be given the physical one. Call it at
// PASSIVE_LEVEL; the asynchronous form exists for DISPATCH_LEVEL.
void NTAPI NdisMAllocateSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached,
                                     PVOID* VirtualAddress, PNDIS_PHYSICAL_ADDRESS PhysicalAddress);
// Needs the same length, cache setting and address pair as the allocation, so the driver has to
// remember them. The device must have stopped using the memory first, or it would write into pages
// that now belong to someone else.
void NTAPI NdisMFreeSharedMemory(NDIS_HANDLE MiniportAdapterHandle, ULONG Length, BOOLEAN Cached, PVOID VirtualAddress,
                                 NDIS_PHYSICAL_ADDRESS PhysicalAddress);
// Returns NDIS_STATUS_PENDING when the request is accepted; the memory then arrives in the
// shared-memory completion handler with this Context. Halting has to wait for such requests.
NDIS_STATUS NTAPI NdisMAllocateSharedMemoryAsync(NDIS_HANDLE MiniportDmaHandle, ULONG Length, BOOLEAN Cached,
                                                 PVOID Context);
NDIS_STATUS NTAPI NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle,
                                                PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                                PNDIS_HANDLE NdisMiniportDmaHandle);
void NTAPI NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle);
// Maps one frame for the device and delivers the list to the registered handler. On failure the
// handler is not called, so the caller must fail the frame itself.
NDIS_STATUS NTAPI NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                               ULONG Flags, PVOID ScatterGatherListBuffer,
                                               ULONG ScatterGatherListBufferSize);
// Call once the device has finished with the frame and before its NET_BUFFER_LIST is completed,
// because the NET_BUFFER is no longer the driver's after that.
void NTAPI NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST pSGL,
                                    PNET_BUFFER NetBuffer);
PMDL NTAPI NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
void NTAPI NdisFreeMdl(PMDL Mdl);
NDIS_HANDLE NTAPI NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle,
                                                PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// The lists taken from the pool must be freed first, including those still held by protocols after
// an indication.
void NTAPI NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
PNET_BUFFER_LIST NTAPI NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                             USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                             SIZE_T DataLength);
void NTAPI NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);

// Data path and status
void NTAPI NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                           ULONG SendCompleteFlags);
// NumberOfNetBufferLists must equal the length of the chain, whose last Next is NULL. Without the
// resources flag the lists belong to NDIS until they reach the return handler. Do not hold a spin
// lock across the call: protocols may send or return lists from inside it and re-enter the driver.
void NTAPI NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                              NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                              ULONG ReceiveFlags);
void NTAPI NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication);
void NTAPI NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                   NDIS_STATUS Status);
void NTAPI NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle);
NDIS_STATUS NTAPI NdisMRemoveMiniport(NDIS_HANDLE MiniportAdapterHandle);
// Completes a MiniportResetEx that returned NDIS_STATUS_PENDING.
void NTAPI NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset);
// Has no NTAPI because a callee that pops its own arguments cannot handle a variable number of
// them. NumberOfErrorValues must match the ULONG values that follow, or the call reads past them.
void NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode, ULONG NumberOfErrorValues, ...);

// Interrupts and synchronisation
NDIS_STATUS NTAPI NdisMRegisterInterruptEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportInterruptContext,
                                           PNDIS_MINIPORT_INTERRUPT_CHARACTERISTICS MiniportInterruptCharacteristics,
                                           PNDIS_HANDLE NdisInterruptHandle);
// Waits for running interrupt handlers and DPCs to end, so call it at PASSIVE_LEVEL without a lock
// they may want. Mask the device's interrupts beforehand, and free what the handlers use
// afterwards.
void NTAPI NdisMDeregisterInterruptEx(NDIS_HANDLE NdisInterruptHandle);
BOOLEAN NTAPI NdisMSynchronizeWithInterruptEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId,
                                              MINIPORT_SYNCHRONIZE_INTERRUPT* SynchronizeFunction,
                                              PVOID SynchronizeContext);
// Creates the event unsignalled and must come before the other event calls. Once set, the event
// stays set and releases later waiters too, until NdisResetEvent clears it.
void NTAPI NdisInitializeEvent(PNDIS_EVENT Event);
void NTAPI NdisSetEvent(PNDIS_EVENT Event);
void NTAPI NdisResetEvent(PNDIS_EVENT Event);
// Returns TRUE if the event was set and FALSE on timeout. MsToWait 0 means no time limit, not a
// poll. It blocks, so a nonzero or unlimited wait belongs at PASSIVE_LEVEL.
BOOLEAN NTAPI NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);

// In spite of its name it copies and does not handle overlap, since it maps to RtlCopyMemory.
// Source and destination ranges must be separate.
#define NdisMoveMemory(d, s, n) RtlCopyMemory((d), (s), (n))
#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))

#ifdef __cplusplus
}
#endif

// ---- Layouts the driver reports in Header.Size -------------------------------------------------------------------
#if defined(__i386__)
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 72, "driver characteristics");
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 20, "registration attributes");
// The size includes 4 bytes of padding after MtuSize and 2 after the address arrays. A change in
// field order or alignment would alter it and break the build here, before NDIS could misread the
// record.
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) == 200, "general attributes");
// The handlers end at offset 20, the two BOOLEANs take 20 and 21, and two bytes of padding bring
// MessageInterruptHandler to 24.
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) == 48, "interrupt characteristics");
static_assert(sizeof(NDIS_SG_DMA_DESCRIPTION) == 24, "scatter/gather DMA description");
static_assert(sizeof(NET_BUFFER_LIST_POOL_PARAMETERS) == 16, "NET_BUFFER_LIST pool parameters");
static_assert(sizeof(NDIS_CONFIGURATION_OBJECT) == 12, "configuration object");
static_assert(sizeof(NDIS_LINK_STATE) == 40, "link state");
static_assert(sizeof(NDIS_STATUS_INDICATION) == 68, "status indication");
// A 4-byte header, a 4-byte flag word and 18 counters of 8 bytes: 8 + 144 = 152.
static_assert(sizeof(NDIS_STATISTICS_INFO) == 152, "statistics info");
static_assert(sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS) == 12, "interrupt moderation parameters");
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16, "resource descriptor");
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Port.Start) == 4, "resource start");
// The fields before it end at 20, so an alignment of 4, which some i386 compilers use for 64-bit
// members, would place it there. NDIS expects 24, and each later field would be 4 bytes off.
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MaxXmitLinkSpeed) == 24, "8-aligned link speed");
static_assert(offsetof(NDIS_LINK_STATE, XmitLinkSpeed) == 16, "8-aligned link speed");
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 16, "scatter/gather element");
static_assert(offsetof(SCATTER_GATHER_LIST, Elements) == 8, "scatter/gather elements");
// PHYSICAL_ADDRESS relies on this alignment, which i386 compilers do not agree on by default. The
// size checks above could pass by chance for some records, so the type is checked on its own.
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
#endif
