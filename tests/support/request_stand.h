// A running adapter for the request path's tests, driven through the stack
// side: a miniport made of the driver's own request, cancel, send and return
// handlers and start-up steps, with small stand-ins for initialisation,
// pause, restart and halt and an interrupt routine that only acknowledges,
// bound to a simulated controller cabled to a link partner. The work of the
// deferred procedure runs when a test calls RunDeferred().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/testing.h"
#include "sim/sim.h"

namespace gbe8::test {

extern "C" NTSTATUS NTAPI RequestStandDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

class RequestStandTest : public emu::EmuTest {
protected:
    static constexpr std::uint8_t kStation[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

    void SetUp() override;
    void TearDown() override;

    // Receive processing and transmit completion, as the deferred procedure
    // runs them, in one host call.
    void RunDeferred();
    // Frames from the link partner to the station address, 60 bytes, each
    // marked with its own first payload byte.
    std::vector<std::vector<std::uint8_t>> Inject(std::size_t count, std::uint8_t firstMark = 1);
    // Frames to the partner, one list each.
    std::vector<std::vector<std::uint8_t>> Send(std::size_t count, std::uint8_t firstMark = 0x81);

    std::uint16_t IntrMask() const { return controller->peek16(RegIntrMask); }
    bool ReceiverOn() const { return (controller->peek8(RegChipCommand) & CHIP_COMMAND_RX_ENABLE) != 0; }

    emu::Binding& binding() { return *binding_; }
    Adapter* adapter = nullptr;
    std::unique_ptr<sim::Controller> controller;
    std::unique_ptr<sim::LinkPartner> partner;
    std::unique_ptr<sim::Cable> cable;

private:
    emu::Binding* binding_ = nullptr;
};

}  // namespace gbe8::test
