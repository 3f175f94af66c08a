// What the stack side remembers of a received list it holds, to tell when it
// gives the list back whether the miniport changed it meanwhile. Fixed size
// and taken without allocating: the data path pays a hash of the frame per
// list, nothing more.
#pragma once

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
};

// `read`: each NET_BUFFER's data as the stack has just read it through its
// MDLs (StackList::frameBytes), so that it is not read a second time.
ReceivedFingerprint fingerprintOf(Machine& machine, const NET_BUFFER_LIST& list,
                                  std::span<const std::vector<std::uint8_t>> read);

// What changed since `then` ("its data", "a NET_BUFFER's DataLength or
// DataOffset", "its MDL chain"), or null when nothing did. Follows no
// pointer the miniport may have rewritten to something that is no MDL.
const char* receivedListChange(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then);

// True if an MDL of the list (as it was indicated) is `mdl`.
bool receivedListUses(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then,
                      const MDL* mdl);

}  // namespace emu
