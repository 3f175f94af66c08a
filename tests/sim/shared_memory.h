// Memory a test lays rings and buffers out in, as a driver would lay them
// out in its shared memory: host blocks registered with the machine's
// physical memory map. The machine gives each block its own physical range
// (above 4 GiB by default, PA and VA agreeing modulo a page, an unmapped gap
// between neighbours) and refuses, with a verifier violation, every device
// access outside the blocks still registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "emu/physmem.h"

namespace simtest {

class SharedMemory {
public:
    explicit SharedMemory(emu::PhysicalMemory& physical) : physical_(physical) {}
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // A zero-filled block of `bytes` (at least 1) whose physical address is
    // a multiple of `alignment` (a power of two up to a page); any device
    // on the machine may reach it.
    emu::PhysAddr allocate(std::size_t bytes, std::size_t alignment = 256);
    // Unregisters the block at pa and frees it: from now on the machine
    // refuses device accesses there.
    void release(emu::PhysAddr pa);

    // The test's own view, through the host addresses (no device access,
    // so nothing the verifier checks). Outside every live block they throw.
    std::vector<std::uint8_t> bytes(emu::PhysAddr pa, std::size_t len) const;
    void fill(emu::PhysAddr pa, const std::vector<std::uint8_t>& data);
    std::uint32_t read32(emu::PhysAddr pa) const;
    void write32(emu::PhysAddr pa, std::uint32_t value);

private:
    struct AlignedFree {
        std::size_t alignment;
        void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t(alignment)); }
    };
    struct Block {
        std::unique_ptr<std::uint8_t, AlignedFree> host;
        std::size_t len;
    };
    // Where [pa, pa+len) lies in host memory, or null; caller holds mu_.
    std::uint8_t* locate(emu::PhysAddr pa, std::size_t len) const;

    emu::PhysicalMemory& physical_;
    mutable std::mutex mu_;
    std::map<emu::PhysAddr, Block> blocks_;  // by physical address
};

}  // namespace simtest
