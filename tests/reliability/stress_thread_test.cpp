// Stress on a cabled pair on the threaded machine, in real time: both
// adapters send at once from threads pinned to processors of their own while
// a third asks for statistics, the interrupts and DPCs of each adapter run
// on the processor its line is routed to, round after round, and
// between rounds the adapters are paused and restarted, have their receives
// held until the pool runs low or returned late, lose the link, and are
// reset by the hang check after a transmitter hang. At the end every list
// sent was completed exactly once, every frame that arrived is one that was
// sent and arrived once, every frame that did not is counted by the reason
// it was dropped, and the verifier (and the sanitizer) found nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "tests/reliability/figures.h"
#include "tests/support/adapter_pair.h"

namespace {

using gbe8::test::AdapterPairTest;
using gbe8::test::Figures;
using Bytes = std::vector<std::uint8_t>;

Figures figures("stress");

struct Load {
    const char* name;
    std::uint64_t frames;  // lists of one frame each way, at least
    unsigned processors;
    std::uint64_t disturbEvery;  // rounds between two disturbances
};

void PrintTo(const Load& c, std::ostream* os) {
    *os << c.name;
}

// NDIS's check-for-hang period here: short, so that a hung transmitter is
// found in a fraction of a second of real time.
constexpr std::uint64_t kHangCheckNs = 100'000'000;

constexpr std::size_t kListsPerCall = 8;
constexpr std::size_t kCallsPerRound = 6;

class StressThreadTest : public AdapterPairTest, public ::testing::WithParamInterface<Load> {
protected:
    static void TearDownTestSuite() { figures.print(); }

    static constexpr std::uint32_t kFirstTag[2] = {1, 1u << 28};
    Bytes FrameOf(int from, std::uint32_t tag) const { return FrameFrom(from, tag, 60 + (tag * 37) % 1455); }
    std::uint64_t Sent(int from) const { return next_[from] - kFirstTag[from]; }

    // One call of kListsPerCall one-frame lists from end `from`.
    void SendBatch(int from) {
        std::vector<emu::NblLayout> lists;
        for (std::size_t i = 0; i < kListsPerCall; i++) {
            std::uint32_t tag = next_[from]++;
            Bytes frame = FrameOf(from, tag);
            // A few shapes, so the staging and the mapped paths both run.
            std::vector<std::size_t> splits;
            if (tag % 3 == 1) splits = {14, frame.size() / 2};
            if (tag % 3 == 2) splits = {1, 1, 7};
            lists.push_back(emu::NblLayout{{emu::FrameLayout{std::move(frame), splits, tag % 5, tag % 4 != 0}}});
        }
        binding(from).send(std::move(lists));
    }

    void GoThreaded() {
        AdapterPairTest::GoThreaded(GetParam().processors);
        for (int end = 0; end < 2; end++) binding(end).setHangCheckInterval(kHangCheckNs);
    }

    // Both ends send at once, each from its own thread on a processor of its
    // own (as far as there are processors); a third thread asks for
    // statistics meanwhile.
    void ThreadedRound() {
        const unsigned n = GetParam().processors;
        auto sender = [this](int from) {
            machine.pinToProcessor(unsigned(from) % GetParam().processors);
            for (std::size_t c = 0; c < kCallsPerRound; c++) SendBatch(from);
        };
        std::thread first(sender, 0);
        std::thread second(sender, 1);
        std::thread asker([this, n] {
            machine.pinToProcessor(2 % n);
            for (int i = 0; i < 2; i++) binding(0).query(OID_GEN_XMIT_OK, 8);
        });
        first.join();
        second.join();
        asker.join();
        Run(2);
    }

    // What happens between rounds, in turn.
    void Disturb(std::uint64_t round) {
        int end = int(round / 6 % 2);
        switch (round % 6) {
        case 1: {
            // Pending while frames of the last round are still on the ring.
            NDIS_STATUS paused = binding(end).pause();
            ASSERT_TRUE(paused == NDIS_STATUS_SUCCESS || paused == NDIS_STATUS_PENDING) << paused;
            ASSERT_TRUE(machine.waitFor([&] { return binding(end).phase() == emu::AdapterPhase::Paused; }));
            SendBatch(end);  // refused while paused: completed with a failure
            ASSERT_EQ(binding(end).restart(), NDIS_STATUS_SUCCESS);
            figures.add("pauses");
            break;
        }
        case 2:  // held until the pool runs low, then all given back
            binding(end).setReceivePolicy(emu::ReceivePolicy::hold());
            ThreadedRound();
            // Frames of the round are still arriving on the other processor:
            // returns at once from now on, and whatever an indication that
            // began before the switch still holds goes back too. A list left
            // held would keep the next pause from ever completing.
            binding(end).setReceivePolicy(emu::ReceivePolicy::returnAtOnce());
            ASSERT_TRUE(machine.waitFor([&] {
                binding(end).returnHeld();
                return binding(end).heldReceives().empty();
            }));
            figures.add("rounds with receives held");
            break;
        case 3:
            binding(end).setReceivePolicy(emu::ReceivePolicy::returnLater(300'000, round % 12 == 3));
            ThreadedRound();
            Run(1);
            binding(end).setReceivePolicy(emu::ReceivePolicy::returnAtOnce());
            break;
        case 4:
            cable->unplug();
            SendBatch(end);
            Run(20);
            cable->plug();
            WaitForLink();
            figures.add("link flaps");
            break;
        case 5: {
            ends[end].controller->controls().holdTransmitsUntilChipReset();
            SendBatch(end);
            std::size_t resets = binding(end).resets().size();
            std::size_t checks = binding(end).hangChecks();
            while (binding(end).resets().size() == resets && binding(end).hangChecks() - checks < 10) Run(100);
            EXPECT_GT(binding(end).resets().size(), resets) << "the hang check never reset the adapter";
            WaitForLink();
            figures.add("resets by the hang check");
            break;
        }
        default:
            break;
        }
    }

    void WaitForLink() {
        for (int i = 0; i < 300 && !(ends[0].controller->link() && ends[1].controller->link()); i++) Run(10);
        ASSERT_TRUE(ends[0].controller->link() && ends[1].controller->link());
        Run(10);
    }

    // Takes what the stack side recorded so far, so a long run keeps no
    // more than a few rounds of frames: every completion once, every arrival
    // one of the frames sent, once, byte for byte.
    void Harvest() {
        emu::Binding::DataRecords records[2] = {binding(0).takeDataRecords(), binding(1).takeDataRecords()};
        for (int from = 0; from < 2; from++) {
            int to = 1 - from;
            std::set<PNET_BUFFER_LIST> completed;
            for (const auto& c : records[from].completions) {
                EXPECT_TRUE(completed.insert(c.list).second) << "a list completed twice";
                completedOk_[from] += c.status == NDIS_STATUS_SUCCESS ? 1 : 0;
            }
            completed_[from] += completed.size();
            std::vector<Bytes> arrivals;
            for (const auto& r : records[to].receives) arrivals.insert(arrivals.end(), r.frames.begin(), r.frames.end());
            for (const Bytes& frame : arrivals) {
                std::uint32_t tag = TagOf(frame);
                ASSERT_TRUE(tag >= kFirstTag[from] && tag < next_[from]) << "a frame nobody sent: " << tag;
                std::size_t index = tag - kFirstTag[from];
                if (arrived_[from].size() <= index) arrived_[from].resize(index + 1024);
                EXPECT_FALSE(arrived_[from][index]) << "frame " << tag << " arrived twice";
                arrived_[from][index] = true;
                arrivedCount_[from]++;
                EXPECT_EQ(frame, FrameOf(from, tag)) << "frame " << tag;
            }
        }
    }

    // A line per tenth of a long run, so that `make stress` shows it moving.
    void ShowProgress() {
        const std::uint64_t target = GetParam().frames;
        if (target < 100'000) return;
        std::uint64_t tenth = std::min(Sent(0), Sent(1)) * 10 / target;
        if (tenth <= shownTenth_) return;
        shownTenth_ = tenth;
        std::printf("[ progress ] stress: %llu of %llu frames each way\n", (unsigned long long)std::min(Sent(0), Sent(1)),
                    (unsigned long long)target);
        std::fflush(stdout);
    }

    // Every list sent is back and what was on the wire has been taken in.
    void Settle() {
        EXPECT_TRUE(machine.waitFor([this] {
            return binding(0).sendsOutstanding() == 0 && binding(1).sendsOutstanding() == 0;
        }));
        Run(100);
    }

    // At the end: everything sent is accounted for.
    void Account(int from) {
        int to = 1 - from;
        SCOPED_TRACE(::testing::Message() << "from end " << from);
        EXPECT_EQ(completed_[from], Sent(from));
        EXPECT_EQ(binding(from).sendsOutstanding(), 0u);
        std::uint64_t ok = completedOk_[from];
        std::uint64_t arrived = arrivedCount_[from];
        const sim::ControllerStats& tx = ends[from].controller->stats();
        const sim::ControllerStats& rx = ends[to].controller->stats();
        // What the sender completed with success went on the wire or found
        // the link down.
        EXPECT_EQ(ok, tx.framesSent + tx.txNoLink);
        ASSERT_GE(tx.framesSent, rx.rxFramesSeen);
        ASSERT_GE(rx.rxFramesSeen, rx.framesReceived);
        ASSERT_GE(rx.framesReceived, arrived);
        EXPECT_EQ(rx.rxFramesSeen - rx.framesReceived,
                  rx.rxMissed + rx.rxFifoOverflows + rx.rxDroppedDisabled + rx.rxFiltered + rx.rxOversize +
                      rx.rxRunts + rx.rxErrorFrames)
            << "frames the receiver saw and dropped for no stated reason";
        figures.add("lists sent", Sent(from));
        figures.add("frames arrived exactly once", arrived);
        figures.add("dropped: refused by the sender (paused, reset, halted)", Sent(from) - ok);
        figures.add("dropped: link down at the sender", tx.txNoLink);
        figures.add("dropped: lost on the unplugged cable", tx.framesSent - rx.rxFramesSeen);
        figures.add("dropped: no receive descriptor", rx.rxMissed);
        figures.add("dropped: receive FIFO overflow", rx.rxFifoOverflows);
        figures.add("dropped: receiver disabled", rx.rxDroppedDisabled);
        figures.add("dropped: discarded from the ring (pause, reset)", rx.framesReceived - arrived);
    }

    std::uint32_t next_[2] = {kFirstTag[0], kFirstTag[1]};
    std::uint64_t completed_[2] = {};
    std::uint64_t completedOk_[2] = {};
    std::uint64_t arrivedCount_[2] = {};
    std::vector<bool> arrived_[2];
    std::uint64_t shownTenth_ = 0;
};
TEST_P(StressThreadTest, EveryListCompletesOnceAndEveryFrameArrivesOnceOrIsCounted) {
    BringUp();
    GoThreaded();
    for (std::uint64_t round = 0; Sent(0) < GetParam().frames || Sent(1) < GetParam().frames; round++) {
        ThreadedRound();
        if (round % GetParam().disturbEvery == 0) Disturb(round / GetParam().disturbEvery);
        ASSERT_FALSE(HasFatalFailure());
        if (round % 6 == 0) Harvest();
        figures.add("rounds");
        ShowProgress();
    }
    Settle();
    Harvest();
    for (int from = 0; from < 2; from++) Account(from);
}

INSTANTIATE_TEST_SUITE_P(Loads, StressThreadTest,
                         ::testing::Values(Load{"Short", 3000, 2, 1}, Load{"ShortOnFourProcessors", 1500, 4, 1},
                                           Load{"LongTenMillionFrames", 5'000'000, 2, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
