#include "emu/stack/received_fingerprint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "emu/frames.h"
#include "emu/machine.h"
#include "emu/platform_state.h"

namespace emu {

namespace {

// Each step is a bijection of the state for a given value, so any one field
// or word that differs gives a different result; the rotation carries the
// high bits the multiplication leaves alone down, so that changes in two
// words' high bits do not cancel.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    return std::rotl((h ^ v) * 0x9E3779B97F4A7C15ull, 29);
}

std::uint64_t mix(std::uint64_t h, const void* p) {
    return mix(h, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
}

// Words are read as little-endian so that a word put together byte by
// byte hashes as one loaded whole.
static_assert(std::endian::native == std::endian::little);

std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// A NET_BUFFER's bytes hashed eight at a time however its MDLs cut them,
// so that the bytes read through the MDLs and a copy of them hash alike.
class ByteStream {
public:
    explicit ByteStream(std::uint64_t h) : h_(h) {}
    void add(const std::uint8_t* p, std::uint64_t n) {
        for (; fill_ > 0 && n > 0; ++p, --n)
            take(*p);
        for (; n >= 8; p += 8, n -= 8)
            h_ = mix(h_, word(p));
        for (; n > 0; ++p, --n)
            take(*p);
    }
    std::uint64_t finish() const { return mix(h_, partial_ ^ (std::uint64_t(fill_) << 56)); }

private:
    void take(std::uint8_t b) {
        partial_ |= std::uint64_t(b) << (8 * fill_);
        if (++fill_ < 8)
            return;
        h_ = mix(h_, partial_);
        partial_ = 0;
        fill_ = 0;
    }
    std::uint64_t h_;
    std::uint64_t partial_ = 0;  // the bytes of the word begun, the first lowest
    unsigned fill_ = 0;
};

// The description of a list: each NET_BUFFER's lengths and MDL chain. A
// walk follows only pointers `admit` lets through; one it refuses was
// written by the miniport, and the walk ends there as `broken`.
struct Description {
    std::uint32_t buffers = 0;
    std::uint64_t lengths = 0;
    std::uint64_t mdls = 0;
    bool broken = false;
};

bool knownMdl(const PlatformState& ps, const MDL* mdl) {
    return ps.mdls.count(const_cast<MDL*>(mdl)) > 0 || isLiveStackMdl(ps, mdl);
}

// `admit(object, i)` for the i-th NET_BUFFER or MDL met, before it is read.
template <class Admit>
Description describe(const NET_BUFFER_LIST& list, std::uint32_t maxBuffers, Admit&& admit) {
    Description d;
    std::uint32_t met = 0;
    for (const NET_BUFFER* nb = list.FirstNetBuffer; nb && d.buffers < maxBuffers; nb = nb->Next) {
        if (!admit(static_cast<const void*>(nb), met++, false)) {
            d.broken = true;
            return d;
        }
        ++d.buffers;
        d.lengths = mix(mix(mix(d.lengths, nb->DataOffset), nb->DataLength), nb->CurrentMdlOffset);
        d.mdls = mix(mix(mix(d.mdls, nb->Next), nb->MdlChain), nb->CurrentMdl);
        int hops = 0;
        for (const MDL* mdl = nb->MdlChain; mdl && hops < kMaxMdlChain; mdl = mdl->Next, ++hops) {
            if (!admit(static_cast<const void*>(mdl), met++, true)) {
                d.broken = true;
                return d;
            }
            // MappedSystemVa and the flags may change: mapping the pages is allowed.
            d.mdls = mix(mix(mix(mix(d.mdls, mdl->Next), mdl->StartVa), mdl->ByteOffset), mdl->ByteCount);
        }
    }
    return d;
}

// The bytes each NET_BUFFER's DataLength covers, from CurrentMdlOffset into
// its CurrentMdl; memory the machine does not know ends a buffer's bytes.
std::uint64_t dataHash(Machine& machine, const NET_BUFFER_LIST& list, std::uint32_t maxBuffers) {
    std::uint64_t h = 0;
    std::uint32_t n = 0;
    for (const NET_BUFFER* nb = list.FirstNetBuffer; nb && n < maxBuffers; nb = nb->Next, ++n) {
        std::uint64_t skip = nb->CurrentMdlOffset;
        std::uint64_t left = nb->DataLength;
        ByteStream bytes(h);
        int hops = 0;
        for (const MDL* mdl = nb->CurrentMdl; mdl && left > 0 && hops < kMaxMdlChain; mdl = mdl->Next, ++hops) {
            const auto* va = static_cast<const std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
            if (!machine.resources().containsRange(va, mdl->ByteCount))
                break;
            if (skip >= mdl->ByteCount) {
                skip -= mdl->ByteCount;
                continue;
            }
            std::uint64_t take = std::min<std::uint64_t>(mdl->ByteCount - skip, left);
            bytes.add(va + skip, take);
            left -= take;
            skip = 0;
        }
        h = mix(bytes.finish(), left);
    }
    return h;
}

// The same from each NET_BUFFER's bytes as just read through its MDLs.
std::uint64_t dataHash(const NET_BUFFER_LIST& list, std::uint32_t maxBuffers,
                       std::span<const std::vector<std::uint8_t>> read) {
    std::uint64_t h = 0;
    std::uint32_t n = 0;
    for (const NET_BUFFER* nb = list.FirstNetBuffer; nb && n < maxBuffers; nb = nb->Next, ++n) {
        ByteStream bytes(h);
        bytes.add(read[n].data(), read[n].size());
        h = mix(bytes.finish(), nb->DataLength - read[n].size());
    }
    return h;
}

const void* objectAt(const ReceivedFingerprint& f, std::uint32_t i) {
    return i < f.objects.size() ? f.objects[i] : f.moreObjects[i - f.objects.size()];
}

}  // namespace

ReceivedFingerprint fingerprintOf(Machine& machine, const NET_BUFFER_LIST& list,
                                  std::span<const std::vector<std::uint8_t>> read) {
    const PlatformState& ps = machine.platform();
    ReceivedFingerprint f;
    Description d = describe(list, UINT32_MAX, [&](const void* object, std::uint32_t i, bool isMdl) {
        if (isMdl && !knownMdl(ps, static_cast<const MDL*>(object)))
            return false;
        if (i < f.objects.size())
            f.objects[i] = object;
        else
            f.moreObjects.push_back(object);
        f.objectCount = i + 1;
        return true;
    });
    f.firstBuffer = list.FirstNetBuffer;
    f.buffers = d.buffers;
    f.lengths = d.lengths;
    f.mdls = d.mdls;
    // An indication the platform found malformed is not compared later.
    f.taken = !d.broken;
    if (f.taken)
        f.data = read.size() >= f.buffers ? dataHash(list, f.buffers, read) : dataHash(machine, list, f.buffers);
    return f;
}

const char* receivedListChange(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then) {
    if (!then.taken)
        return nullptr;
    if (list.FirstNetBuffer != then.firstBuffer)
        return "its NET_BUFFER chain";
    Description now = describe(list, then.buffers, [&](const void* object, std::uint32_t i, bool) {
        return i < then.objectCount && objectAt(then, i) == object;
    });
    if (now.broken || now.buffers != then.buffers || now.mdls != then.mdls)
        return "its MDL chain";
    if (now.lengths != then.lengths)
        return "a NET_BUFFER's DataOffset or DataLength";
    if (dataHash(machine, list, then.buffers) != then.data)
        return "its data";
    return nullptr;
}

bool receivedListLive(Machine& machine, const NET_BUFFER_LIST& list, const ReceivedFingerprint& then) {
    if (!then.taken)
        return true;
    const PlatformState& ps = machine.platform();
    std::lock_guard lk(machine.platform().mdlMutex);
    return list.FirstNetBuffer == then.firstBuffer &&
           !describe(list, then.buffers, [&](const void* object, std::uint32_t i, bool isMdl) {
                return i < then.objectCount && objectAt(then, i) == object &&
                       (!isMdl || knownMdl(ps, static_cast<const MDL*>(object)));
            }).broken;
}

bool receivedListUses(const ReceivedFingerprint& then, const MDL* mdl) {
    if (!then.taken)
        return false;
    for (std::uint32_t i = 0; i < then.objectCount; ++i)
        if (objectAt(then, i) == mdl)
            return true;
    return false;
}

}  // namespace emu
