// The adapters' own counters, asked for through the statistics OIDs as a
// management tool would, printed beside what the simulator counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "emu/binding.h"
#include "sim/sim.h"

namespace gbe8sim {

struct AdapterCounters {
    std::optional<std::uint64_t> xmitOk, rcvOk, xmitError, rcvError, rcvNoBuffer;
    std::optional<std::uint64_t> directedFramesXmit, directedBytesXmit, directedFramesRcv, directedBytesRcv;
};

// Each counter by its own statistics query; a counter the driver refused
// stays empty.
AdapterCounters QueryCounters(emu::Binding& binding);

// The frames a controller dropped on receive, by reason.
std::string ReceiveDropsText(const sim::ControllerStats& engine);

// One table: a row per counter, the driver's answer per adapter beside the
// controller's engine count and tally.
void PrintCounters(std::FILE* out, const AdapterCounters (&driver)[2], const sim::ControllerStats (&engine)[2],
                   const sim::TallyCounters (&tally)[2]);

}  // namespace gbe8sim
