// The tally dump: on command, the counters go by DMA to the programmed
// 64-byte-aligned address and the command bit clears.
#include "sim/controller.h"
#include "sim/controller_dma.h"
#include "sim/registers.h"

namespace sim {

void Controller::startTallyDump(Outbox& out) {
    // The address is taken when the command is given; a second command
    // replaces one still in progress.
    tallyDumpAddress_ = std::uint64_t(stored(reg::kTallyAddrHigh)) << 32 | (tallyLow_ & reg::kTallyAddrMask);
    tallyDumpPending_ = true;
    tallyLow_ |= reg::kTallyDumpCommand;
    if (controls_.tallyNeverCompletes_) {
        disarm(tallyTimer_);
        return;
    }
    arm(tallyTimer_, cfg_.timings.tallyDumpNs, &Controller::finishTallyDump, out);
}

void Controller::finishTallyDump(Outbox&) {
    const auto image = encodeTally(tally_);
    if (!dmaWrite(tallyDumpAddress_, image.data(), image.size())) {
        // The dump stays pending: the command bit never clears.
        ++stats_.dmaFaults;
        raise(reg::kIntSystemError);
        return;
    }
    tallyDumpPending_ = false;
    tallyLow_ &= ~reg::kTallyDumpCommand;
}

}  // namespace sim
