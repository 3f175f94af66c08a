// The rules that hold a miniport to NDIS's contracts: what must be true when
// a pause completes, how requests and their buffers are handled, what a send
// completion and an indication must look like, what a crash shutdown may do
// and what follows a removal request. Each case provokes exactly its rule;
// its correct sequence records nothing.
#include "rule_case.h"
#include "rx_kit.h"

namespace emu::test {
namespace {

PNET_BUFFER_LIST g_kept = nullptr;  // a list a case's miniport keeps for later

// Indicates one list of the kit (made for the binding) and leaves it held.
void indicateHeld(RuleTest& t, Binding& b, RxKit& kit) {
    b.setReceivePolicy(ReceivePolicy::hold());
    HostCall call(t.m());
    kit.make(b.handle(), frame60());
    NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
}

void destroyKit(RuleTest& t, RxKit& kit) {
    HostCall call(t.m());
    kit.destroy();
}

const std::vector<RuleCase> kContractCases = {
    {"PauseWithSendsOwned", Rule::PauseWithSendsOwned,
     [](RuleTest& t) {
         g_kept = nullptr;
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
         Binding& b = t.up();
         b.send({oneFrame()});
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         {
             HostCall call(t.m());
             FakeMiniport::completeAll(*t.drv().adapter, g_kept, false, NDIS_STATUS_SUCCESS);
         }
         b.halt();
     },
     [](RuleTest& t) {
         g_kept = nullptr;
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
         t.drv().pause = [](FakeAdapter& a) {
             FakeMiniport::completeAll(a, g_kept, false, NDIS_STATUS_PAUSED);
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.send({oneFrame()});
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         b.halt();
     }},
    {"PauseWithReceivesHeld", Rule::PauseWithReceivesHeld,
     [](RuleTest& t) {
         Binding& b = t.up();
         RxKit kit;
         indicateHeld(t, b, kit);
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         b.returnHeld();
         destroyKit(t, kit);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         t.drv().pause = [](FakeAdapter&) { return NDIS_STATUS_PENDING; };
         t.drv().returnLists = [&b](FakeAdapter& a, PNET_BUFFER_LIST, ULONG) {
             if (b.pausePending())
                 NdisMPauseComplete(a.handle);
         };
         RxKit kit;
         indicateHeld(t, b, kit);
         EXPECT_EQ(b.pause(), NDIS_STATUS_PENDING);
         b.returnHeld();
         EXPECT_EQ(b.phase(), AdapterPhase::Paused);
         destroyKit(t, kit);
         b.halt();
     }},
};

}  // namespace

const std::vector<RuleCase>& contractCases() {
    return kContractCases;
}

INSTANTIATE_TEST_SUITE_P(Contracts, RuleTest, ::testing::ValuesIn(contractCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace emu::test
