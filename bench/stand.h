// The machine a benchmark measures: the driver loaded, adapters brought up
// exactly as the whole-adapter tests bring them up (initialised, restarted,
// packet filter set, link up), and the frames of a scenario ready to go.
// One adapter faces a scripted link partner; the round trip puts a second
// adapter at the far end of the cable instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "emu/machine.h"
#include "emu/ndis.h"
#include "rig/allocations.h"
#include "rig/rig.h"
#include "sim/sim.h"

namespace gbe8::bench {

using Bytes = std::vector<std::uint8_t>;

// The allocating platform calls made so far (the one list is the rig's).
using rig::PlatformAllocations;

class Stand {
public:
    // twoAdapters: a second adapter instead of the link partner at the far
    // end. The controllers run with these timings, their PHYs offering
    // modes up to maxSpeedMbps.
    explicit Stand(bool twoAdapters = false, sim::Timings timings = {}, unsigned maxSpeedMbps = 1000);
    ~Stand();
    Stand(const Stand&) = delete;
    Stand& operator=(const Stand&) = delete;

    // `count` one-frame lists, `length` bytes each, from adapter `from` to the far end.
    std::vector<emu::NblLayout> Lists(std::size_t count, std::size_t length, int from = 0) const;
    // Hands the chain to adapter `from` in one MiniportSendNetBufferLists
    // call; completions follow from its interrupt. Returns the completions
    // recorded since the last call.
    std::size_t Send(std::span<const emu::NblLayout> lists, int from = 0);
    // Frames the link partner sends, then the machine runs the interrupt,
    // the indications and the returns. Returns the frames indicated.
    std::size_t Receive(const std::vector<Bytes>& frames);
    // A frame from the link partner (or the other adapter) to adapter `to`.
    Bytes FrameTo(std::size_t length, int to = 0) const;
    // Frames the far end of adapter 0 received since the last call (the
    // link partner's collection, or adapter 1's indications).
    std::size_t TakeArrived(int at = 1);

    // The threaded machine with this many processors from here on (real
    // time); the stand stops it before it takes the adapters down.
    void GoThreaded(unsigned processors) { machine_.startThreaded(processors); }
    // Both adapters send a burst to each other at once, from threads pinned
    // to processors 0 and 1 (the stand has two adapters); returns once every
    // frame arrived, the number that did (fewer only after a second).
    std::size_t CrossBoth(std::size_t burst, std::size_t length);
    // Adapter 0 sends `burst` frames to adapter 1; returns the time until
    // adapter 1 has indicated them all and adapter 0 completed them (virtual
    // time, or real time on the threaded machine), 0 when one never arrived.
    std::uint64_t Carry(std::size_t burst, std::size_t length);

    emu::Machine& machine() { return machine_; }
    emu::Binding& binding(int i) { return rig_.binding(i); }

private:
    void BringUp(int i);

    emu::Machine machine_;
    emu::Ndis ndis_{machine_};
    rig::Rig rig_{machine_, ndis_};
    sim::LinkPartner* partner_ = nullptr;  // the rig's; none with two adapters
    // Each adapter's taken records and the last chain it sent, their room kept.
    emu::Binding::DataRecords records_[2];
    std::vector<PNET_BUFFER_LIST> chain_[2];
    std::vector<emu::NblLayout> crossing_[2];  // CrossBoth's lists, each adapter's
    std::pair<std::size_t, std::size_t> crossingShape_{0, 0};  // their burst and length
    // CrossBoth's senders, a thread per adapter pinned to its processor once
    // and woken for each round: a thread made per round would make its
    // per-thread room (and allocate) anew each time.
    struct Sender;
    std::unique_ptr<Sender> senders_[2];
    void StopSenders();
};

}  // namespace gbe8::bench
