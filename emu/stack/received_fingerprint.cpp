#include "emu/stack/received_fingerprint.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "emu/frames.h"
#include "emu/machine.h"
#include "emu/platform_state.h"

namespace emu {

namespace {

using Object = ReceivedFingerprint::Object;

Object bufferObject(const NET_BUFFER& nb, std::uint32_t readBytes) {
    return {&nb, {nb.Next, nb.MdlChain, nb.CurrentMdl}, {nb.DataOffset, nb.DataLength, nb.CurrentMdlOffset, readBytes}};
}

// MappedSystemVa and the flags are left out: mapping the pages is allowed.
Object mdlObject(const MDL& mdl) {
    return {&mdl, {mdl.Next, mdl.StartVa, nullptr}, {mdl.ByteOffset, mdl.ByteCount, 0, 0}};
}

bool knownMdl(const PlatformState& ps, const MDL* mdl) {
    return ps.mdls.find(mdl) || isLiveStackMdl(ps, mdl);
}

// Walks the first maxBuffers NET_BUFFERs of the list and each one's MDL
// chain. `visit(object, i, isMdl)` sees the i-th object met before anything
// reads it; one it refuses ends the walk, which then returns false.
template <class Visit>
bool walk(const NET_BUFFER_LIST& list, std::size_t maxBuffers, Visit&& visit) {
    std::uint32_t i = 0;
    std::size_t n = 0;
    for (const NET_BUFFER* nb = list.FirstNetBuffer; nb && n < maxBuffers; nb = nb->Next, ++n) {
        if (!visit(static_cast<const void*>(nb), i++, false))
            return false;
        int hops = 0;
        for (const MDL* mdl = nb->MdlChain; mdl && hops < kMaxMdlChain; mdl = mdl->Next, ++hops)
            if (!visit(static_cast<const void*>(mdl), i++, true))
                return false;
    }
    return true;
}

// Whether the NET_BUFFER's data reads as it did from `data` on, where its
// fields and MDLs have just been found as they were (so every pointer the
// run follows is one met at indication).
bool sameData(Machine& machine, const NET_BUFFER& nb, std::uint32_t had, const std::uint8_t* data) {
    auto known = [&machine](const void* p, std::size_t n) { return machine.resources().containsRange(p, n); };
    std::uint64_t got = 0;
    bool same = true;
    forEachDataRun(nb, known, [&](const std::uint8_t* p, std::size_t len) {
        same = same && got + len <= had && std::memcmp(p, data + got, len) == 0;
        got += len;
    });
    return same && got == had;
}

}  // namespace

void ReceivedFingerprint::clear() {
    firstBuffer = nullptr;
    buffers = 0;
    taken = false;
    objects.clear();
    data.clear();
}

void takeFingerprint(Machine& machine, const NET_BUFFER_LIST& list, std::span<const std::vector<std::uint8_t>> read,
                     ReceivedFingerprint& f) {
    const PlatformState& ps = machine.platform();
    f.clear();
    f.firstBuffer = list.FirstNetBuffer;
    const bool whole = walk(list, read.size(), [&](const void* at, std::uint32_t, bool isMdl) {
        if (isMdl) {
            const auto* mdl = static_cast<const MDL*>(at);
            if (!knownMdl(ps, mdl))
                return false;
            f.objects.push_back(mdlObject(*mdl));
            return true;
        }
        const std::vector<std::uint8_t>& bytes = read[f.buffers++];
        f.objects.push_back(bufferObject(*static_cast<const NET_BUFFER*>(at), std::uint32_t(bytes.size())));
        f.data.insert(f.data.end(), bytes.begin(), bytes.end());
        return true;
    });
    // An indication the platform found malformed is not compared later.
    if (whole)
        f.taken = true;
    else
        f.clear();
}

const char* receivedListChange(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then) {
    if (!then.taken)
        return nullptr;
    if (list.FirstNetBuffer != then.firstBuffer)
        return "its NET_BUFFER chain";
    // The first difference in the chain decides: nothing after it is
    // followed, and a changed chain outranks changed lengths or data. One
    // walk: each NET_BUFFER's data is compared once its own fields and MDLs
    // are found as they were, and counts only if the whole chain is.
    constexpr const char* kChain = "its MDL chain";
    const Object* was = then.objects.data();
    const Object* const end = was + then.objects.size();
    const std::uint8_t* data = then.data.data();
    bool lengths = false;
    bool dataChanged = false;
    std::uint32_t buffers = 0;
    for (const NET_BUFFER* nb = list.FirstNetBuffer; nb && buffers < then.buffers; nb = nb->Next, ++buffers) {
        if (was == end || was->at != nb)
            return kChain;
        const Object& buffer = *was++;
        if (nb->Next != buffer.links[0] || nb->MdlChain != buffer.links[1] || nb->CurrentMdl != buffer.links[2])
            return kChain;
        const std::uint32_t had = buffer.values[3];
        const bool sameLengths = nb->DataOffset == buffer.values[0] && nb->DataLength == buffer.values[1] &&
                                 nb->CurrentMdlOffset == buffer.values[2];
        lengths |= !sameLengths;
        int hops = 0;
        for (const MDL* mdl = nb->MdlChain; mdl && hops < kMaxMdlChain; mdl = mdl->Next, ++hops, ++was)
            if (was == end || was->at != mdl || !(mdlObject(*mdl) == *was))
                return kChain;
        if (!lengths && !dataChanged)
            dataChanged = !sameData(machine, *nb, had, data);
        data += had;
    }
    if (buffers != then.buffers || was != end)
        return kChain;
    if (lengths)
        return "a NET_BUFFER's DataOffset or DataLength";
    if (dataChanged)
        return "its data";
    return nullptr;
}

bool receivedListLive(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then) {
    if (!then.taken)
        return true;
    const PlatformState& ps = machine.platform();
    std::lock_guard lk(machine.platform().mdlMutex);
    return list.FirstNetBuffer == then.firstBuffer &&
           walk(list, then.buffers, [&](const void* at, std::uint32_t i, bool isMdl) {
               return i < then.objects.size() && then.objects[i].at == at &&
                      (!isMdl || knownMdl(ps, static_cast<const MDL*>(at)));
           });
}

bool receivedListUses(const ReceivedFingerprint& then, const MDL* mdl) {
    if (!then.taken)
        return false;
    return std::any_of(then.objects.begin(), then.objects.end(), [mdl](const Object& o) { return o.at == mdl; });
}

}  // namespace emu
