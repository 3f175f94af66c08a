// Against a transmit engine that runs on the clock: a walk under way reaches
// a frame while its descriptors are being handed over, and a frame counts as
// done only when its last descriptor is given back.
#include <gtest/gtest.h>

#include "tests/support/tx_fixture.h"

namespace {

using namespace gbe8::test;

class TxEngineTest : public TxPathTest {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        sim::ControllerConfig config = DefaultController();
        config.timings = sim::Timings::realistic();
        BringUp(config);
    }
};

TEST_F(TxEngineTest, AWalkUnderWayNeverStartsAFrameWhoseRestItDoesNotOwn) {
    Bytes first = MakeFrame(1514, 1);
    SendFrame(first);  // the engine is still fetching it when the next one comes
    // At the barrier before the frame's first descriptor is handed over, the
    // engine runs on: it finishes the first frame and looks at the second.
    int barrier = 0;
    machine.setBarrierHook([&] {
        if (++barrier == 2)
            machine.advance(100'000);
    });
    Bytes second = MakeFrame(400, 2);
    SendFrame(second, {100, 200, 300});
    machine.setBarrierHook(nullptr);
    machine.advance(100'000);
    EXPECT_EQ(Wire(), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(controller->stats().txMalformed, 0u);
    Complete();
    EXPECT_EQ(Completions().size(), 2u);
}

TEST_F(TxEngineTest, AFrameIsDoneOnlyWhenItsLastDescriptorIsBack) {
    controller->controls().limitTxGiveBack(2);
    PNET_BUFFER_LIST list = SendFrame(MakeFrame(300, 1), {100, 200});
    machine.advance(100'000);
    EXPECT_EQ(Wire().size(), 1u);  // on the wire, but not all given back
    EXPECT_FALSE(adapter->TxRingBase[0].Opts1 & kDescOwn);
    EXPECT_TRUE(adapter->TxRingBase[2].Opts1 & kDescOwn);
    Complete();
    EXPECT_TRUE(Completions().empty());
    EXPECT_EQ(adapter->TxBusyCount, 1);
    controller->controls().limitTxGiveBack(std::nullopt);
    machine.advance(100'000);
    Complete();
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].list, list);
}

}  // namespace
