// The two tests every rule case runs; each table instantiates them.
#include "rule_case.h"

namespace emu::test {

TEST_P(RuleTest, WrongSequenceRecordsExactlyThisRule) {
    GetParam().wrong(*this);
    expectOnly(GetParam().rule);
}

TEST_P(RuleTest, CorrectSequenceRecordsNothing) {
    GetParam().right(*this);
    expectClean();
}

}  // namespace emu::test
