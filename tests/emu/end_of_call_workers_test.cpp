// The end-of-call workers: who runs while workers come and go around and
// inside the end of a host call, and when what a removed worker holds goes.
#include <memory>

#include "platform_fixture.h"

namespace emu::test {
namespace {

class EndOfCallWorkersTest : public PlatformTest {};

// What a worker holds, telling the test when it is destroyed. The flag is
// shared: a worker that removed itself keeps what it holds until the machine
// goes, after the test's body.
struct Held {
    explicit Held(std::shared_ptr<bool> g) : gone(std::move(g)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { *gone = true; }
    std::shared_ptr<bool> gone;
};

TEST_F(EndOfCallWorkersTest, ARemovedWorkerNeverRunsAgainAndWhatItHeldGoesAtOnce) {
    auto gone = std::make_shared<bool>(false);
    int runs = 0;
    auto held = std::make_shared<Held>(gone);
    Machine::WorkerId id = machine.addWorker([&runs, held] {
        ++runs;
        return false;
    });
    held.reset();
    machine.runPending();
    EXPECT_EQ(runs, 1);
    machine.removeWorker(id);
    EXPECT_TRUE(*gone) << "the worker's captures outlived its removal";
    machine.runPending();
    EXPECT_EQ(runs, 1) << "a removed worker ran";
    expectClean();
}

TEST_F(EndOfCallWorkersTest, WorkersAddedAndRemovedInsideTheWorkRunOnlyWhileTheyAreThere) {
    // One worker removes itself in its run, one removes another, one adds a
    // third: each change holds from the next round of the same call on.
    int selfRuns = 0, victimRuns = 0, addedRuns = 0, rounds = 0;
    auto selfGone = std::make_shared<bool>(false);
    auto held = std::make_shared<Held>(selfGone);
    Machine::WorkerId self = 0, victim = 0;
    bool added = false;
    self = machine.addWorker([&, held] {
        ++selfRuns;
        machine.removeWorker(self);
        // Still running: what it holds must not have gone yet.
        EXPECT_FALSE(*selfGone);
        return true;
    });
    held.reset();
    victim = machine.addWorker([&] {
        ++victimRuns;
        return false;
    });
    machine.addWorker([&] {
        ++rounds;
        if (rounds == 1) {
            machine.removeWorker(victim);
            if (!added) {
                added = true;
                machine.addWorker([&] {
                    ++addedRuns;
                    return false;
                });
            }
        }
        return rounds < 3;
    });
    machine.runPending();
    EXPECT_EQ(selfRuns, 1);
    EXPECT_EQ(victimRuns, 1) << "it ran in the first round, before its removal";
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(addedRuns, 2) << "added in round 1, it runs in rounds 2 and 3";
    machine.runPending();
    EXPECT_EQ(selfRuns, 1);
    EXPECT_EQ(victimRuns, 1);
    EXPECT_EQ(addedRuns, 3);
    expectClean();
}

}  // namespace
}  // namespace emu::test
