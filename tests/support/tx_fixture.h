// The fixture of the transmit tests: an adapter brought up far enough to
// send (transmit resources, ring programmed, running, link up to a scripted
// link partner), the real send, cancel and scatter/gather handlers, and the
// deferred procedure's part in transmit completion as a DPC-level host call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emu/frames.h"
#include "sim/sim.h"
#include "tests/support/adapter_test.h"
#include "tx/tx.h"

namespace gbe8::test {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kStation = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const Bytes kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const Bytes kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// An Ethernet frame of `length` bytes to `destination`, its payload a
// pattern that starts from `seed` (so frames tell apart on the wire).
Bytes MakeFrame(std::size_t length, std::uint8_t seed = 0, const Bytes& destination = kPeer);
// The frame as the wire carries it: padded with zeros to 60 bytes.
Bytes OnWire(Bytes frame);

// One NET_BUFFER of `frame` split into MDLs at `splits`.
emu::FrameLayout Piece(Bytes frame, std::vector<std::size_t> splits = {});
// Splits giving `pieces` MDLs of (nearly) equal size.
std::vector<std::size_t> EvenSplits(std::size_t length, std::size_t pieces);
// A list of one frame per entry, with a cancel id.
emu::NblLayout ListOf(std::vector<emu::FrameLayout> frames, PVOID cancelId = nullptr);

class TxPathTest : public AdapterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Brings the adapter up (MiniportInitializeEx of the test driver, then
    // MiniportRestart) and lets the link come up.
    void BringUp(const sim::ControllerConfig& config = DefaultController());

    std::vector<PNET_BUFFER_LIST> Send(std::vector<emu::NblLayout> lists, bool atDispatch = false);
    // One list of one frame.
    PNET_BUFFER_LIST SendFrame(const Bytes& frame, std::vector<std::size_t> splits = {});

    // Holds the transmitter and puts `n` one-frame lists in flight, so that
    // TxCount - n control blocks stay free.
    std::vector<PNET_BUFFER_LIST> Occupy(int n);
    // Frames on the wire and completion of everything in flight.
    void ReleaseHeld(std::size_t frames = SIZE_MAX);

    // The deferred procedure's transmit work: CompleteTransmits with TxLock
    // taken at DISPATCH_LEVEL, in a host call of its own.
    NDIS_STATUS Complete();
    // Runs `body` with TxLock held, taken with the raising operation (as pause,
    // reset and cancel take it), in a host call of its own.
    template <class Fn>
    void WithTxLockRaised(Fn&& body) {
        emu::HostCall call(machine);
        adapter->TxLock.OldIrql = KfAcquireSpinLock(&adapter->TxLock.SpinLock);
        body();
        KfReleaseSpinLock(&adapter->TxLock.SpinLock, adapter->TxLock.OldIrql);
    }
    // Runs `body` at DISPATCH_LEVEL with TxLock taken at DPC level.
    template <class Fn>
    void WithTxLockAtDpc(Fn&& body) {
        emu::HostCall call(machine);
        KIRQL old = machine.raiseIrql(DISPATCH_LEVEL);
        KefAcquireSpinLockAtDpcLevel(&adapter->TxLock.SpinLock);
        body();
        KefReleaseSpinLockFromDpcLevel(&adapter->TxLock.SpinLock);
        machine.lowerIrql(old);
    }

    // Completions recorded so far, and the frames the link partner received.
    std::vector<emu::SendCompletion> Completions() { return binding().sendCompletions(); }
    std::vector<Bytes> Wire() { return partner.takeCollected(); }

    static LONG Outstanding(PNET_BUFFER_LIST list);
    static PNET_BUFFER NextToDispatch(PNET_BUFFER_LIST list);
    std::vector<PNET_BUFFER_LIST> WaitQueue() const;
    LONG Index(const TxControlBlock* block) const { return LONG(block - TcbAt(adapter, 0)); }
    LONG DescriptorIndex(const HwDescriptor* d) const { return LONG(d - adapter->TxRingBase); }

    sim::LinkPartner partner;
    std::unique_ptr<sim::Cable> cable;

    // Finishes everything still under way, so the adapter can pause and halt.
    void Drain();

private:
    friend struct TestDriver;
    bool up_ = false;
};

}  // namespace gbe8::test
