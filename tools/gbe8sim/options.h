// What a gbe8sim run was asked to do, as parsed from its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/gbe8sim/variants.h"

namespace gbe8sim {

struct DemoOptions {
    Variant first;
    Variant second;
    std::size_t frames = 4000;  // each way
    std::size_t minSize = 60;
    std::size_t maxSize = 1514;
    unsigned threads = 1;
    std::string pcapFile;  // empty: no capture
    std::string imageFile;  // empty: the linked-in driver
    std::uint64_t seed = 1;
    bool quiet = false;  // no progress line
};

struct BridgeOptions {
    std::vector<std::string> taps;  // exactly two
    Variant first;
    Variant second;
    unsigned threads = 2;  // processors of the threaded machine
    std::string pcapFile;
    std::string imageFile;  // empty: the linked-in driver
};

// The frame sizes a run may ask for: a header and the sequence number at
// least, a standard Ethernet frame (without FCS) at most.
inline constexpr std::size_t kMinFrame = 18;
inline constexpr std::size_t kMaxFrame = 1514;

}  // namespace gbe8sim
