// What a gbe8sim run was asked to do, as parsed from its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/gbe8sim/variants.h"

namespace gbe8sim {

// Which clock stamps the capture's frames.
enum class PcapClock {
    Default,  // the machine's in virtual time, the host's wall clock in real time
    Wall,     // the host's: lines up with a capture taken on a TAP device
    Machine,  // the emulated machine's: starts at 0 (1970) when the machine starts
};

// What the cable between the adapters does with a frame.
enum class Wire {
    Clocked,    // carries it in its time at the link's speed, as a real cable
    Unclocked,  // hands it across inside the step that sends it, the engines at once too: what the emulation
                // itself can carry, with no wire to hold it back
};

struct DemoOptions {
    Variant first;
    Variant second;
    std::size_t frames = 4000;  // each way
    std::size_t minSize = 60;
    std::size_t maxSize = 1514;
    unsigned threads = 1;
    std::string pcapFile;  // empty: no capture
    std::string imageFile;  // empty: the linked-in driver
    PcapClock pcapClock = PcapClock::Default;
    std::uint64_t seed = 1;
    Wire wire = Wire::Clocked;
    bool quiet = false;         // no progress line
    unsigned statsSeconds = 0;  // 0: no periodic figures
};

struct BridgeOptions {
    std::vector<std::string> taps;  // exactly two
    Variant first;
    Variant second;
    // Processors of the threaded machine: by default one for each adapter's
    // interrupts and one for each side's sends (see ReaderProcessor).
    unsigned threads = 4;
    std::string pcapFile;
    std::string imageFile;  // empty: the linked-in driver
    PcapClock pcapClock = PcapClock::Default;
    Wire wire = Wire::Clocked;
    unsigned statsSeconds = 0;
};

// The frame sizes a run may ask for: a header and the sequence number at
// least, a standard Ethernet frame (without FCS) at most.
inline constexpr std::size_t kMinFrame = 18;
inline constexpr std::size_t kMaxFrame = 1514;

}  // namespace gbe8sim
