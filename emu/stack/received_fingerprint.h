// What the stack side remembers of a received list it holds, to tell when it
// gives the list back whether the miniport changed it meanwhile: a snapshot
// of each NET_BUFFER's and MDL's fields and a copy of the data. Taking it is
// a few stores and a copy of bytes the stack has just read; the check at
// return compares fields and runs memcmp. Its room is kept from list to list
// (the binding recycles snapshots), so the data path allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ddk/ndis.h"

namespace emu {

class Machine;

struct ReceivedFingerprint {
    // A NET_BUFFER or MDL of the chain, in the order a walk meets them: at
    // return a walk follows a pointer only once it is the one it met at
    // indication (the platform reports an MDL freed meanwhile and drops the
    // snapshot), so it needs no lookup to know it reaches a live object.
    struct Object {
        const void* at = nullptr;
        // NET_BUFFER: Next, MdlChain, CurrentMdl. MDL: Next, StartVa.
        const void* links[3] = {};
        // NET_BUFFER: DataOffset, DataLength, CurrentMdlOffset and the bytes
        // of data that could be read. MDL: ByteOffset, ByteCount.
        std::uint32_t values[4] = {};
        bool operator==(const Object&) const = default;
    };
    const NET_BUFFER* firstBuffer = nullptr;
    std::uint32_t buffers = 0;  // NET_BUFFERs in the chain
    bool taken = false;
    std::vector<Object> objects;
    std::vector<std::uint8_t> data;  // each NET_BUFFER's data as indicated, one after another

    // Nothing taken; the room stays.
    void clear();
};

// Takes the snapshot into `into` (its room kept). `read`: each NET_BUFFER's
// data as the stack has just read it through its MDLs (StackList::frameBytes),
// so that it is not read a second time; the walk covers those NET_BUFFERs.
// Caller holds the platform's MDL lock (machine.platform().mdlMutex), under
// which the walk tells MDLs from anything else.
void takeFingerprint(Machine& machine, const NET_BUFFER_LIST& list, std::span<const std::vector<std::uint8_t>> read,
                     ReceivedFingerprint& into);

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
