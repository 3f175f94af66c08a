// The table form of the verifier's rule tests: each case is a wrong call
// sequence that must record exactly its rule and the corresponding correct
// sequence that must record nothing. rule_case.cpp holds the two tests every
// case runs; each table lives with the rules it covers and instantiates them.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "rx_kit.h"

namespace emu::test {

class RuleTest;
using Scenario = std::function<void(RuleTest&)>;

struct RuleCase {
    const char* name;
    Rule rule;
    Scenario wrong;
    Scenario right;
};

inline void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleTest : public PlatformTest, public ::testing::WithParamInterface<RuleCase> {
public:
    Binding& up(FakeMiniport::Options o = {}) { return running(o); }
    Binding& init(FakeMiniport::Options o = {}) { return initialized(o); }
    Binding& justBound() { return bound(); }
    Machine& m() { return machine; }
    FakeDevice& dev() { return device; }
    FakeMiniport& drv() { return fake; }
    Ndis& stack() { return ndis; }
};

// A case whose name is made at run time, for tables built from a list of
// variants; the name lives as long as the program.
inline RuleCase namedCase(std::string name, Rule rule, Scenario wrong, Scenario right) {
    static std::deque<std::string> names;
    names.push_back(std::move(name));
    return {names.back().c_str(), rule, std::move(wrong), std::move(right)};
}

inline std::vector<std::uint8_t> frame60() {
    return bytesOf(60);
}
inline NblLayout oneFrame() {
    return NblLayout{{FrameLayout{frame60(), {}, 0, true}}, nullptr};
}

// Indicates one list of the kit (made for the binding) and leaves it held.
inline void indicateHeld(RuleTest& t, Binding& b, RxKit& kit) {
    b.setReceivePolicy(ReceivePolicy::hold());
    HostCall call(t.m());
    kit.make(b.handle(), frame60());
    NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
}

// Indicates a link-up state, after `spoil` (if any) changed the indication.
inline void statusLink(NDIS_HANDLE h,
                       const std::function<void(NDIS_STATUS_INDICATION&, NDIS_LINK_STATE&)>& spoil = {}) {
    NDIS_LINK_STATE ls{};
    ls.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, sizeof(ls)};
    ls.MediaConnectState = MediaConnectStateConnected;
    NDIS_STATUS_INDICATION ind{};
    ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, sizeof(ind)};
    ind.SourceHandle = h;
    ind.StatusCode = NDIS_STATUS_LINK_STATE;
    ind.StatusBuffer = &ls;
    ind.StatusBufferSize = sizeof(ls);
    if (spoil)
        spoil(ind, ls);
    NdisMIndicateStatusEx(h, &ind);
}

// The cases of the rules that hold the driver to NDIS's pause, request,
// send-completion, indication, shutdown and removal contracts
// (contract_rules_test.cpp).
const std::vector<RuleCase>& contractCases();
// Where hardware resources may be claimed (resource_claims_test.cpp).
const std::vector<RuleCase>& resourceClaimCases();
// What a miniport may not do to a list the stack holds (received_lists_test.cpp).
const std::vector<RuleCase>& receivedListCases();
// Who may write a register the ISR writes (isr_shared_test.cpp).
const std::vector<RuleCase>& isrSharedCases();

}  // namespace emu::test
