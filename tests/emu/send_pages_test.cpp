// The pages of a sent list read as fresh to the miniport: when a list is
// recycled for a shorter frame, or one placed elsewhere in its page, what
// the earlier frame left outside the new one is zero again.
#include "rule_case.h"

namespace emu::test {
namespace {

struct Placement {
    const char* name;
    std::uint32_t firstOffset, laterOffset;  // where the data starts in its page
};
void PrintTo(const Placement& p, std::ostream* os) {
    *os << p.name;
}

class SendPagesTest : public PlatformTest, public ::testing::WithParamInterface<Placement> {};

TEST_P(SendPagesTest, BytesOutsideTheFrameReadZeroAfterRecycling) {
    const Placement& placement = GetParam();
    std::size_t dirty = 0;
    fake.send = [&dirty](FakeAdapter& a, PNET_BUFFER_LIST lists, ULONG) {
        for (PNET_BUFFER_LIST l = lists; l; l = l->Next) {
            const MDL& mdl = *l->FirstNetBuffer->MdlChain;
            const auto* page = static_cast<const std::uint8_t*>(mdl.StartVa);
            for (std::size_t i = 0; i < kPageSize; ++i)
                if ((i < mdl.ByteOffset || i >= mdl.ByteOffset + mdl.ByteCount) && page[i] != 0)
                    ++dirty;
        }
        FakeMiniport::completeAll(a, lists, false, NDIS_STATUS_SUCCESS);
    };
    Binding& b = running();
    // More lists than the stack side keeps in quarantine, so that the later
    // sends reuse the earlier ones.
    constexpr std::size_t kBursts = 20;
    constexpr std::size_t kBurst = 64;
    auto sendAll = [&](std::size_t length, std::uint32_t offset) {
        b.setSendBufferPageOffset(offset);
        const NblLayout list{{FrameLayout{bytesOf(length, 3), {}, 0, true}}, nullptr};
        for (std::size_t i = 0; i < kBursts; ++i)
            b.send(std::vector<NblLayout>(kBurst, list));
    };
    sendAll(1514, placement.firstOffset);
    sendAll(60, placement.laterOffset);
    EXPECT_EQ(dirty, 0u);
    b.halt();
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Placements, SendPagesTest,
                         ::testing::Values(Placement{"SamePlace", 0, 0}, Placement{"FurtherIn", 0, 1000},
                                           Placement{"NearerTheStart", 1000, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::test
