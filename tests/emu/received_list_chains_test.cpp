// Chains of received lists: the stack side gives held lists back in
// whatever order it likes, and a list the miniport changed is seen whichever
// place it has in the return (and only that list is reported); a chain that
// comes back to one of its lists is taken up to the list met twice.
#include "emu/platform.h"
#include "rule_case.h"

namespace emu::test {
namespace {

struct ReturnCase {
    const char* name;
    std::vector<std::size_t> order;  // indexes of the three indicated lists, as given back
    bool change;                     // list 1's data changed while held
    bool again = false;              // indicated and given back once before: held in recycled snapshots
};
void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedListReturnTest : public PlatformTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ReceivedListReturnTest, AChangedListIsSeenWhateverTheOrderOfTheReturn) {
    const ReturnCase& rc = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60(), 3);
    }
    if (rc.again) {
        {
            HostCall call(machine);
            NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 3, 0);
        }
        b.returnHeld();
    }
    {
        HostCall call(machine);
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 3, 0);
        if (rc.change)
            static_cast<std::uint8_t*>(kit.va)[RxKit::kBufferSize + 20] ^= 0xFF;
    }
    std::vector<PNET_BUFFER_LIST> back;
    for (std::size_t i : rc.order)
        back.push_back(kit.lists[i]);
    b.returnNetBufferLists(back);
    EXPECT_TRUE(b.heldReceives().empty());
    auto v = takeViolations();
    if (!rc.change) {
        EXPECT_TRUE(v.empty()) << formatViolation(v.front());
    } else {
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].rule, Rule::ReceiveListChanged);
        EXPECT_NE(v[0].message.find(hex(reinterpret_cast<std::uintptr_t>(kit.lists[1]))), std::string::npos)
            << v[0].message;
    }
    HostCall call(machine);
    kit.destroy();
    b.halt();
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Orders, ReceivedListReturnTest,
                         ::testing::Values(ReturnCase{"InOrder", {0, 1, 2}, true},
                                           ReturnCase{"Reversed", {2, 1, 0}, true},
                                           ReturnCase{"ChangedOneFirst", {1, 0, 2}, true},
                                           ReturnCase{"InOrderUnchanged", {0, 1, 2}, false},
                                           ReturnCase{"ReversedUnchanged", {2, 1, 0}, false},
                                           ReturnCase{"InOrderInRecycledSnapshots", {0, 1, 2}, true, true},
                                           ReturnCase{"ReversedInRecycledSnapshots", {2, 1, 0}, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoopCase {
    const char* name;
    std::vector<std::size_t> next;  // where each of the lists links to
    std::size_t repeated;           // the list met twice first
    std::size_t distinct;           // lists before it
};
void PrintTo(const LoopCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedChainLoopTest : public PlatformTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(ReceivedChainLoopTest, TheListMetTwiceIsReportedAndTheOnesBeforeItAreTaken) {
    const LoopCase& lc = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60(), int(lc.next.size()));
        for (std::size_t i = 0; i < lc.next.size(); ++i)
            kit.lists[i]->Next = kit.lists[lc.next[i]];
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.lists[0], 0, ULONG(lc.distinct), 0);
    }
    EXPECT_EQ(b.receives().size(), lc.distinct);
    EXPECT_EQ(b.heldReceives().size(), lc.distinct);
    auto v = takeViolations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].rule, Rule::ReceiveCountMismatch);
    EXPECT_EQ(v[1].rule, Rule::ReceiveListStillHeld);
    EXPECT_NE(v[1].message.find(hex(reinterpret_cast<std::uintptr_t>(kit.lists[lc.repeated]))), std::string::npos)
        << v[1].message;
    b.returnHeld();
    HostCall call(machine);
    kit.destroy();
    b.halt();
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Loops, ReceivedChainLoopTest,
                         ::testing::Values(LoopCase{"ToItself", {0}, 0, 1}, LoopCase{"ToTheFirst", {1, 0}, 0, 2},
                                           LoopCase{"ToTheMiddle", {1, 2, 3, 1}, 1, 4},
                                           LoopCase{"ToTheLast", {1, 2, 2}, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame cut into MDLs at odd places hashes alike read through them and
// copied: unchanged it passes, one byte changed in its middle MDL shows.
class ReceivedSplitFrameTest : public PlatformTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReceivedSplitFrameTest, AFrameInSeveralMdlsIsComparedByteForByte) {
    const bool change = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60());
        auto* va = static_cast<std::uint8_t*>(kit.va);
        kit.mdls[0]->ByteCount = 5;
        kit.mdls.push_back(NdisAllocateMdl(kit.handle, va + 5, 14));
        kit.mdls.push_back(NdisAllocateMdl(kit.handle, va + 19, 41));
        kit.mdls[0]->Next = kit.mdls[1];
        kit.mdls[1]->Next = kit.mdls[2];
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
        ASSERT_EQ(b.receives().at(0).bytes, frame60());
        if (change)
            va[11] ^= 0x01;
    }
    b.returnHeld();
    if (change)
        expectOnly(Rule::ReceiveListChanged);
    expectClean();
    HostCall call(machine);
    for (PMDL m : kit.mdls)
        m->Next = nullptr;
    kit.destroy();
    b.halt();
}

INSTANTIATE_TEST_SUITE_P(Changes, ReceivedSplitFrameTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Changed" : "Unchanged"; });

}  // namespace
}  // namespace emu::test
