/*
 * Builds a net buffer list from frame specifications and reads a net buffer's bytes back out of
 * its MDL chain. The constructor cuts each frame into pieces, and addMdl gives each piece
 * page-aligned memory of its own and registers it with the machine. The list links raw pointers to
 * objects the StackList owns, so it is usable only while that object lives. The destructor undoes
 * the registrations through the machine, which must therefore outlive it.
 */
#include "emu/frames.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "emu/machine.h"
#include "emu/platform_state.h"

namespace emu {

namespace {
// Fills the bytes ahead of the frame's data, which DataOffset skips.
constexpr std::uint8_t kLeadingFill = 0xEE;
}

StackList::StackList(Machine& machine, const NblSpec& layout, std::uint32_t pageOffset)
    : machine_(machine), cancelId_(layout.cancelId) {
    pageOffset %= kPageSize;
    // Points at the pointer to fill next: FirstNetBuffer for the first frame, then the previous
    // buffer's Next.
    PNET_BUFFER* link = &nbl_.FirstNetBuffer;
    for (const FrameSpec& frame : layout.frames) {
        std::size_t prev = 0;
        for (std::size_t s : frame.mdlSplits) {
            if (s < prev || s > frame.bytes.size())
                throw std::invalid_argument("MDL split outside the frame or out of order");
            prev = s;
        }
        // Cut the frame at the splits; the first piece carries the leading bytes.
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to) of frame.bytes
        // A 100-byte frame split at 14 and 54 gives [0,14), [14,54) and [54,100). There is one
        // more piece than splits, so even an empty frame gets an MDL.
        std::size_t from = 0;
        for (std::size_t s : frame.mdlSplits) {
            pieces.emplace_back(from, s);
            from = s;
        }
        pieces.emplace_back(from, frame.bytes.size());

        PMDL first = nullptr;
        PMDL* mdlLink = &first;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::vector<std::uint8_t> data;
            if (i == 0)
                data.assign(frame.leadingBytes, kLeadingFill);
            data.insert(data.end(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(pieces[i].first),
                        frame.bytes.begin() + static_cast<std::ptrdiff_t>(pieces[i].second));
            PMDL mdl = addMdl(data.data(), data.size(), frame.mappedToSystemVa, pageOffset);
            *mdlLink = mdl;
            mdlLink = &mdl->Next;
        }
        auto nb = std::make_unique<NET_BUFFER>();
        *nb = NET_BUFFER{};
        nb->MdlChain = first;
        nb->DataOffset = static_cast<ULONG>(frame.leadingBytes);
        nb->DataLength = static_cast<ULONG>(frame.bytes.size());
        locateCurrentMdl(nb.get());
        *link = nb.get();
        link = &nb->Next;
        // Moving the unique_ptr leaves the NET_BUFFER where it is, so the links already made to it
        // stay valid.
        buffers_.push_back(std::move(nb));
    }
    NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(&nbl_, layout.cancelId);
}

PMDL StackList::addMdl(const std::uint8_t* data, std::size_t len, bool mapped, std::uint32_t pageOffset) {
    // Rounds up to whole pages: with 4096-byte pages, offset 100 and length 4000 take 8192 bytes.
    // Offset and length both 0 round to 0, hence the minimum of one page below.
    std::size_t total = (pageOffset + len + kPageSize - 1) / kPageSize * kPageSize;
    if (total == 0)
        total = kPageSize;
    auto* mem = static_cast<std::uint8_t*>(::operator new (total, std::align_val_t{kPageSize}));
    std::memset(mem, 0, total);
    std::uint8_t* at = mem + pageOffset;
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (len)
        std::memcpy(at, data, len);
    memory_.push_back({mem, total});
    machine_.physicalMemory().addStackPages(mem, total);
    machine_.resources().addHostRange(mem, total);

    auto mdl = std::make_unique<MDL>();
    fillMdl(*mdl, at, static_cast<ULONG>(len),
            static_cast<CSHORT>(MDL_PAGES_LOCKED | (mapped ? MDL_MAPPED_TO_SYSTEM_VA : 0)));
    // frameBytes reads through StartVa and ByteOffset, so it does not need this address.
    if (!mapped)
        mdl->MappedSystemVa = nullptr;
    PMDL p = mdl.get();
    {
        PlatformState& ps = machine_.platform();
        std::lock_guard lk(ps.mdlMutex);
        ps.stackMdls.insert(p);
    }
    mdls_.push_back(std::move(mdl));
    return p;
}

StackList::~StackList() {
    PlatformState& ps = machine_.platform();
    {
        // The MDLs themselves are freed with the members, after this body, so the set does not
        // keep pointers to freed ones.
        std::lock_guard lk(ps.mdlMutex);
        for (const auto& m : mdls_)
            ps.stackMdls.erase(m.get());
    }
    // Unregistered before being freed, or the allocator could hand out the same address while the
    // machine still lists it.
    for (const Buffer& b : memory_) {
        machine_.physicalMemory().removeStackPages(b.mem, b.len);
        machine_.resources().removeHostRange(b.mem);
        ::operator delete (b.mem, std::align_val_t{kPageSize});
    }
}

// Returns fewer than DataLength bytes when the chain ends early, reaches the hop limit or meets a
// range the machine does not know.
std::vector<std::uint8_t> StackList::frameBytes(Machine& machine, const NET_BUFFER& nb) {
    std::vector<std::uint8_t> out;
    std::uint64_t skip = nb.CurrentMdlOffset;
    std::uint64_t left = nb.DataLength;
    // Bounded: a chain longer than this is a loop.
    int hops = 0;
    for (PMDL mdl = nb.CurrentMdl; mdl && left > 0 && hops < 4096; mdl = mdl->Next, ++hops) {
        const auto* va = static_cast<const std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
        std::uint64_t count = mdl->ByteCount;
        if (!machine.resources().containsRange(va, count))
            break;
        // With 20 bytes to skip and MDLs of 14 and 40 bytes, the first leaves 6 and copying starts
        // at byte 6 of the second. Empty MDLs are passed over here too.
        if (skip >= count) {
            skip -= count;
            continue;
        }
        std::uint64_t n = std::min(count - skip, left);
        out.insert(out.end(), va + skip, va + skip + n);
        left -= n;
        skip = 0;
    }
    return out;
}

}  // namespace emu
