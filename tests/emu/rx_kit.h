// Receive lists the way a miniport makes them: a shared-memory buffer, an MDL
// over it, a pool and a NET_BUFFER_LIST carrying the frame.
#pragma once

#include <cstring>
#include <vector>

#include "ddk/ddk.h"
#include "fake_miniport.h"

namespace emu::test {

struct RxKit {
    static constexpr ULONG kBufferSize = 2048;
    NDIS_HANDLE handle = nullptr;
    NDIS_HANDLE pool = nullptr;
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    ULONG size = 0;
    std::vector<PMDL> mdls;
    std::vector<PNET_BUFFER_LIST> lists;

    // n lists, each over its own part of one buffer, holding frame bytes.
    void make(NDIS_HANDLE h, const std::vector<std::uint8_t>& frame, int n = 1) {
        handle = h;
        size = kBufferSize * static_cast<ULONG>(n);
        NdisMAllocateSharedMemory(h, size, TRUE, &va, &pa);
        NET_BUFFER_LIST_POOL_PARAMETERS p{};
        p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
        p.fAllocateNetBuffer = TRUE;
        p.PoolTag = kTag;
        pool = NdisAllocateNetBufferListPool(h, &p);
        for (int i = 0; i < n; ++i) {
            auto* data = static_cast<std::uint8_t*>(va) + i * kBufferSize;
            std::memcpy(data, frame.data(), frame.size());
            PMDL mdl = NdisAllocateMdl(h, data, static_cast<UINT>(frame.size()));
            mdls.push_back(mdl);
            lists.push_back(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, frame.size()));
            lists.back()->SourceHandle = h;
        }
    }
    // Links the lists into one chain and returns its head.
    PNET_BUFFER_LIST chain() {
        for (std::size_t i = 0; i < lists.size(); ++i)
            lists[i]->Next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
        return lists.front();
    }
    void destroy() {
        for (auto* l : lists)
            NdisFreeNetBufferList(l);
        for (auto* m : mdls)
            NdisFreeMdl(m);
        lists.clear();
        mdls.clear();
        if (pool)
            NdisFreeNetBufferListPool(pool);
        if (va)
            NdisMFreeSharedMemory(handle, size, TRUE, va, pa);
        pool = nullptr;
        va = nullptr;
    }
};

}  // namespace emu::test
