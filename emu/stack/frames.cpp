#include "emu/frames.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "emu/machine.h"
#include "emu/platform_state.h"

namespace emu {

namespace {
constexpr std::uint8_t kLeadingFill = 0xEE;
constexpr std::uint8_t kTrailingFill = 0xEF;

template <class T>
bool allPoison(const T& object) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&object);
    return std::all_of(p, p + sizeof(T), [](std::uint8_t b) { return b == StackList::kPoison; });
}

template <class T>
void poison(T& object) {
    std::memset(static_cast<void*>(&object), StackList::kPoison, sizeof(T));
}

bool sameMdl(const MDL& a, const MDL& b) {
    // MappedSystemVa and the flags may change: mapping the pages is allowed.
    return a.Next == b.Next && a.StartVa == b.StartVa && a.ByteCount == b.ByteCount && a.ByteOffset == b.ByteOffset;
}
}  // namespace

StackList::StackList(Machine& machine, const NblLayout& layout, std::uint32_t pageOffset)
    : machine_(machine), cancelId_(layout.cancelId) {
    pageOffset %= kPageSize;
    PNET_BUFFER* link = &nbl_.FirstNetBuffer;
    for (const FrameLayout& frame : layout.frames) {
        std::size_t prev = 0;
        for (std::size_t s : frame.mdlSplits) {
            if (s < prev || s > frame.bytes.size())
                throw std::invalid_argument("MDL split outside the frame or out of order");
            prev = s;
        }
        // Cut the frame at the splits; the first piece carries the leading bytes.
        std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to) of frame.bytes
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
            if (i + 1 == pieces.size())
                data.insert(data.end(), frame.trailingBytes, kTrailingFill);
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
        buffers_.push_back(std::move(nb));
    }
    NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(&nbl_, layout.cancelId);
    // The sender's handle, which the miniport must leave alone; any value
    // the driver cannot mistake for one of its own does.
    source_ = this;
    nbl_.SourceHandle = source_;
    for (const auto& nb : buffers_) {
        Given g{nb->DataOffset, nb->DataLength, {}, nb->MdlChain};
        for (PMDL m = nb->MdlChain; m; m = m->Next)
            g.mdls.push_back(*m);
        given_.push_back(std::move(g));
    }
}

std::string StackList::alteration() const {
    if (nbl_.SourceHandle != source_)
        return "its SourceHandle";
    std::size_t i = 0;
    const NET_BUFFER* nb = nbl_.FirstNetBuffer;
    for (const Given& g : given_) {
        if (!nb || nb != buffers_[i].get())
            return "its NET_BUFFER chain";
        const std::string which = "NET_BUFFER " + std::to_string(i) + "'s ";
        if (nb->DataOffset != g.dataOffset)
            return which + "DataOffset";
        if (nb->DataLength != g.dataLength)
            return which + "DataLength";
        if (nb->MdlChain != g.first)
            return which + "MDL chain";
        std::size_t k = 0;
        for (const MDL* m = nb->MdlChain; k < g.mdls.size(); m = m->Next, ++k)
            if (!m || !sameMdl(*m, g.mdls[k]))
                return which + "MDL chain";
        nb = nb->Next;
        ++i;
    }
    return nb ? "its NET_BUFFER chain" : "";
}

void StackList::quarantine() {
    releaseMemory();
    poison(nbl_);
    for (auto& nb : buffers_)
        poison(*nb);
    for (auto& m : mdls_)
        poison(*m);
}

bool StackList::poisonDisturbed() const {
    if (!allPoison(nbl_))
        return true;
    return std::any_of(buffers_.begin(), buffers_.end(), [](const auto& nb) { return !allPoison(*nb); }) ||
           std::any_of(mdls_.begin(), mdls_.end(), [](const auto& m) { return !allPoison(*m); });
}

PMDL StackList::addMdl(const std::uint8_t* data, std::size_t len, bool mapped, std::uint32_t pageOffset) {
    std::size_t total = (pageOffset + len + kPageSize - 1) / kPageSize * kPageSize;
    if (total == 0)
        total = kPageSize;
    auto* mem = static_cast<std::uint8_t*>(::operator new (total, std::align_val_t{kPageSize}));
    std::memset(mem, 0, total);
    std::uint8_t* at = mem + pageOffset;
    if (len)
        std::memcpy(at, data, len);
    memory_.push_back({mem, total});
    machine_.physicalMemory().addStackPages(mem, total);
    machine_.resources().addHostRange(mem, total);

    auto mdl = std::make_unique<MDL>();
    fillMdl(*mdl, at, static_cast<ULONG>(len),
            static_cast<CSHORT>(MDL_PAGES_LOCKED | (mapped ? MDL_MAPPED_TO_SYSTEM_VA : 0)));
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
    releaseMemory();
}

void StackList::releaseMemory() {
    PlatformState& ps = machine_.platform();
    {
        std::lock_guard lk(ps.mdlMutex);
        for (const auto& m : mdls_)
            ps.stackMdls.erase(m.get());
    }
    for (const Buffer& b : memory_) {
        machine_.physicalMemory().removeStackPages(b.mem, b.len);
        machine_.resources().removeHostRange(b.mem);
        ::operator delete (b.mem, std::align_val_t{kPageSize});
    }
    memory_.clear();
}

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
