// Calls between the emulation and an image: the emulation's routines run
// safely on the 4-byte-aligned stack an image may call them on, and a call
// into the driver that leaves the stack pointer elsewhere (a handler built
// cdecl, called stdcall) is recorded, not left to corrupt the caller.
#include "emu/image/driver_call.h"

#include <gtest/gtest.h>

#include <string>

#include "emu/image/driver_image.h"
#include "emu/image/kernel_exports.h"
#include "emu/testing.h"
#include "tests/image/image_file.h"

// How far from 16-byte alignment the stack was at the call to this routine.
asm(R"(
    .text
    .globl gbe8_test_call_misalignment
    .type gbe8_test_call_misalignment, @function
gbe8_test_call_misalignment:
    leal 4(%esp), %eax
    andl $15, %eax
    ret
)");
extern "C" std::uint32_t gbe8_test_call_misalignment();

namespace {

using gbe8::test::WindowsImage;

// Compiled as the emulation is: it must give what it calls an aligned
// stack whatever it was called on.
void NTAPI SeeAlignment(std::uint32_t* seen) {
    *seen = gbe8_test_call_misalignment();
}

class DriverCallTest : public emu::EmuTest {
protected:
    // A cdecl MiniportSetOptions leaves its two arguments on the stack.
    void ExpectSetOptionsLeftItsArguments() {
        auto violations = takeViolations();
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_EQ(violations[0].rule, emu::Rule::StackPointerMoved);
        EXPECT_NE(violations[0].message.find("MiniportSetOptions returned with the stack pointer 8 bytes below"),
                  std::string::npos)
            << violations[0].message;
    }
};

TEST_F(DriverCallTest, RoutinesAnImageCallsRunOnAStackAlignedToFourBytes) {
    const void* stall =
        reinterpret_cast<const void*>(uintptr_t(*emu::image::kernelExport("hal.dll", "KeStallExecutionProcessor")));
    for (std::uint32_t skew : {0u, 4u, 8u, 12u}) {
        SCOPED_TRACE(skew);
        std::uint32_t seen = 99;
        std::uint32_t args[] = {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&seen))};
        std::int32_t moved = -1;
        emu::gbe8_guarded_call(reinterpret_cast<const void*>(&SeeAlignment), args, 1, skew, &moved);
        EXPECT_EQ(seen, 0u) << "what the routine called saw a misaligned stack";
        EXPECT_EQ(moved, 0);

        // One of the emulation's own exports, as the image calls it.
        std::uint32_t microseconds[] = {5};
        moved = -1;
        emu::gbe8_guarded_call(stall, microseconds, 1, skew, &moved);
        EXPECT_EQ(moved, 0);
    }
}

extern "C" __attribute__((cdecl)) NDIS_STATUS CdeclSetOptions(NDIS_HANDLE, NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}

TEST_F(DriverCallTest, AHandlerThatLeavesTheStackPointerElsewhereIsRecorded) {
    auto* asStdcall = reinterpret_cast<MINIPORT_SET_OPTIONS*>(&CdeclSetOptions);
    EXPECT_EQ(emu::callDriver(machine, "MiniportSetOptions", asStdcall, NDIS_HANDLE(nullptr), NDIS_HANDLE(nullptr)),
              NDIS_STATUS_SUCCESS);
    ExpectSetOptionsLeftItsArguments();
}

TEST_F(DriverCallTest, TheProbeImageWithACdeclHandlerIsCaughtAtRegistration) {
    emu::image::DriverImage probe(WindowsImage("cdecl-probe.sys"));
    EXPECT_EQ(ndis.loadDriver(probe.driverEntry()), NDIS_STATUS_SUCCESS);
    ExpectSetOptionsLeftItsArguments();
    // Its stdcall handlers are called as they should be.
    ndis.unloadDriver();
    EXPECT_TRUE(takeViolations().empty());
}

TEST_F(DriverCallTest, TheDriverImageLoadsAndUnloadsWithNoViolation) {
    emu::image::DriverImage image(WindowsImage("gbe8.sys"));
    ASSERT_EQ(ndis.loadDriver(image.driverEntry()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ndis.characteristics().MajorNdisVersion, 6);
    ndis.unloadDriver();
}

}  // namespace
