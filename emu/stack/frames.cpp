#include "emu/frames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emu/machine.h"
#include "emu/sanitizer.h"
#include "emu/stack/stack_pages.h"
#include "emu/platform_state.h"

namespace emu {

namespace {
constexpr std::uint8_t kLeadingFill = 0xEE;
constexpr std::uint8_t kTrailingFill = 0xEF;

// Poison bytes for the largest piece a list is made of (its head, padding
// included), with room to spare.
struct PoisonBlock {
    std::uint8_t bytes[2 * (sizeof(NET_BUFFER_LIST) + sizeof(NET_BUFFER) + sizeof(MDL))];
    PoisonBlock() { std::memset(bytes, StackList::kPoison, sizeof bytes); }
};
const PoisonBlock kPoisonBlock;

template <class T>
bool allPoison(const T& object) {
    static_assert(sizeof(T) <= sizeof kPoisonBlock.bytes);
    return std::memcmp(&object, kPoisonBlock.bytes, sizeof(T)) == 0;
}

template <class T>
void poison(T& object) {
    std::memset(static_cast<void*>(&object), StackList::kPoison, sizeof(T));
}

bool sameMdl(const MDL& a, const MDL& b) {
    // MappedSystemVa and the flags may change: mapping the pages is allowed.
    return a.Next == b.Next && a.StartVa == b.StartVa && a.ByteCount == b.ByteCount && a.ByteOffset == b.ByteOffset;
}

// The frame cut at its splits, one MDL each: piece(from, to, lead, trail)
// for each, the first carrying the leading bytes, the last the trailing ones.
template <class Piece>
void forEachPiece(const FrameLayout& frame, Piece&& piece) {
    const std::size_t pieces = frame.mdlSplits.size() + 1;
    std::size_t from = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t to = i + 1 < pieces ? frame.mdlSplits[i] : frame.bytes.size();
        piece(from, to, i == 0 ? frame.leadingBytes : 0, i + 1 == pieces ? frame.trailingBytes : 0);
        from = to;
    }
}

void writePiece(std::uint8_t* at, const FrameLayout& frame, std::size_t from, std::size_t to, std::size_t lead,
                std::size_t trail) {
    if (lead > 0)
        std::memset(at, kLeadingFill, lead);
    if (to > from)
        std::memcpy(at + lead, frame.bytes.data() + from, to - from);
    if (trail > 0)
        std::memset(at + lead + (to - from), kTrailingFill, trail);
}

void checkSplits(const NblLayout& layout) {
    for (const FrameLayout& frame : layout.frames) {
        std::size_t prev = 0;
        for (std::size_t s : frame.mdlSplits) {
            if (s < prev || s > frame.bytes.size())
                throw std::invalid_argument("MDL split outside the frame or out of order");
            prev = s;
        }
    }
}
}  // namespace

StackList::StackList(Machine& machine, const NblLayout& layout, std::uint32_t pageOffset) : machine_(machine) {
    build(layout, pageOffset);
    // The head's MDL is known for the list's life, once the list is made (a
    // build that throws leaves nothing behind); it is the machine's only
    // while a build has placed it.
    PlatformState& ps = machine_.platform();
    std::lock_guard lk(ps.mdlMutex);
    ps.stackMdls.emplace(&head_.mdl, PlatformState::StackMdl{this, 0});
}

bool StackList::FrameShape::fits(const FrameLayout& frame) const {
    return bytes == frame.bytes.size() && leading == frame.leadingBytes && trailing == frame.trailingBytes &&
           mapped == frame.mappedToSystemVa && splits == frame.mdlSplits;
}

void StackList::rebuild(const NblLayout& layout, std::uint32_t pageOffset) {
    pageOffset %= kPageSize;
    bool sameShape = reusable_ && pageOffset == builtOffset_ && layout.frames.size() == shape_.size();
    for (std::size_t i = 0; sameShape && i < shape_.size(); ++i)
        sameShape = shape_[i].fits(layout.frames[i]);
    if (!sameShape) {
        build(layout, pageOffset);
        return;
    }
    // A send of the same shape as the last: the objects go back to what that
    // build made of them (which the miniport had to leave alone, and which
    // the quarantine poisoned since) and only the data is written anew.
    unregisterMdls();
    freshList();
    head_.nbl.FirstNetBuffer = nbs_ > 0 ? buffer(0) : nullptr;
    head_.buffer = built_.buffer;
    head_.mdl = built_.mdl;
    for (std::size_t i = 1; i < nbs_; ++i)
        *buffer(i) = builtBuffers_[i - 1];
    for (std::size_t i = 1; i < mdlsUsed_; ++i)
        *mdl(i) = builtMdls_[i - 1];
    std::size_t k = 0;
    for (const FrameLayout& frame : layout.frames)
        forEachPiece(frame, [&](std::size_t from, std::size_t to, std::size_t lead, std::size_t trail) {
            const Buffer& b = memory_[k++];
            unpoisonHostMemory(b.mem, b.len);
            writePiece(b.mem + b.usedFrom, frame, from, to, lead, trail);
        });
    setCancelId(layout.cancelId);
    registerMdls();
}

void StackList::freshList() {
    head_.nbl = NET_BUFFER_LIST{};
    head_.nbl.SourceHandle = source_;
}

void StackList::setCancelId(PVOID cancelId) {
    cancelId_ = cancelId;
    NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(&head_.nbl, cancelId);
}

void StackList::build(const NblLayout& layout, std::uint32_t pageOffset) {
    checkSplits(layout);
    pageOffset %= kPageSize;
    reusable_ = false;  // until this build is through
    unregisterMdls();
    freshList();
    nbs_ = 0;
    mdlsUsed_ = 0;
    PNET_BUFFER* link = &head_.nbl.FirstNetBuffer;
    for (const FrameLayout& frame : layout.frames) {
        PMDL first = nullptr;
        PMDL* mdlLink = &first;
        forEachPiece(frame, [&](std::size_t from, std::size_t to, std::size_t lead, std::size_t trail) {
            PMDL placed = placeMdl(mdlsUsed_++, lead + (to - from) + trail, frame.mappedToSystemVa, pageOffset,
                                   [&](std::uint8_t* at) { writePiece(at, frame, from, to, lead, trail); });
            *mdlLink = placed;
            mdlLink = &placed->Next;
        });
        if (nbs_ > moreBuffers_.size())
            moreBuffers_.push_back(std::make_unique<NET_BUFFER>());
        NET_BUFFER* nb = buffer(nbs_++);
        *nb = NET_BUFFER{};
        nb->MdlChain = first;
        nb->DataOffset = static_cast<ULONG>(frame.leadingBytes);
        nb->DataLength = static_cast<ULONG>(frame.bytes.size());
        locateCurrentMdl(nb);
        *link = nb;
        link = &nb->Next;
    }
    registerMdls();
    setCancelId(layout.cancelId);
    builtOffset_ = pageOffset;
    shape_.resize(layout.frames.size());
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        const FrameLayout& f = layout.frames[i];
        shape_[i] = {f.bytes.size(), f.leadingBytes, f.trailingBytes, f.mappedToSystemVa, {}};
        shape_[i].splits.assign(f.mdlSplits.begin(), f.mdlSplits.end());
    }
    built_ = {head_.buffer, head_.mdl};
    builtBuffers_.clear();
    for (std::size_t i = 1; i < nbs_; ++i)
        builtBuffers_.push_back(*buffer(i));
    builtMdls_.clear();
    for (std::size_t i = 1; i < mdlsUsed_; ++i)
        builtMdls_.push_back(*mdl(i));
    reusable_ = true;
}

std::string StackList::Alteration::text() const {
    return ofBuffer ? "NET_BUFFER " + std::to_string(buffer) + "'s " + field : std::string(field);
}

StackList::Alteration StackList::alteration() const {
    if (head_.nbl.SourceHandle != source_)
        return {"its SourceHandle"};
    const NET_BUFFER* nb = head_.nbl.FirstNetBuffer;
    std::size_t k = 0;  // the next MDL's index: each NET_BUFFER's come one after another
    for (std::size_t i = 0; i < nbs_; ++i) {
        const NET_BUFFER& was = builtBuffer(i);
        if (!nb || nb != buffer(i))
            return {"its NET_BUFFER chain"};
        auto of = [i](const char* field) { return Alteration{field, i, true}; };
        if (nb->DataOffset != was.DataOffset)
            return of("DataOffset");
        if (nb->DataLength != was.DataLength)
            return of("DataLength");
        if (nb->MdlChain != was.MdlChain)
            return of("MDL chain");
        // Each MDL's Next is compared before the walk follows it.
        for (const MDL* m = nb->MdlChain;; m = m->Next) {
            const MDL& built = builtMdl(k++);
            if (!m || !sameMdl(*m, built))
                return of("MDL chain");
            if (!built.Next)
                break;
        }
        nb = nb->Next;
    }
    return nb ? Alteration{"its NET_BUFFER chain"} : Alteration{};
}

void StackList::quarantine() {
    unregisterMdls();
    // Under AddressSanitizer a read of the data after completion faults, as
    // it did when the pages were freed at completion.
    for (std::size_t i = 0; i < mdlsUsed_; ++i)
        poisonHostMemory(memory_[i].mem, memory_[i].len);
    // The head whole, the first NET_BUFFER and MDL with it even when the
    // list has none (nothing points at them then, so nothing writes them).
    poison(head_);
    for (std::size_t i = 1; i < nbs_; ++i)
        poison(*buffer(i));
    for (std::size_t i = 1; i < mdlsUsed_; ++i)
        poison(*mdl(i));
}

bool StackList::poisonDisturbed() const {
    if (!allPoison(head_))
        return true;
    for (std::size_t i = 1; i < nbs_; ++i)
        if (!allPoison(*buffer(i)))
            return true;
    for (std::size_t i = 1; i < mdlsUsed_; ++i)
        if (!allPoison(*mdl(i)))
            return true;
    return false;
}

template <class Fill>
PMDL StackList::placeMdl(std::size_t i, std::size_t len, bool mapped, std::uint32_t pageOffset, Fill fill) {
    std::size_t total = (pageOffset + len + kPageSize - 1) / kPageSize * kPageSize;
    if (total == 0)
        total = kPageSize;
    auto allocate = [&] {
        // New pages, zeroed, registered for the list's life.
        std::uint8_t* mem = takeStackPages(total);
        machine_.physicalMemory().addStackPages(mem, total);
        machine_.resources().addHostRange(mem, total);
        return Buffer{mem, total, 0, 0};
    };
    if (i == memory_.size()) {
        memory_.push_back(allocate());
    } else if (memory_[i].len < total) {
        freeBuffer(memory_[i]);
        memory_[i] = allocate();
    }
    Buffer& b = memory_[i];
    unpoisonHostMemory(b.mem, b.len);
    // Zero again only what the last send wrote and this one does not
    // overwrite, so the pages read as fresh.
    const std::size_t from = pageOffset;
    const std::size_t to = pageOffset + len;
    if (b.usedFrom < std::min(b.usedTo, from))
        std::memset(b.mem + b.usedFrom, 0, std::min(b.usedTo, from) - b.usedFrom);
    if (std::max(b.usedFrom, to) < b.usedTo)
        std::memset(b.mem + std::max(b.usedFrom, to), 0, b.usedTo - std::max(b.usedFrom, to));
    std::uint8_t* at = b.mem + pageOffset;
    fill(at);
    b.usedFrom = from;
    b.usedTo = to;

    if (i > moreMdls_.size()) {
        moreMdls_.push_back(std::make_unique<MDL>());
        PlatformState& ps = machine_.platform();
        std::lock_guard lk(ps.mdlMutex);
        ps.stackMdls.emplace(mdl(i), PlatformState::StackMdl{this, i});
    }
    MDL& m = *mdl(i);
    fillMdl(m, at, static_cast<ULONG>(len),
            static_cast<CSHORT>(MDL_PAGES_LOCKED | (mapped ? MDL_MAPPED_TO_SYSTEM_VA : 0)));
    if (!mapped)
        m.MappedSystemVa = nullptr;
    return &m;
}

bool isLiveStackMdl(const PlatformState& ps, const void* mdl) {
    auto it = ps.stackMdls.find(mdl);
    return it != ps.stackMdls.end() && it->second.list->mdlIsLive(it->second.index);
}

void StackList::freeBuffer(const Buffer& b) {
    unpoisonHostMemory(b.mem, b.len);
    machine_.physicalMemory().removeStackPages(b.mem, b.len);
    machine_.resources().removeHostRange(b.mem);
    giveBackStackPages(b.mem, b.len);
}

StackList::~StackList() {
    {
        PlatformState& ps = machine_.platform();
        std::lock_guard lk(ps.mdlMutex);
        for (std::size_t i = 0; i <= moreMdls_.size(); ++i)
            ps.stackMdls.erase(mdl(i));
    }
    for (std::size_t i = 0; i < memory_.size(); ++i)
        freeBuffer(memory_[i]);
}

std::vector<std::uint8_t> StackList::frameBytes(Machine& machine, const NET_BUFFER& nb) {
    std::vector<std::uint8_t> out;
    frameBytes(machine, nb, out);
    return out;
}

void StackList::frameBytes(Machine& machine, const NET_BUFFER& nb, std::vector<std::uint8_t>& out) {
    out.clear();
    forEachDataRun(
        nb, [&machine](const void* p, std::size_t n) { return machine.resources().containsRange(p, n); },
        [&out](const std::uint8_t* p, std::size_t n) {
            // The first run into the room as it is: an assignment is cheaper than an insertion.
            if (out.empty())
                out.assign(p, p + n);
            else
                out.insert(out.end(), p, p + n);
        });
}

}  // namespace emu
