// Which lists the stack side holds, among many: a list indicated again
// while held is reported however many others are held beside it and
// whichever were given back meanwhile; one given back is the miniport's
// again and may be indicated at once.
#include "emu/platform.h"
#include "rule_case.h"

namespace emu::test {
namespace {

// Enough lists that every few share what the stack side knows of them at a
// glance.
constexpr int kLists = 600;

struct HeldCase {
    const char* name;
    // Of the held lists, those given back: [0, returnFront) in order, then
    // every returnEvery-th of the rest (0: none of them).
    int returnFront;
    int returnEvery;
    int indicateAgain;  // the list then indicated again
    bool stillHeld;     // whether it is held at that moment
};
void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldListsTest : public PlatformTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldListsTest, AListIndicatedAgainIsReportedOnlyWhileHeld) {
    const HeldCase& hc = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60(), kLists);
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, kLists, 0);
    }
    std::vector<PNET_BUFFER_LIST> back;
    for (int i = 0; i < hc.returnFront; ++i)
        back.push_back(kit.lists[i]);
    for (int i = hc.returnFront; hc.returnEvery > 0 && i < kLists; i += hc.returnEvery)
        back.push_back(kit.lists[i]);
    if (!back.empty())
        b.returnNetBufferLists(back);
    ASSERT_TRUE(takeViolations().empty());
    {
        HostCall call(machine);
        PNET_BUFFER_LIST again = kit.lists[hc.indicateAgain];
        again->Next = nullptr;
        NdisMIndicateReceiveNetBufferLists(b.handle(), again, 0, 1, 0);
    }
    auto v = takeViolations();
    if (hc.stillHeld) {
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].rule, Rule::ReceiveListStillHeld);
        EXPECT_NE(v[0].message.find(hex(reinterpret_cast<std::uintptr_t>(kit.lists[hc.indicateAgain]))),
                  std::string::npos)
            << v[0].message;
    } else {
        EXPECT_TRUE(v.empty()) << formatViolation(v.front());
    }
    b.returnHeld();
    HostCall call(machine);
    kit.destroy();
    b.halt();
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldListsTest,
                         ::testing::Values(HeldCase{"NoneReturnedFirst", 0, 0, 0, true},
                                           HeldCase{"NoneReturnedLast", 0, 0, kLists - 1, true},
                                           HeldCase{"EveryOtherReturnedOneOfThem", 0, 2, 100, false},
                                           HeldCase{"EveryOtherReturnedOneStillHeld", 0, 2, 101, true},
                                           HeldCase{"FrontReturnedOneOfThem", kLists / 2, 0, 1, false},
                                           HeldCase{"FrontReturnedOneStillHeld", kLists / 2, 0, kLists / 2, true},
                                           HeldCase{"AllReturned", kLists, 0, 7, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
