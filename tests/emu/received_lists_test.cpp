// A list indicated without NDIS_RECEIVE_FLAGS_RESOURCES is NDIS's until it is
// given back: the miniport may not change its data, its NET_BUFFER or its
// MDLs, nor free an MDL, meanwhile. Each case makes one such change while the
// stack holds the list; its correct sequence makes it after the return.
#include "rule_case.h"

namespace emu::test {
namespace {

struct Change {
    const char* name;
    void (*apply)(RxKit& kit);
};

const Change kChanges[] = {
    {"Data", [](RxKit& kit) { static_cast<std::uint8_t*>(kit.va)[20] ^= 0xFF; }},
    {"DataHighBitsOfTwoWords",
     [](RxKit& kit) {
         // Two changes a multiply-only hash would let cancel.
         static_cast<std::uint8_t*>(kit.va)[7] ^= 0x80;
         static_cast<std::uint8_t*>(kit.va)[15] ^= 0x80;
     }},
    {"DataLength", [](RxKit& kit) { kit.lists[0]->FirstNetBuffer->DataLength -= 4; }},
    {"MdlByteCount", [](RxKit& kit) { kit.mdls[0]->ByteCount += 4; }},
    {"MdlChain",
     [](RxKit& kit) {
         PMDL spare = NdisAllocateMdl(kit.handle, static_cast<std::uint8_t*>(kit.va) + 1024, 64);
         kit.mdls.push_back(spare);
         kit.mdls[0]->Next = spare;
     }},
    {"MdlReplaced",
     [](RxKit& kit) {
         // Another MDL over the same bytes: every field alike, the object not.
         PMDL same = NdisAllocateMdl(kit.handle, kit.va, kit.mdls[0]->ByteCount);
         kit.mdls.push_back(same);
         kit.lists[0]->FirstNetBuffer->MdlChain = same;
         kit.lists[0]->FirstNetBuffer->CurrentMdl = same;
     }},
    {"MdlFreed",
     [](RxKit& kit) {
         NdisFreeMdl(kit.mdls[0]);
         kit.mdls.clear();
     }},
};

// Indicates one list, changes it while held (or after the stack gave it
// back) and lets the stack give it back.
void changeHeld(RuleTest& t, const Change& change, bool whileHeld) {
    Binding& b = t.up();
    RxKit kit;
    indicateHeld(t, b, kit);
    if (whileHeld) {
        HostCall call(t.m());
        change.apply(kit);
    }
    b.returnHeld();
    HostCall call(t.m());
    if (!whileHeld)
        change.apply(kit);
    kit.destroy();
    b.halt();
}

std::vector<RuleCase> changeCases() {
    std::vector<RuleCase> cases;
    for (const Change& c : kChanges)
        cases.push_back(namedCase(std::string(c.name) + "ChangedWhileHeld", Rule::ReceiveListChanged,
                                  [&c](RuleTest& t) { changeHeld(t, c, true); },
                                  [&c](RuleTest& t) { changeHeld(t, c, false); }));
    return cases;
}

}  // namespace

const std::vector<RuleCase>& receivedListCases() {
    static const std::vector<RuleCase> cases = changeCases();
    return cases;
}

namespace {

INSTANTIATE_TEST_SUITE_P(ReceivedLists, RuleTest, ::testing::ValuesIn(receivedListCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class ReceivedListTest : public PlatformTest {};

// The stack side may read a list whenever it holds it; the return is where it
// looks, and a list returned inside the indication is looked at too.
TEST_F(ReceivedListTest, AChangeMadeBeforeAReturnInsideTheIndicationIsSeen) {
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::returnInside());
    RxKit kit;
    b.setIndicationHook([&kit](ULONG) { kit.lists[0]->FirstNetBuffer->DataOffset = 0; });
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60());
        kit.lists[0]->FirstNetBuffer->DataOffset = 2;  // the frame starts 2 bytes in
        kit.lists[0]->FirstNetBuffer->CurrentMdlOffset = 2;
        kit.lists[0]->FirstNetBuffer->DataLength -= 2;
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
        expectOnly(Rule::ReceiveListChanged);
        kit.destroy();
    }
    b.halt();
}

// An MDL freed while the indication is still inside the stack (as another
// processor may) is seen too, and the list is not read through it later.
TEST_F(ReceivedListTest, AnMdlFreedDuringTheIndicationIsSeen) {
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    RxKit kit;
    b.setIndicationHook([&kit](ULONG) {
        NdisFreeMdl(kit.mdls[0]);
        kit.mdls.clear();
    });
    {
        HostCall call(machine);
        kit.make(b.handle(), frame60());
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
    }
    b.setIndicationHook(nullptr);
    b.returnHeld();
    expectOnly(Rule::ReceiveListChanged);
    HostCall call(machine);
    kit.destroy();
    b.halt();
}

}  // namespace
}  // namespace emu::test
