// Windows where another processor's work lands inside a handler: the test
// runs that work from a hook at the platform call the handler is inside
// (on this thread, as the other processor would run it at that instant),
// and asserts on what NDIS and the wire see afterwards.
#include <gtest/gtest.h>

#include <optional>

#include "driver/driver.h"
#include "hw/hw.h"
#include "hw/regs.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;

class WindowTest : public LiveAdapterTest {
protected:
    // One hook, removed when the test's scope for it ends.
    struct Hook {
        emu::Machine& machine;
        const char* call;
        Hook(emu::Machine& m, const char* c, std::function<void()> fn) : machine(m), call(c) {
            machine.setCallHook(call, std::move(fn));
        }
        ~Hook() { machine.setCallHook(call, {}); }
    };
    std::vector<std::uint32_t> Collected() {
        std::vector<std::uint32_t> tags;
        for (const auto& f : partner->takeCollected()) {
            tags.push_back(TagOf(f));
        }
        return tags;
    }
    std::vector<emu::NblLayout> OneFrame(std::uint32_t tag) {
        emu::FrameLayout frame;
        frame.bytes = FrameToPartner(tag);
        emu::NblLayout list;
        list.frames.push_back(std::move(frame));
        return {list};
    }
};

// Every block in flight (the tail block is the head block); completion gives
// the head block's scatter/gather list back with TxLock dropped, and a send
// on another processor arrives right then: the tail block is not free until
// the list is back with NDIS, so the send waits and goes out afterwards.
TEST_F(WindowTest, ASendWhileTheTailBlockGivesItsListBackWaitsForIt) {
    BringUp();
    const std::size_t blocks = (std::size_t)adapter()->TxCount;
    controller->controls().holdTransmits(true);
    SendFrames(1, blocks);
    Run(1);
    ASSERT_EQ(adapter()->TxBusyCount, (LONG)blocks);
    ASSERT_EQ(adapter()->TxTail, adapter()->TxHead);

    bool sent = false;
    {
        Hook hook(machine, "NdisMFreeNetBufferSGList", [&] {
            if (!sent) {
                sent = true;
                binding().send(OneFrame(1000), true);
            }
        });
        controller->controls().holdTransmits(false);
        controller->controls().completeHeldTransmits(blocks);
        Run(10);
    }
    ASSERT_TRUE(sent);
    Run(10);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), blocks + 1);
    std::vector<std::uint32_t> tags = Collected();
    ASSERT_EQ(tags.size(), blocks + 1);
    EXPECT_EQ(tags.back(), 1000u);
}

// A pause that begins while a send call still holds lists it will refuse:
// between the handler's unlocked test of the run state and its taking of
// TxLock, or while it completes a chain it could not start (no cable) with
// TxLock released. The pause waits for the call: it pends, the list is
// refused, and the pause completes once the call has ended, never while the
// adapter still owns the list.
struct SendWindowCase {
    const char* name;
    const char* call;   // the platform call inside the send handler where the pause lands
    bool cableUnplugged;
    NDIS_STATUS refusal;
};
void PrintTo(const SendWindowCase& c, std::ostream* os) {
    *os << c.name;
}

class SendPauseWindowTest : public WindowTest, public ::testing::WithParamInterface<SendWindowCase> {};

TEST_P(SendPauseWindowTest, APauseInsideASendCallWaitsForTheRefusedList) {
    const SendWindowCase& c = GetParam();
    BringUp();
    if (c.cableUnplugged) {
        cable->unplug();
        Run(100);
        ASSERT_TRUE(TestAdapterFlags(adapter(), kMediaDisconnected));
    }
    std::optional<NDIS_STATUS> pause;
    {
        Hook hook(machine, c.call, [&] {
            if (!pause && binding().phase() == emu::AdapterPhase::Running) {
                pause = binding().pause();
            }
        });
        binding().send(OneFrame(7));
    }
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(*pause, NDIS_STATUS_PENDING);
    EXPECT_EQ(binding().phase(), emu::AdapterPhase::Paused) << "completed when the send call ended";
    EXPECT_EQ(CompletionsWith(c.refusal), 1u);
    EXPECT_TRUE(Collected().empty());
    if (c.cableUnplugged) {
        cable->plug();
    }
    ASSERT_EQ(binding().restart(), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Windows, SendPauseWindowTest,
                         ::testing::Values(SendWindowCase{"BeforeTheLock", "KfAcquireSpinLock", false,
                                                          NDIS_STATUS_PAUSED},
                                           SendWindowCase{"WhileFailingWithoutCable", "NdisMSendNetBufferListsComplete",
                                                          true, NDIS_STATUS_NO_CABLE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A send from another processor while a reset has restarted its transmit
// ring but is still in progress is queued; the reset's end must start it, or
// it waits for ever behind a transmitter with nothing in flight (and the
// hang check, which looks at frames in flight, never fires).
TEST_F(WindowTest, ASendQueuedAfterTheResetRestartedItsRingGoesOutWhenTheResetEnds) {
    BringUp();
    controller->controls().holdTransmitsUntilChipReset();
    SendFrames(1, 1);
    Run(1);
    ASSERT_EQ(adapter()->TxBusyCount, 1);
    bool sent = false;
    {
        Hook hook(machine, "KfAcquireSpinLock", [&] {
            Adapter* a = adapter();
            if (!sent && TestAdapterFlags(a, kResetInProgress) && a->TxBusyCount == 0 &&
                KeGetCurrentIrql() == PASSIVE_LEVEL) {
                sent = true;
                binding().send(OneFrame(2));
            }
        });
        EXPECT_EQ(binding().reset(), NDIS_STATUS_SUCCESS);
    }
    ASSERT_TRUE(sent);
    Run(10);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_REQUEST_ABORTED), 1u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 1u);
    EXPECT_EQ(Collected(), std::vector<std::uint32_t>{2});
}

// A deferred pass that tested the halt flags just before the halt set them
// unmasks the controller after the halt masked it; the halt masks again once
// deregistration has waited for that pass, so the device is not left
// interrupting a line with no handler.
TEST_F(WindowTest, ARearmThatOverlapsTheHaltLeavesTheDeviceMasked) {
    BringUp();
    Adapter* a = adapter();
    bool rearmed = false;
    {
        Hook hook(machine, "NdisMDeregisterInterruptEx", [&] {
            if (!rearmed) {
                rearmed = true;
                // The pass's re-arm, under the interrupt's lock as the DPC
                // does it, its test of the flags made before they changed.
                NdisMSynchronizeWithInterruptEx(
                    a->InterruptHandle, 0,
                    [](PVOID context) -> BOOLEAN {
                        EnableInterrupts(&static_cast<Adapter*>(context)->Hw);
                        return TRUE;
                    },
                    a);
            }
        });
        binding().halt();
    }
    ASSERT_TRUE(rearmed);
    EXPECT_EQ(controller->peek16(kRegIntrMask), 0u);
}

// Work whose cause another path acknowledged before the deferred pass read
// the causes (here: only a link change is left to see): the pass looks at
// both rings anyway, so the frame and the completion do not wait for the
// next interrupt or the hang check.
TEST_F(WindowTest, APassWithOnlyALinkChangeStillTakesAFrameAndACompletion) {
    BringUp();
    binding().clearRecords();
    machine.holdDpcs();
    SendFrames(1, 1);
    InjectFrames(5, 1);
    machine.runPending();
    ASSERT_GE(machine.queuedDpcs(), 1u);
    {
        emu::HostCall call(machine);
        RegWrite16(adapter()->Hw.IoBase, kRegIntrStatus, ChipInterruptMask);  // another path's acknowledgement
    }
    controller->controls().latchCauses(kIntrLinkChange);
    machine.releaseDpcs();
    machine.holdDpcs(false);
    machine.runPending();
    ASSERT_EQ(binding().receives().size(), 1u);
    EXPECT_EQ(TagOf(binding().receives()[0].bytes), 5u);
    EXPECT_EQ(CompletionsWith(NDIS_STATUS_SUCCESS), 1u);
}

}  // namespace
