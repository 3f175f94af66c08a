// A sent list given back is the stack's: a write by the miniport to any of
// its parts afterwards shows, whichever NET_BUFFER or MDL of a list of
// several frames, each in several MDLs, it lands in.
#include "rule_case.h"

namespace emu::test {
namespace {

struct Touch {
    const char* name;
    // The part written, found while the list is still the miniport's (after
    // the completion its fields are poison).
    void* (*part)(PNET_BUFFER_LIST l);
};
void PrintTo(const Touch& t, std::ostream* os) {
    *os << t.name;
}

PNET_BUFFER secondBuffer(PNET_BUFFER_LIST l) {
    return l->FirstNetBuffer->Next;
}

const Touch kTouches[] = {
    {"List", [](PNET_BUFFER_LIST l) -> void* { return &l->MiniportReserved[1]; }},
    {"FirstBuffer", [](PNET_BUFFER_LIST l) -> void* { return &l->FirstNetBuffer->MiniportReserved[0]; }},
    {"SecondBuffer", [](PNET_BUFFER_LIST l) -> void* { return &secondBuffer(l)->MiniportReserved[0]; }},
    {"FirstMdl", [](PNET_BUFFER_LIST l) -> void* { return &l->FirstNetBuffer->MdlChain->MdlFlags; }},
    {"LastMdl", [](PNET_BUFFER_LIST l) -> void* { return &secondBuffer(l)->MdlChain->Next->MdlFlags; }},
};

class SendQuarantineTest : public PlatformTest, public ::testing::WithParamInterface<Touch> {};

TEST_P(SendQuarantineTest, AWriteAfterCompletionShowsWhereverItLands) {
    const Touch& touch = GetParam();
    fake.send = [&touch](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        auto* p = static_cast<std::uint8_t*>(touch.part(l));
        FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
        *p ^= 0xFF;
    };
    Binding& b = running();
    const FrameLayout frame{frame60(), {20}, 0, true};
    b.send({NblLayout{{frame, frame}, nullptr}});
    expectOnly(Rule::TouchedAfterCompletion);
    b.halt();
}

INSTANTIATE_TEST_SUITE_P(Parts, SendQuarantineTest, ::testing::ValuesIn(kTouches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
