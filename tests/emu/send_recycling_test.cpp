// Sent lists come back out of quarantine to serve later sends: a recycled
// list must reach the miniport exactly as a new one would, whatever the
// shape of the send before it, with the new frame's bytes, lengths and MDLs
// and nothing left of what the miniport wrote into it last time.
#include <functional>

#include "rule_case.h"

namespace emu::test {
namespace {

// Enough sends that the quarantine is full and lists are recycled for
// hundreds of them.
constexpr int kSends = 1400;

struct Recycling {
    const char* name;
    std::function<NblLayout(int send)> layout;  // the list of each send
};
void PrintTo(const Recycling& r, std::ostream* os) {
    *os << r.name;
}

FrameLayout plain(int send) {
    return {bytesOf(60, std::uint8_t(send)), {}, 0, true};
}
FrameLayout cut(int send) {
    return {bytesOf(100, std::uint8_t(send * 3)), {14, 50}, 2, true, 3};
}

const Recycling kRecyclings[] = {
    {"SameShapeEverySend", [](int send) { return NblLayout{{plain(send)}, nullptr}; }},
    {"ShapeChangesEverySend",
     [](int send) {
         switch (send % 3) {
         case 0:
             return NblLayout{{plain(send)}, nullptr};
         case 1:
             return NblLayout{{cut(send)}, nullptr};
         default:
             return NblLayout{{cut(send), plain(send)}, nullptr};
         }
     }},
};

// A NET_BUFFER as the miniport finds it: its frame, and the bytes of its
// MDLs around it.
struct Seen {
    std::vector<std::uint8_t> frame;
    std::size_t leading = 0;   // DataOffset
    std::size_t mdls = 0;
    std::vector<std::uint8_t> whole;  // every MDL's bytes, one after another
};

std::vector<Seen> look(PNET_BUFFER_LIST l) {
    std::vector<Seen> out;
    for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next) {
        Seen s;
        s.leading = nb->DataOffset;
        for (PMDL m = nb->MdlChain; m; m = m->Next, ++s.mdls) {
            const auto* va = static_cast<const std::uint8_t*>(m->MappedSystemVa);
            s.whole.insert(s.whole.end(), va, va + m->ByteCount);
        }
        const auto from = s.whole.begin() + std::ptrdiff_t(nb->DataOffset);
        s.frame.assign(from, from + std::ptrdiff_t(nb->DataLength));
        out.push_back(std::move(s));
    }
    return out;
}

class SendRecyclingTest : public PlatformTest, public ::testing::WithParamInterface<Recycling> {};

TEST_P(SendRecyclingTest, ARecycledListCarriesTheNewFrameAndNothingOfItsLastSend) {
    const Recycling& r = GetParam();
    std::vector<std::vector<Seen>> seen;
    std::vector<bool> reservedClean;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        seen.push_back(look(l));
        reservedClean.push_back(l->MiniportReserved[0] == nullptr &&
                                l->FirstNetBuffer->MiniportReserved[0] == nullptr);
        // The miniport's own fields are its to write while it owns the list.
        l->MiniportReserved[0] = l;
        l->FirstNetBuffer->MiniportReserved[0] = l;
        FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
    };
    Binding& b = running();
    for (int i = 0; i < kSends; ++i)
        b.send({r.layout(i)});
    ASSERT_EQ(seen.size(), std::size_t(kSends));
    for (int i = 0; i < kSends; ++i) {
        const NblLayout want = r.layout(i);
        ASSERT_EQ(seen[i].size(), want.frames.size()) << "send " << i;
        EXPECT_TRUE(reservedClean[i]) << "send " << i;
        for (std::size_t f = 0; f < want.frames.size(); ++f) {
            const FrameLayout& w = want.frames[f];
            const Seen& s = seen[i][f];
            EXPECT_EQ(s.frame, w.bytes) << "send " << i << " frame " << f;
            EXPECT_EQ(s.leading, w.leadingBytes) << "send " << i << " frame " << f;
            EXPECT_EQ(s.mdls, w.mdlSplits.size() + 1) << "send " << i << " frame " << f;
            EXPECT_EQ(s.whole.size(), w.leadingBytes + w.bytes.size() + w.trailingBytes)
                << "send " << i << " frame " << f;
        }
    }
    b.halt();
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Shapes, SendRecyclingTest, ::testing::ValuesIn(kRecyclings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
