// The snapshots the stack side takes of the lists it holds are recycled
// from return to return: lists indicated again, in the room of snapshots an
// earlier return gave up, are each compared with their own.
#include "emu/platform.h"
#include "rule_case.h"

namespace emu::test {
namespace {

class ReceivedSnapshotRecyclingTest : public PlatformTest {};

TEST_F(ReceivedSnapshotRecyclingTest, ListsHeldInRecycledSnapshotsAreEachComparedWithTheirOwn) {
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60(), 3);
    }
    for (bool change : {false, true}) {
        {
            HostCall call(machine);
            NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 3, 0);
            if (change)
                static_cast<std::uint8_t*>(kit.va)[RxKit::kBufferSize + 20] ^= 0xFF;
        }
        b.returnHeld();
    }
    auto v = takeViolations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rule, Rule::ReceiveListChanged);
    EXPECT_NE(v[0].message.find(hex(reinterpret_cast<std::uintptr_t>(kit.lists[1]))), std::string::npos)
        << v[0].message;
    HostCall call(machine);
    kit.destroy();
    b.halt();
    expectClean();
}

}  // namespace
}  // namespace emu::test
