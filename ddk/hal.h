// The hardware abstraction layer: port I/O and calibrated busy-waits.
#pragma once

#include "ddk/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lets a driver reach device ports at a width of 8, 16 or 32 bits fixed by the call, and wait
// microseconds without yielding the processor.
UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port);
USHORT NTAPI READ_PORT_USHORT(PUSHORT Port);
ULONG NTAPI READ_PORT_ULONG(PULONG Port);
void NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value);

void NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

#ifdef __cplusplus
}
#endif
