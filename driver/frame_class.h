// Frames and bytes counted by destination class (directed, multicast,
// broadcast): one rule for the frames sent and the frames received.
#pragma once

#include "ddk/ddk.h"

struct FrameClassCounters {
    ULONG64 DirectedFrames;
    ULONG64 DirectedBytes;
    ULONG64 MulticastFrames;
    ULONG64 MulticastBytes;
    ULONG64 BroadcastFrames;
    ULONG64 BroadcastBytes;
};

// Where the frame lies, which decides what may be taken for granted about it.
enum class FrameSource {
    // A receive buffer of the adapter's own: one MDL holding the whole frame,
    // at least an Ethernet header long (shorter ones are never indicated).
    kOwnBuffer,
    // A protocol's send: its current MDL may be missing or hold fewer than
    // the six destination bytes, and nothing beyond it may be read. A frame
    // whose class cannot be told is counted as directed.
    kProtocol,
};

// Counts one frame of DataLength bytes; a frame whose first bytes cannot be
// mapped is not counted. The group bit is tested first: the broadcast
// address has it too, so a directed frame (most of them) is told by one byte,
// and the broadcast test folds the six bytes into one comparison. Inline, so
// that the test on `source` is decided where the routine is used.
__attribute__((always_inline)) inline void CountFrameClass(FrameClassCounters* counters, PNET_BUFFER netBuffer,
                                                           FrameSource source) {
    if (source == FrameSource::kProtocol && (netBuffer == NULL || NET_BUFFER_CURRENT_MDL(netBuffer) == NULL)) {
        return;
    }
    PMDL mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    PUCHAR start = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (start == NULL) {
        return;
    }
    ULONG64 bytes = NET_BUFFER_DATA_LENGTH(netBuffer);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    const UCHAR* d = start + offset;
    bool readable = source == FrameSource::kOwnBuffer || (ULONG64)offset + 6 <= mdl->ByteCount;
    if (!readable || (d[0] & 0x01) == 0) {
        counters->DirectedFrames++;
        counters->DirectedBytes += bytes;
    } else if ((d[0] & d[1] & d[2] & d[3] & d[4] & d[5]) == 0xFF) {
        counters->BroadcastFrames++;
        counters->BroadcastBytes += bytes;
    } else {
        counters->MulticastFrames++;
        counters->MulticastBytes += bytes;
    }
}
