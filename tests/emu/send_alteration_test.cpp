// A sent list's NET_BUFFERs, MDLs and SourceHandle are the stack's while the
// miniport owns it: a change to any of them, in any NET_BUFFER or MDL of a
// list of several frames cut into several MDLs, shows at completion with
// the part that changed named.
#include "rule_case.h"

namespace emu::test {
namespace {

struct Alter {
    const char* name;
    void (*apply)(PNET_BUFFER_LIST l);
    const char* named;  // in the violation's text
};
void PrintTo(const Alter& a, std::ostream* os) {
    *os << a.name;
}

PNET_BUFFER second(PNET_BUFFER_LIST l) {
    return l->FirstNetBuffer->Next;
}

const Alter kAlters[] = {
    {"SourceHandle", [](PNET_BUFFER_LIST l) { l->SourceHandle = nullptr; }, "its SourceHandle"},
    {"SecondBufferDataOffset", [](PNET_BUFFER_LIST l) { second(l)->DataOffset += 1; }, "NET_BUFFER 1's DataOffset"},
    {"FirstMdlByteCount", [](PNET_BUFFER_LIST l) { l->FirstNetBuffer->MdlChain->ByteCount -= 1; },
     "NET_BUFFER 0's MDL chain"},
    {"LastMdlByteCount", [](PNET_BUFFER_LIST l) { second(l)->MdlChain->Next->ByteCount -= 1; },
     "NET_BUFFER 1's MDL chain"},
    {"LastMdlCutOff", [](PNET_BUFFER_LIST l) { second(l)->MdlChain->Next = nullptr; }, "NET_BUFFER 1's MDL chain"},
    {"SecondBufferChainHead", [](PNET_BUFFER_LIST l) { second(l)->MdlChain = second(l)->MdlChain->Next; },
     "NET_BUFFER 1's MDL chain"},
    {"SecondBufferDropped", [](PNET_BUFFER_LIST l) { l->FirstNetBuffer->Next = nullptr; }, "its NET_BUFFER chain"},
};

class SendAlterationTest : public PlatformTest, public ::testing::WithParamInterface<Alter> {};

TEST_P(SendAlterationTest, AChangeToAnyPartShowsAtCompletion) {
    const Alter& alter = GetParam();
    fake.send = [&alter](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        alter.apply(l);
        FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
    };
    Binding& b = running();
    const FrameLayout frame{frame60(), {20}, 0, true};
    b.send({NblLayout{{frame, frame}, nullptr}});
    auto v = takeViolations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].rule, Rule::SendListAltered);
    EXPECT_NE(v[0].message.find(alter.named), std::string::npos) << v[0].message;
    b.halt();
}

INSTANTIATE_TEST_SUITE_P(Parts, SendAlterationTest, ::testing::ValuesIn(kAlters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
