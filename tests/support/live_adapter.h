// The fixture of the whole-adapter tests: the driver loaded, one simulated
// controller bound to it and cabled to a link partner, and the adapter
// driven only through the stack side, as NDIS would drive it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "rig/rig.h"
#include "sim/sim.h"

namespace gbe8::test {

class LiveAdapterTest : public emu::EmuTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The controller, its partner and the cable between them, bound to the
    // driver; the fixture plugs the default controller if the test did not.
    emu::Binding& Plug(const sim::ControllerConfig& config = DefaultConfig());
    static sim::ControllerConfig DefaultConfig();

    // MiniportInitializeEx through the stack side.
    NDIS_STATUS Initialize();
    // Initialised, restarted and with the link up: frames flow both ways.
    void BringUp();
    // The second half of BringUp, for an adapter already initialised.
    void RestartWithLinkUp();
    // Lets the virtual clock run (timers, the link, the hang check).
    void Run(std::uint64_t ms);

    // A frame from the partner to the adapter's station address (or a
    // broadcast), `length` bytes, its payload marked with `tag`.
    std::vector<std::uint8_t> FrameToAdapter(std::uint32_t tag, std::size_t length = 64) const;
    std::vector<std::uint8_t> FrameToPartner(std::uint32_t tag, std::size_t length = 64) const;
    static std::uint32_t TagOf(const std::vector<std::uint8_t>& frame);
    // One list per frame, each frame one buffer.
    std::vector<PNET_BUFFER_LIST> SendFrames(std::uint32_t firstTag, std::size_t count);
    // Frames the partner sends; false when the link was down.
    void InjectFrames(std::uint32_t firstTag, std::size_t count);

    // Send completions recorded so far, and of them those with `status`. The
    // stack side's verifier catches a list completed twice or never.
    std::size_t Completions() const;
    std::size_t CompletionsWith(NDIS_STATUS status) const;

    emu::Binding& binding() { return *binding_; }
    bool bound() const { return binding_ != nullptr; }
    // The adapter record, once initialisation succeeded.
    Adapter* adapter() const;

    // The rig's; the cable goes with the binding (TearDown), the controller
    // and the partner with the fixture.
    sim::Controller* controller = nullptr;
    sim::LinkPartner* partner = nullptr;
    sim::Cable* cable = nullptr;

private:
    gbe8::rig::Rig rig_{machine, ndis};
    emu::Binding* binding_ = nullptr;
};

}  // namespace gbe8::test
