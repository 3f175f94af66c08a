// A whole adapter whose interrupt is the driver's own: a miniport made of the
// driver's handlers and start-up steps, with a small stand-in for
// initialisation (the steps initialisation runs, the interrupt connected to
// MiniportInterrupt and MiniportInterruptDPC, the chip brought up), restart,
// pause and halt. Bound to a simulated controller cabled to a link partner,
// so frames, link changes and transmit completions raise the real line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "sim/sim.h"

namespace gbe8::test {

class InterruptStandTest : public emu::EmuTest {
protected:
    static constexpr std::uint8_t kStation[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    static constexpr std::uint8_t kPartner[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

    void SetUp() override;
    void TearDown() override;
    // Runs before the adapter is initialised (the controller's settings).
    virtual void Configure(sim::ControllerConfig& config) { (void)config; }

    // Initialised, restarted, the link up and its interrupt handled.
    void BringUp();
    void Run(std::uint64_t ms) { machine.advanceMs(ms); }

    static std::vector<std::uint8_t> Frame(const std::uint8_t* destination, std::uint8_t tag, std::size_t length = 60);

    emu::Binding& binding() { return *binding_; }
    Adapter* adapter = nullptr;
    std::unique_ptr<sim::Controller> controller;
    std::unique_ptr<sim::LinkPartner> partner;
    std::unique_ptr<sim::Cable> cable;

private:
    emu::Binding* binding_ = nullptr;
};

}  // namespace gbe8::test
