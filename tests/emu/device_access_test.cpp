// What a device may reach of physical memory, access by access: its own
// adapter's shared memory and memory of no owner, a stack page only while a
// mapping holds it, nothing past the end of a block, and no write into a
// receive buffer the stack holds. An access that is allowed moves exactly
// its bytes, whatever its size; one that is refused moves none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "emu/physmem.h"

namespace {

using emu::PhysicalMemory;
using Access = PhysicalMemory::Access;

// The first two blocks differ in owner: one is registered to this adapter, the other to nobody.
// The removed block was registered and then withdrawn, so its old physical address is stale.
enum class Target { OwnBlock, UnownedBlock, MappedStackPage, UnmappedStackPage, RemovedBlock };

struct Case {
    const char* name;
    Target target;
    bool otherDevice;  // the access comes from another adapter's device
    bool write;
    std::uint64_t offset;
    std::uint64_t len;
    Access expected;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing case would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kPage = 4096;
// Smaller than the page it lies in, so that the end of a block is not the end of the memory behind
// it. A 16-byte read at 504 would cover 504 to 519 and is refused as a whole.
constexpr std::uint64_t kBlock = 512;   // a shared block
// The held bytes are 256 to 319. A 4-byte write at 254 covers 254 to 257 and is refused for
// overlapping them, while one at 252 ends at 255 and is allowed.
constexpr std::uint64_t kHeldAt = 256;  // a held receive buffer in the unowned block
constexpr std::uint64_t kHeldLen = 64;
// The two fill values must differ, since a moved byte is recognized by carrying the other side's
// value.
constexpr std::uint8_t kHostByte = 0xA5;
constexpr std::uint8_t kDeviceByte = 0x3C;

// The pages come from aligned_alloc, so they must go back through free and not through delete.
struct PageFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Page = std::unique_ptr<std::uint8_t, PageFree>;

Page freshPage() {
    // aligned_alloc wants a size that is a multiple of the alignment, which one whole page
    // satisfies.
    Page p(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, kPage)));
    std::memset(p.get(), kHostByte, kPage);
    return p;
}

class DeviceAccessTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ownPa = memory.addShared(own.get(), kBlock, &adapter);
        unownedPa = memory.addShared(unowned.get(), kBlock, nullptr);
        removedPa = memory.addShared(removed.get(), kBlock, nullptr);
        // The address in removedPa is kept on purpose after the block is gone, because the case
        // reads through it.
        memory.removeShared(removed.get());
        memory.addStackPages(mapped.get(), kPage);
        memory.addStackPages(unmapped.get(), kPage);
        memory.map(mapped.get(), kPage, &adapter, false, mapping);
        // The hold is given as a physical range, so it can be built only after the unowned block
        // has its address. The address of heldList merely identifies the holder.
        const PhysicalMemory::Hold held{&heldList, {unownedPa + kHeldAt, kHeldLen}};
        memory.hold({&held, 1});
    }
    // Runs before the fixture's members are destroyed, so the mapping ends while its page still
    // exists.
    void TearDown() override { memory.unmap(mapping); }

    std::uint8_t* hostOf(Target t) {
        switch (t) {
        case Target::OwnBlock: return own.get();
        case Target::UnownedBlock: return unowned.get();
        case Target::MappedStackPage: return mapped.get();
        case Target::UnmappedStackPage: return unmapped.get();
        case Target::RemovedBlock: return removed.get();
        }
        return nullptr;
    }
    emu::PhysAddr paOf(Target t) {
        switch (t) {
        case Target::OwnBlock: return ownPa;
        case Target::UnownedBlock: return unownedPa;
        // Offsets are added to the first piece alone, so it has to cover the whole page. The write
        // at kPage - 16 depends on that.
        case Target::MappedStackPage: return mapping.pieces.at(0).pa;
        // Looks the address up without creating a mapping. The refusal is then due to the missing
        // mapping and not to a wrong address.
        case Target::UnmappedStackPage: return memory.translate(unmapped.get(), 1).at(0).pa;
        case Target::RemovedBlock: return removedPa;
        }
        return 0;
    }

    PhysicalMemory memory;
    int adapter = 0;  // the addresses are the accessors
    int otherAdapter = 0;
    int heldList = 0;
    Page own = freshPage(), unowned = freshPage(), removed = freshPage(), mapped = freshPage(),
         unmapped = freshPage();
    emu::PhysAddr ownPa = 0, unownedPa = 0, removedPa = 0;
    PhysicalMemory::Mapping mapping;
};

TEST_P(DeviceAccessTest, MovesExactlyTheBytesOfAnAllowedAccess) {
    const Case& c = GetParam();
    const void* accessor = c.otherDevice ? &otherAdapter : &adapter;
    const emu::PhysAddr pa = paOf(c.target) + c.offset;
    // One byte either side of the access shows that nothing else moved.
    std::vector<std::uint8_t> device(c.len + 2, kDeviceByte);
    // The buffer passed starts one byte in. For a 4-byte access the vector has 6 bytes, of which 1
    // to 4 take part and 0 and 5 are guards.
    const Access got = c.write ? memory.write(accessor, pa, device.data() + 1, c.len)
                               : memory.read(accessor, pa, device.data() + 1, c.len);
    ASSERT_EQ(got, c.expected);

    const bool moved = got == Access::Ok;
    const std::uint8_t* host = hostOf(c.target);
    // Checks the full page although a block registers only its first 512 bytes, so a stray write
    // behind the block is caught too.
    for (std::uint64_t i = 0; i < kPage; ++i) {
        const bool inside = i >= c.offset && i < c.offset + c.len;
        // Host memory changes only for a successful write. With offset 100 and length 60, bytes
        // 100 to 159 must hold the device's value and the others their old one.
        const std::uint8_t want = moved && c.write && inside ? kDeviceByte : kHostByte;
        ASSERT_EQ(host[i], want) << "host byte " << i;
    }
    for (std::uint64_t i = 0; i < device.size(); ++i) {
        const bool inside = i >= 1 && i <= c.len;
        // The mirror image: only a successful read changes the device's buffer, and a refused one
        // must leave even its inner bytes alone.
        const std::uint8_t want = moved && !c.write && inside ? kHostByte : kDeviceByte;
        ASSERT_EQ(device[i], want) << "device byte " << i;
    }
}

// The rows come in groups: own block, foreign device, block ends, the held buffer, stack pages and
// the removed block. An allowed neighbour stands beside most refusals, so a check that refuses too
// much fails as well. The row's name becomes the test's name and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Accesses, DeviceAccessTest,
    ::testing::Values(
        Case{"descriptor_read_own_block", Target::OwnBlock, false, false, 32, 16, Access::Ok},
        Case{"ownership_word_write_own_block", Target::OwnBlock, false, true, 32, 4, Access::Ok},
        Case{"frame_write_own_block", Target::OwnBlock, false, true, 100, 60, Access::Ok},
        Case{"whole_block_read", Target::OwnBlock, false, false, 0, kBlock, Access::Ok},
        Case{"other_device_reads_own_block", Target::OwnBlock, true, false, 32, 16, Access::Outside},
        Case{"other_device_writes_own_block", Target::OwnBlock, true, true, 32, 4, Access::Outside},
        Case{"other_device_reads_unowned_block", Target::UnownedBlock, true, false, 0, 16, Access::Ok},
        Case{"read_past_block_end", Target::OwnBlock, false, false, kBlock - 8, 16, Access::Outside},
        Case{"read_at_block_end", Target::OwnBlock, false, false, kBlock, 4, Access::Outside},
        Case{"write_into_held_buffer", Target::UnownedBlock, false, true, kHeldAt + 8, 4, Access::HeldReceive},
        Case{"write_ending_in_held_buffer", Target::UnownedBlock, false, true, kHeldAt - 2, 4,
             Access::HeldReceive},
        Case{"write_just_before_held_buffer", Target::UnownedBlock, false, true, kHeldAt - 4, 4, Access::Ok},
        Case{"read_of_held_buffer", Target::UnownedBlock, false, false, kHeldAt, 16, Access::Ok},
        Case{"read_mapped_stack_page", Target::MappedStackPage, false, false, 0, 60, Access::Ok},
        Case{"write_mapped_stack_page", Target::MappedStackPage, false, true, kPage - 16, 16, Access::Ok},
        Case{"read_unmapped_stack_page", Target::UnmappedStackPage, false, false, 0, 16, Access::Outside},
        Case{"write_unmapped_stack_page", Target::UnmappedStackPage, false, true, 0, 4, Access::Outside},
        Case{"read_removed_block", Target::RemovedBlock, false, false, 0, 16, Access::Outside}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
