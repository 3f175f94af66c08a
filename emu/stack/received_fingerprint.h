// What the stack side remembers of a received list it holds, to tell when it
// gives the list back whether the miniport changed it meanwhile. Taken
// without allocating for the lists a miniport indicates (a few NET_BUFFERs
// and MDLs): the data path pays a hash of the frame and of the few fields
// per list, and its return a walk that compares pointers, nothing more.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ddk/ndis.h"

namespace emu {

class Machine;

struct ReceivedFingerprint {
    const NET_BUFFER* firstBuffer = nullptr;
    std::uint32_t buffers = 0;  // NET_BUFFERs in the chain
    std::uint64_t lengths = 0;  // each NET_BUFFER's DataOffset, DataLength, CurrentMdlOffset
    std::uint64_t mdls = 0;     // each NET_BUFFER's MDL chain and each MDL's range
    std::uint64_t data = 0;     // the bytes DataLength covers
    bool taken = false;
    // Every NET_BUFFER and MDL of the chain in the order a walk meets them:
    // at return a walk follows a pointer only once it is the one it met at
    // indication (the platform reports an MDL freed meanwhile and drops the
    // fingerprint), so it needs no lookup to know it reaches a live object.
    static constexpr std::size_t kInlineObjects = 3;  // a NET_BUFFER and two MDLs
    std::array<const void*, kInlineObjects> objects{};
    std::vector<const void*> moreObjects;  // beyond the inline ones; empty for the usual list
    std::uint32_t objectCount = 0;
};

// `read`: each NET_BUFFER's data as the stack has just read it through its
// MDLs (StackList::frameBytes), so that it is not read a second time.
// Caller holds the platform's MDL lock (machine.platform().mdlMutex), under
// which the walk tells MDLs from anything else.
ReceivedFingerprint fingerprintOf(Machine& machine, const NET_BUFFER_LIST& list,
                                  std::span<const std::vector<std::uint8_t>> read);

// What changed since `then` ("its data", "a NET_BUFFER's DataLength or
// DataOffset", "its MDL chain"), or null when nothing did. Follows no
// pointer the miniport may have rewritten to something that is no MDL.
const char* receivedListChange(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then);

// False if the list no longer reaches every object it had at indication,
// each MDL still one of the machine's: for a fingerprint taken before an
// MDL was freed that could not yet be told of the list (takes the
// platform's MDL lock).
bool receivedListLive(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then);

// True if an MDL of the list (as it was indicated) is `mdl`.
bool receivedListUses(const ReceivedFingerprint& then, const MDL* mdl);

}  // namespace emu
