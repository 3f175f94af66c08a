// Frames as the stack side hands them to a miniport: NET_BUFFER_LISTs built
// from byte vectors, each frame one NET_BUFFER with a chain of MDLs split
// where the test says. The data lives in the stack side's own page-aligned
// buffers, registered page by page with discontiguous physical addresses, so
// a scatter/gather list of it is as fragmented as real memory would make it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ddk/ndis.h"
#include "emu/first_inline.h"

namespace emu {

class Machine;

struct FrameLayout {
    std::vector<std::uint8_t> bytes;  // the frame
    // Offsets into bytes at which a new MDL starts, non-decreasing, each at
    // most bytes.size(); equal offsets make an empty MDL. {} gives one MDL.
    std::vector<std::size_t> mdlSplits;
    // Bytes before the frame in the first MDL: they become DataOffset (and
    // CurrentMdlOffset while they fit in the first MDL).
    std::size_t leadingBytes = 0;
    // Whether the MDLs are mapped to system space; if not, the driver must
    // call MmMapLockedPagesSpecifyCache to reach the data.
    bool mappedToSystemVa = true;
    // Bytes after the frame in its last MDL (not part of DataLength).
    std::size_t trailingBytes = 0;
};

struct NblLayout {
    std::vector<FrameLayout> frames;  // one NET_BUFFER each
    PVOID cancelId = nullptr;
};

// One NET_BUFFER_LIST and everything it points at, owned by the stack side.
// Like a list from an NDIS pool it is built once and then recycled: its
// NET_BUFFERs, MDLs and pages (registered with the machine for as long as
// the list exists) serve the next send whose shape fits.
class StackList {
public:
    // Throws std::invalid_argument for splits that do not fit the frame.
    StackList(Machine& machine, const NblLayout& layout, std::uint32_t pageOffset);
    ~StackList();
    StackList(const StackList&) = delete;
    StackList& operator=(const StackList&) = delete;

    // Builds the list afresh for another send, in the objects and pages it
    // already has where they suffice. Throws as the constructor does.
    void rebuild(const NblLayout& layout, std::uint32_t pageOffset);

    PNET_BUFFER_LIST list() { return &head_.nbl; }

    // The stack side's bookkeeping of the list, kept in the list itself so
    // that a send and its completion insert nothing anywhere (the binding's,
    // under its lock).
    enum class Stage {
        Stack,      // being built, or out of quarantine for a later send
        Sent,       // the miniport owns it
        Completed,  // given back and in quarantine
    };
    struct Tracking {
        Stage stage = Stage::Stack;
        std::uint64_t sentAtNs = 0;  // virtual time it was sent (or a reset ended)
        bool timeoutReported = false;
        bool touchReported = false;
        StackList* prev = nullptr;  // among the sent lists, oldest first
        StackList* next = nullptr;
    };
    Tracking tracking;
    PVOID cancelId() const { return cancelId_; }

    // What the miniport changed that it must leave as it was given: each
    // NET_BUFFER's DataOffset, DataLength and MDL chain, and the list's
    // SourceHandle. Found without building text, told only when there is
    // something to tell.
    struct Alteration {
        const char* field = nullptr;  // null: nothing changed
        std::size_t buffer = 0;       // the NET_BUFFER whose field it is
        bool ofBuffer = false;        // false: a field of the list itself
        explicit operator bool() const { return field != nullptr; }
        std::string text() const;
    };
    Alteration alteration() const;

    // After completion: the MDLs are no longer the machine's (the pages stay
    // out of every device's reach, since no scatter/gather list maps them)
    // and the list, its NET_BUFFERs and MDLs are filled with kPoison, so a
    // later write by the miniport shows (poisonDisturbed) and a later read
    // finds nothing usable.
    void quarantine();
    bool poisonDisturbed() const;
    static constexpr std::uint8_t kPoison = 0xDB;

    // Whether the index-th MDL of the list is the machine's now (caller
    // holds the platform's MDL lock, under which the table names the list).
    bool mdlIsLive(std::size_t index) const { return index < liveMdls_.load(std::memory_order_acquire); }

    // The bytes of a NET_BUFFER's data, read through its MDLs.
    static std::vector<std::uint8_t> frameBytes(Machine& machine, const NET_BUFFER& nb);
    // The same into `out` (its room kept).
    static void frameBytes(Machine& machine, const NET_BUFFER& nb, std::vector<std::uint8_t>& out);

private:
    struct Buffer {
        std::uint8_t* mem;
        std::size_t len;      // whole pages
        std::size_t usedFrom;  // what the last build wrote: [usedFrom, usedTo)
        std::size_t usedTo;
    };
    void build(const NblLayout& layout, std::uint32_t pageOffset);
    void setCancelId(PVOID cancelId);
    // The i-th MDL of the list for `len` bytes at pageOffset, written by
    // `fill` (which gets the place for the bytes), in pages it has or new ones.
    template <class Fill>
    PMDL placeMdl(std::size_t i, std::size_t len, bool mapped, std::uint32_t pageOffset, Fill fill);
    // The MDLs [0, mdlsUsed_) become the machine's, or none do; the table
    // of stack MDLs knows each MDL object from its making to the list's end.
    void registerMdls() { liveMdls_.store(mdlsUsed_, std::memory_order_release); }
    void unregisterMdls() { liveMdls_.store(0, std::memory_order_release); }
    void freeBuffer(const Buffer& b);

    Machine& machine_;
    // The list with its first NET_BUFFER and first MDL side by side: the
    // quarantine poisons and checks a one-frame list in one piece.
    struct Head {
        NET_BUFFER_LIST nbl;
        NET_BUFFER buffer;
        MDL mdl;
    };
    Head head_{};
    // Each NET_BUFFER and MDL of the list: the first the head's, the others
    // owned by moreBuffers_ and moreMdls_ (made as a build first needs
    // them). A build uses [0, nbs_) and [0, mdlsUsed_) of them.
    NET_BUFFER* buffer(std::size_t i) { return i == 0 ? &head_.buffer : moreBuffers_[i - 1].get(); }
    const NET_BUFFER* buffer(std::size_t i) const { return i == 0 ? &head_.buffer : moreBuffers_[i - 1].get(); }
    MDL* mdl(std::size_t i) { return i == 0 ? &head_.mdl : moreMdls_[i - 1].get(); }
    const MDL* mdl(std::size_t i) const { return i == 0 ? &head_.mdl : moreMdls_[i - 1].get(); }
    std::vector<std::unique_ptr<NET_BUFFER>> moreBuffers_;
    std::vector<std::unique_ptr<MDL>> moreMdls_;
    FirstInline<Buffer> memory_;  // one per MDL placed so far
    std::size_t nbs_ = 0;
    std::size_t mdlsUsed_ = 0;
    std::atomic<std::size_t> liveMdls_{0};  // MDLs [0, this) are the machine's (read by any thread)
    PVOID cancelId_ = nullptr;
    // The sender's handle, which the miniport must leave alone; any value
    // the driver cannot mistake for one of its own does.
    const NDIS_HANDLE source_ = this;

    // What the last build was asked for and what it made of the objects
    // (the first NET_BUFFER and MDL in the head): as the miniport must leave
    // them, and what a later send of the same shape puts back before it
    // writes its data.
    struct FrameShape {
        std::size_t bytes;
        std::size_t leading;
        std::size_t trailing;
        bool mapped;
        std::vector<std::size_t> splits;
        bool fits(const FrameLayout& frame) const;
    };
    FirstInline<FrameShape> shape_;
    bool reusable_ = false;  // the last build went through
    std::uint32_t builtOffset_ = 0;
    // The head's NET_BUFFER and MDL as built. The list itself is not kept:
    // a build leaves it fresh but for its first NET_BUFFER, SourceHandle and
    // cancel id, so a rebuild makes it anew instead of reading a copy from
    // memory nothing has touched since the last send.
    struct BuiltHead {
        NET_BUFFER buffer;
        MDL mdl;
    };
    BuiltHead built_{};
    // The others, from the second on (nothing allocated for a list of one).
    std::vector<NET_BUFFER> builtBuffers_;
    std::vector<MDL> builtMdls_;
    const NET_BUFFER& builtBuffer(std::size_t i) const { return i == 0 ? built_.buffer : builtBuffers_[i - 1]; }
    const MDL& builtMdl(std::size_t i) const { return i == 0 ? built_.mdl : builtMdls_[i - 1]; }
    // The list as a build starts it, before its NET_BUFFERs are linked in.
    void freshList();
};

// MDL chains come from the driver: a walk gives up after this many MDLs (a
// chain that long is taken for a cycle).
inline constexpr int kMaxMdlChain = 4096;

// Calls take(bytes, n) for each run of a NET_BUFFER's data, from its
// CurrentMdlOffset into its CurrentMdl on for DataLength bytes; memory
// `known(start, len)` does not vouch for ends the data there.
template <class Known, class Take>
void forEachDataRun(const NET_BUFFER& nb, Known&& known, Take&& take) {
    // Most data lies in its current MDL alone: one run, without the walk.
    if (const MDL* mdl = nb.CurrentMdl;
        mdl && nb.DataLength > 0 && nb.CurrentMdlOffset < mdl->ByteCount &&
        nb.DataLength <= mdl->ByteCount - nb.CurrentMdlOffset) {
        const auto* va = static_cast<const std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
        if (known(static_cast<const void*>(va), std::size_t(mdl->ByteCount)))
            take(va + nb.CurrentMdlOffset, std::size_t(nb.DataLength));
        return;
    }
    std::uint64_t skip = nb.CurrentMdlOffset;
    std::uint64_t left = nb.DataLength;
    int hops = 0;
    for (const MDL* mdl = nb.CurrentMdl; mdl && left > 0 && hops < kMaxMdlChain; mdl = mdl->Next, ++hops) {
        const auto* va = static_cast<const std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
        if (!known(static_cast<const void*>(va), std::size_t(mdl->ByteCount)))
            break;
        if (skip >= mdl->ByteCount) {
            skip -= mdl->ByteCount;
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(mdl->ByteCount - skip, left);
        take(va + skip, std::size_t(n));
        left -= n;
        skip = 0;
    }
}

// True if the chain ends within kMaxMdlChain MDLs.
bool mdlChainEnds(PMDL chain);

// The NET_BUFFER's current MDL and offset for its data offset into its chain.
void locateCurrentMdl(PNET_BUFFER nb);

}  // namespace emu
