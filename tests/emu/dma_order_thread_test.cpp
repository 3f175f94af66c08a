// Device DMA against the processors, as the race detector sees it: a buffer
// the device wrote on another thread is ordered for a processor that read one
// of the device's registers or fenced after it, and for no other. The
// unordered read must still be reported, so the ordering told to the race
// detector cannot be hiding every access.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform_fixture.h"

namespace emu::test {
namespace {

enum class After { RegisterRead, Barrier, Nothing };

class DmaOrderThreadTest : public PlatformTest {
protected:
    void SetUp() override {
        FakeMiniport::Options o;
        o.claimPorts = true;
        binding = &running(o);
        HostCall call(machine);
        NdisMAllocateSharedMemory(binding->handle(), kLength, FALSE, &va, &pa);
        ASSERT_NE(va, nullptr);
    }
    void TearDown() override {
        {
            HostCall call(machine);
            NdisMFreeSharedMemory(binding->handle(), kLength, FALSE, va, pa);
        }
        binding->halt();
        PlatformTest::TearDown();
    }

    // The device writes the buffer on a thread of its own and says so through
    // a relaxed flag, which orders nothing; this thread then does `after` and
    // reads the buffer. Returns what it read.
    std::uint8_t deviceWritesThenProcessorReads(After after) {
        std::atomic<bool> written{false};
        std::thread dma([&] {
            std::uint8_t frame[kLength];
            std::memset(frame, 0x5A, sizeof frame);
            EXPECT_TRUE(device.dmaWrite(static_cast<PhysAddr>(pa.QuadPart), frame, sizeof frame));
            written.store(true, std::memory_order_relaxed);
        });
        while (!written.load(std::memory_order_relaxed))
            std::this_thread::yield();
        {
            HostCall call(machine);
            if (after == After::RegisterRead)
                READ_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(fake.adapter->ioBase) +
                                                           FakeDevice::kIntrStatus));
            else if (after == After::Barrier)
                KeMemoryBarrier();
        }
        const std::uint8_t seen = static_cast<const volatile std::uint8_t*>(va)[kLength / 2];
        dma.join();
        return seen;
    }

    static constexpr ULONG kLength = 256;
    Binding* binding = nullptr;
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
};

TEST_F(DmaOrderThreadTest, AReadOfTheDevicesRegisterOrdersTheBufferItWrote) {
    EXPECT_EQ(deviceWritesThenProcessorReads(After::RegisterRead), 0x5A);
}

TEST_F(DmaOrderThreadTest, ABarrierOrdersTheBufferAnyDeviceWrote) {
    EXPECT_EQ(deviceWritesThenProcessorReads(After::Barrier), 0x5A);
}

#if defined(__SANITIZE_THREAD__)
// Run in a child process of its own, which stops at the first report.
TEST_F(DmaOrderThreadTest, AReadWithNothingBetweenItAndTheDevicesWriteIsARace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66", 1);
    EXPECT_EXIT(deviceWritesThenProcessorReads(After::Nothing), testing::ExitedWithCode(66),
                "ThreadSanitizer: data race.*deviceWritesThenProcessorReads");
}
#endif

}  // namespace
}  // namespace emu::test
