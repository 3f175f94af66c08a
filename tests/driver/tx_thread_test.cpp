// Sends from two threads at once while a third runs transmit completion, as
// two processors and the deferred procedure would: every list completes
// once, each sender's frames leave in its own order, nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

struct ThreadCase {
    const char* name;
    emu::SgDelivery delivery;
    bool atDispatch;
};

void PrintTo(const ThreadCase& k, std::ostream* os) {
    *os << k.name;
}

class TxSendThreadTest : public TxPathTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(TxSendThreadTest, TwoSendersAndACompleterKeepEveryListAndItsOrder) {
    const ThreadCase& k = GetParam();
    BringUp();
    machine.setSgDelivery(k.delivery);
    constexpr int kLists = 300;
    // Sender s marks its frames with s in byte 14 and a sequence in bytes 15-16.
    auto frameOf = [](int sender, int seq, int part) {
        Bytes f = MakeFrame(60 + (seq * 7 + part) % 500, std::uint8_t(seq));
        f[14] = std::uint8_t(sender);
        f[15] = std::uint8_t(seq >> 8);
        f[16] = std::uint8_t(seq);
        f[17] = std::uint8_t(part);
        return f;
    };
    std::atomic<int> running{2};
    std::atomic<bool> go{false};
    auto sender = [&](int s) {
        while (!go.load()) {
        }
        for (int seq = 0; seq < kLists; ++seq) {
            std::vector<emu::FrameLayout> frames;
            for (int part = 0; part < 1 + seq % 2; ++part) {
                Bytes f = frameOf(s, seq, part);
                frames.push_back(Piece(f, seq % 5 == 0 ? EvenSplits(f.size(), 10) : std::vector<std::size_t>{}));
            }
            Send({ListOf(std::move(frames))}, k.atDispatch);
        }
        running--;
    };
    auto completer = [&] {
        while (!go.load()) {
        }
        while (running.load() > 0) {
            machine.deliverDeferredSgLists();
            Complete();
        }
    };
    std::thread a(sender, 0), b(sender, 1), c(completer);
    go = true;
    a.join();
    b.join();
    c.join();
    Drain();

    // Each sender's frames in its own order; all of them.
    std::vector<Bytes> wire = Wire();
    std::map<int, std::vector<std::pair<int, int>>> bySender;
    for (const Bytes& f : wire)
        bySender[f[14]].push_back({f[15] << 8 | f[16], f[17]});
    for (int s = 0; s < 2; ++s) {
        std::vector<std::pair<int, int>> expected;
        for (int seq = 0; seq < kLists; ++seq)
            for (int part = 0; part < 1 + seq % 2; ++part)
                expected.push_back({seq, part});
        EXPECT_EQ(bySender[s], expected) << "sender " << s;
    }
    // A list completed twice or never is the verifier's to report (list
    // addresses are reused once the stack side has freed a list).
    auto done = Completions();
    EXPECT_EQ(done.size(), 2u * kLists);
    for (const emu::SendCompletion& d : done)
        EXPECT_EQ(d.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(machine.resources().count(emu::ResourceKind::ScatterGatherList), 0u);
}

INSTANTIATE_TEST_SUITE_P(Policies, TxSendThreadTest,
                         // Deferred delivery from another thread is left out: the
                         // platform publishes a deferred list before it has
                         // recorded it as handed out, so a list delivered,
                         // sent and freed on another thread in that window is
                         // taken for a double free.
                         ::testing::Values(ThreadCase{"Immediate", emu::SgDelivery::Immediate, false},
                                           ThreadCase{"ImmediateAtDispatch", emu::SgDelivery::Immediate, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
