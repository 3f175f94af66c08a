// The stack side gives held lists back in whatever order it likes: a list
// the miniport changed is seen whichever place it has in the return, and
// only that list is reported.
#include "emu/platform.h"
#include "rule_case.h"

namespace emu::test {
namespace {

struct ReturnCase {
    const char* name;
    std::vector<std::size_t> order;  // indexes of the three indicated lists, as given back
    bool change;                     // list 1's data changed while held
};

class ReceivedListReturnTest : public PlatformTest, public ::testing::WithParamInterface<ReturnCase> {};

TEST_P(ReceivedListReturnTest, AChangedListIsSeenWhateverTheOrderOfTheReturn) {
    const ReturnCase& rc = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60(), 3);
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
                                           ReturnCase{"ReversedUnchanged", {2, 1, 0}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
