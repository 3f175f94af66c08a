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

// The quarantine keeps at least the last 1,024 lists given back: a write
// that comes a thousand sends late still lands on poison, not on a list
// recycled for a later send.
class SendQuarantineDepthTest : public PlatformTest {};

TEST_F(SendQuarantineDepthTest, AWriteAThousandSendsAfterCompletionStillShows) {
    constexpr int kSends = 1100;
    constexpr int kLate = 1000;  // sends after the written one
    int sent = 0;
    std::uint8_t* written = nullptr;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        if (++sent == kSends - kLate)
            written = reinterpret_cast<std::uint8_t*>(&l->MiniportReserved[1]);
        FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
    };
    Binding& b = running();
    const FrameLayout frame{frame60(), {}, 0, true};
    for (int i = 0; i < kSends; ++i)
        b.send({NblLayout{{frame}, nullptr}});
    ASSERT_NE(written, nullptr);
    *written ^= 0xFF;
    b.halt();
    expectOnly(Rule::TouchedAfterCompletion);
}

}  // namespace
}  // namespace emu::test
