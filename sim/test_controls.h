// What a test, a tool or a benchmark can do to a simulated controller that
// a driver cannot: faults to provoke, frames to hand to the MAC, causes to
// latch, the power state the bus sets. The device's register behaviour
// (sim/controller.h) only consults the state kept here, so reading the
// device never means reading past its test controls.
//
// One backend per controller, reached through Controller::controls(). Its
// state is guarded by the controller's mutex: every control takes it, and
// the controller reads the state with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/tally.h"

namespace sim {

class Controller;
struct Timings;

// Errors a frame handed to the MAC carries (inject()). Any of them
// completes the frame with the error-summary bit and its own status bit.
struct RxErrors {
    bool crc = false;
    bool runt = false;
    bool alignment = false;
    bool tooLong = false;
    bool summary = false;  // the error-summary bit alone
    bool any() const { return crc || runt || alignment || tooLong || summary; }
};

class TestControls {
public:
    explicit TestControls(Controller& device) : device_(device) {}
    TestControls(const TestControls&) = delete;
    TestControls& operator=(const TestControls&) = delete;

    // A "never" control applies to operations started while it is set; an
    // operation already stuck stays stuck until it is started again.
    void setResetNeverCompletes(bool never);
    void setPhyNeverAnswers(bool never);
    void setPhyResetNeverClears(bool never);
    void setTallyDumpNeverCompletes(bool never);

    // A hung transmitter: polls are noted but no descriptor is touched (a
    // walk under way stops at the next frame).
    void holdTransmits(bool hold);
    // The same hang, cured by the driver: the hold ends when a software
    // reset finishes, so the test need not clear it.
    void holdTransmitsUntilChipReset();
    // Finishes up to `frames` frames from the transmit cursor at once,
    // whatever the hold, the transmitter bit, a reset or the timings say;
    // returns how many it finished.
    std::size_t completeHeldTransmits(std::size_t frames);
    // While set, the transmit engine gives back only the first `k`
    // descriptors of each frame and stops there: the rest keep OWN and no
    // cause is raised for the frame. Clearing it (nullopt) lets the engine
    // finish the frame and go on.
    void limitTxGiveBack(std::optional<std::size_t> k);

    // Frames from the wire, straight to the MAC (no cable or link needed).
    // inject() delivers now; injectAfter() once the clock has moved delayNs;
    // injectStream() one frame every intervalNs, the first after firstNs.
    void inject(std::span<const std::uint8_t> frame, RxErrors errors = {});
    void injectAfter(std::uint64_t delayNs, std::vector<std::uint8_t> frame, RxErrors errors = {});
    void injectStream(std::vector<std::vector<std::uint8_t>> frames, std::uint64_t firstNs, std::uint64_t intervalNs,
                      RxErrors errors = {});
    // The frame arrives right after the next port access (read or write)
    // that covers `offset` has been served, e.g. between a deferred
    // procedure's acknowledge and its ring scan, where no clock moves.
    void injectOnAccess(std::uint32_t offset, std::vector<std::uint8_t> frame, RxErrors errors = {});
    std::size_t pendingInjections() const;

    // The next `frames` frames written into the ring carry the error-summary
    // bit and raise receive error instead of receive OK.
    void markNextRxErrors(std::size_t frames);
    // The next `frames` frames written into the ring report `length` (low 14
    // bits) in their descriptor, whatever was written.
    void reportRxLengthBeyondBuffer(std::uint32_t length, std::size_t frames = 1);
    // On a frame lost (no descriptor, or no FIFO room) the receiver turns
    // itself off.
    void setStopReceiverOnOverflow(bool stop);
    // The next `frames` frames that pass the MAC's checks are lost to a
    // receive FIFO overflow (cause 0x0040, counted missed).
    void overflowRxFifo(std::size_t frames = 1);
    // The receiver turns itself off now, raising `cause` (0: silently).
    void stopReceiver(std::uint16_t cause = 0);
    // Every timer the receive engine arms fires this much later than its
    // step is due, as on a real-time clock whose timer thread is not
    // scheduled; the engine keeps its own time meanwhile.
    void delayReceiveTimer(std::uint64_t lateNs);
    // The same for the transmit engine: it catches up when its timer fires,
    // sending every frame that fell due meanwhile in one batch.
    void delayTransmitTimer(std::uint64_t lateNs);

    // Latches causes into IntrStatus now, as if their events had happened.
    void latchCauses(std::uint16_t causes);
    // Latches causes right after the next port read that covers IntrStatus
    // has taken its value: the acknowledge race, where a cause arrives
    // between a driver's read and its write-back.
    void latchCausesAfterNextStatusRead(std::uint16_t causes);

    // Configuration reads stop at this many bytes from offset 0.
    void setConfigReadLimit(std::uint32_t bytes);
    void setTallyCounters(const TallyCounters& counters);
    void setTimings(const Timings& timings);
    // The bus moves the function to a power state (0 = D0, 3 = D3hot) by
    // writing its power-management control register, as a configuration
    // write to it does.
    void setPowerState(std::uint8_t state);
    // PhyStatus reads this value instead of following the link.
    void overridePhyStatus(std::optional<std::uint8_t> value);

private:
    friend class Controller;

    Controller& device_;
    bool resetNeverCompletes_ = false;
    bool phyNeverAnswers_ = false;
    bool tallyNeverCompletes_ = false;
    bool holdTx_ = false;
    bool holdTxUntilReset_ = false;
    std::optional<std::size_t> txGiveBackLimit_;
    bool stopRxOnOverflow_ = false;
    std::size_t rxFifoOverflowsToForce_ = 0;
    std::uint64_t rxTimerLateNs_ = 0;
    std::uint64_t txTimerLateNs_ = 0;
    std::uint16_t causesAfterStatusRead_ = 0;
    std::size_t rxErrorsToMark_ = 0;
    std::size_t rxLiesToTell_ = 0;
    std::uint32_t rxLieLength_ = 0;
    std::optional<std::uint8_t> phyStatusOverride_;
};

}  // namespace sim
