// One data-path scenario, warm, with only its measured bursts inside
// callgrind's collection (bench/driver-cost.sh sums the instructions the
// driver's own functions spent there). Run natively it prints the frames and
// the platform allocations the measured bursts made.
//
//   gbe8_driver_cost send|receive BYTES BURST [BURSTS]
//   gbe8_driver_cost threaded BYTES BURST BURSTS PROCESSORS
//
// "threaded" is the round trip on the threaded machine: both adapters send
// a burst to each other at once; a frame counts once, so its instructions are
// those of its send, completion, receive and return together. It is run
// under callgrind with collection on from the start (driver_cost.py takes the
// difference of two lengths).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/stand.h"
#include "emu/verifier.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

using gbe8::bench::Bytes;
using gbe8::bench::Stand;

int Usage() {
    std::fprintf(stderr, "usage: gbe8_driver_cost send|receive BYTES BURST [BURSTS]\n"
                         "       gbe8_driver_cost threaded BYTES BURST BURSTS PROCESSORS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string path = argv[1];
    const std::size_t length = std::strtoul(argv[2], nullptr, 10);
    const std::size_t burst = std::strtoul(argv[3], nullptr, 10);
    const std::size_t bursts = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 16;
    const unsigned processors = argc > 5 ? unsigned(std::strtoul(argv[5], nullptr, 10)) : 0;
    const bool threaded = path == "threaded";
    if ((path != "send" && path != "receive" && !threaded) || length < 14 || length > 1514 || burst == 0 ||
        bursts == 0 || (threaded && (processors == 0 || processors > 64)))
        return Usage();
    try {
        Stand stand(threaded);
        std::size_t frames = 0;
        std::uint64_t allocations = 0;
        std::size_t expected = burst * bursts;
        if (threaded) {
            stand.GoThreaded(processors);
            stand.CrossBoth(burst, length);  // warm
            expected *= 2;
            // Callgrind's collection switch is the calling thread's own, and
            // the driver runs on the processors' threads: this run is
            // collected whole, and the measurement is the difference between
            // runs of different lengths.
            for (std::size_t i = 0; i < bursts; i++) {
                std::uint64_t before = gbe8::bench::PlatformAllocations(stand.machine());
                frames += stand.CrossBoth(burst, length);
                allocations += gbe8::bench::PlatformAllocations(stand.machine()) - before;
            }
        } else if (path == "send") {
            stand.Send(stand.Lists(burst, length));  // warm
            for (std::size_t i = 0; i < bursts; i++) {
                auto lists = stand.Lists(burst, length);
                std::uint64_t before = gbe8::bench::PlatformAllocations(stand.machine());
                CALLGRIND_TOGGLE_COLLECT;
                frames += stand.Send(std::move(lists));
                CALLGRIND_TOGGLE_COLLECT;
                allocations += gbe8::bench::PlatformAllocations(stand.machine()) - before;
            }
        } else {
            std::vector<Bytes> burstFrames(burst, stand.FrameTo(length));
            stand.Receive(burstFrames);  // warm
            for (std::size_t i = 0; i < bursts; i++) {
                std::uint64_t before = gbe8::bench::PlatformAllocations(stand.machine());
                CALLGRIND_TOGGLE_COLLECT;
                frames += stand.Receive(burstFrames);
                CALLGRIND_TOGGLE_COLLECT;
                allocations += gbe8::bench::PlatformAllocations(stand.machine()) - before;
            }
        }
        if (frames != expected) {
            std::fprintf(stderr, "%zu of %zu frames went through\n", frames, expected);
            return 1;
        }
        // A figure from a run the verifier objected to would measure a broken driver.
        if (std::size_t n = stand.machine().verifier().violations().size(); n != 0) {
            std::fprintf(stderr, "the verifier recorded %zu violations\n", n);
            return 1;
        }
        std::printf("frames %zu allocations %llu\n", frames, (unsigned long long)allocations);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gbe8_driver_cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
