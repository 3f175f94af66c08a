// The simulated gigabit controller: a PCI function with an I/O register
// window, transmit and receive DMA engines over descriptor rings, a receive
// filter, an integrated PHY, tally counters and one interrupt line.
//
// It sees the machine only through emu::DeviceHost. Everything timed runs on
// the host clock; every memory access goes through the host's DMA space.
// All state is guarded by one mutex. The interrupt level is set with that
// mutex held (setLevel never re-enters a device); the wire (Port, Cable) is
// called only after the mutex has been released, so two controllers on one
// cable can send to each other from different threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/device.h"
#include "sim/link.h"
#include "sim/pci_config.h"
#include "sim/phy.h"
#include "sim/port.h"
#include "sim/rx_filter.h"
#include "sim/tally.h"
#include "sim/trace.h"

namespace sim {

// Delays of the timed operations, in nanoseconds of host-clock time. Zero
// completes the operation inside the register write that starts it.
struct Timings {
    std::uint64_t chipResetNs = 50'000;
    std::uint64_t phyAccessNs = 20'000;
    std::uint64_t phyResetNs = 200'000;
    std::uint64_t tallyDumpNs = 40'000;
    std::uint64_t autonegNs = 1'000'000;
};

struct ControllerConfig {
    // PCI identity
    std::uint16_t vendorId = 0x10EC;
    std::uint16_t deviceId = 0x8168;
    std::uint8_t revision = 0x01;
    std::uint16_t pciCommand = 0x0007;  // bit 4 (0x10): memory-write-and-invalidate
    std::uint8_t interruptLine = 0x0B;
    std::uint32_t memoryBarSize = 256;

    // Power-on value of TxConfig. Its hardware-version bits (0x7C800000)
    // name the variant and never change; the other bits are writable.
    std::uint32_t txConfigVersion = 0x3C000000;
    MacAddress mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

    // Power-on values of registers a driver reads before it writes them.
    std::uint8_t config1 = 0x00;
    std::uint8_t config2 = 0x00;
    std::uint8_t config3 = 0x00;
    std::uint8_t config5 = 0x00;
    std::uint16_t multiIntr = 0x0000;
    std::uint16_t cplusCommand = 0x0000;
    std::uint32_t rxConfig = 0x00000000;
    std::uint16_t rxMaxSize = 0x0000;  // accepts nothing until programmed

    Abilities phyAbilities = Abilities::all();
    // A transmit chain gathering more than this is malformed.
    std::uint32_t maxTxFrameBytes = 9216;
    // Frames shorter than 60 bytes go on the wire padded with zeros.
    bool padShortFrames = true;

    Timings timings;
    // Record the device trace from power-on (see setTracing()).
    bool traceFromPowerOn = false;
};

// What the engines did, for tests; nothing here is visible to a driver.
struct ControllerStats {
    std::uint64_t txPolls = 0;
    std::uint64_t txPollsIgnored = 0;  // transmitter off or in reset
    std::uint64_t txPollsHeld = 0;     // transmitter held by holdTransmits()
    std::uint64_t framesSent = 0;      // handed to the wire
    std::uint64_t txMalformed = 0;     // chains closed with a transmit error
    std::uint64_t txNoLink = 0;        // completed with the link down, never sent
    std::uint64_t rxFramesSeen = 0;    // arrived from the wire
    std::uint64_t framesReceived = 0;  // completed into the ring without error
    std::uint64_t rxErrorFrames = 0;   // completed with the error-summary bit
    std::uint64_t rxDroppedDisabled = 0;
    std::uint64_t rxFiltered = 0;
    std::uint64_t rxOversize = 0;
    std::uint64_t rxRunts = 0;
    std::uint64_t rxMissed = 0;  // no descriptor owned by the controller
    std::uint64_t dmaFaults = 0;
    std::uint64_t linkChanges = 0;
    // ChipCommand writes that cleared an enable bit the writing thread had
    // not seen set (neither read nor written by it since it was set): the
    // mark of a read-modify-write that lost another path's update.
    std::uint64_t chipCommandLostUpdates = 0;
};

class Controller final : public emu::Device, private PortClient {
public:
    explicit Controller(ControllerConfig config = {});
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // emu::Device
    void attach(const emu::DeviceHost& host) override;
    void detach() override;
    std::uint32_t configRead(std::uint32_t offset, void* buf, std::uint32_t len) override;
    std::uint32_t configWrite(std::uint32_t offset, const void* buf, std::uint32_t len) override;
    std::vector<emu::Bar> bars() const override;
    std::uint32_t portRead(std::uint32_t offset, unsigned width) override;
    void portWrite(std::uint32_t offset, unsigned width, std::uint32_t value) override;

    Port& port() { return port_; }
    Phy& phy() { return phy_; }
    ControllerConfig config() const;

    // Fault knobs. A "never" knob applies to operations started while it is
    // set; an operation already stuck stays stuck until it is started again.
    void setResetNeverCompletes(bool never);
    void setPhyNeverAnswers(bool never);
    void setPhyResetNeverClears(bool never);
    void setTallyDumpNeverCompletes(bool never);
    // A hung transmitter: polls are noted but no descriptor is touched.
    void holdTransmits(bool hold);
    // Finishes up to `frames` frames from the transmit cursor whatever the
    // hold or the transmitter bit say; returns how many it finished.
    std::size_t completeHeldTransmits(std::size_t frames);
    // The next `frames` frames written into the ring carry the error-summary
    // bit and raise receive error instead of receive OK.
    void markNextRxErrors(std::size_t frames);
    // The next `frames` frames written into the ring report `length` (low 14
    // bits) in their descriptor, whatever was written.
    void reportRxLengthBeyondBuffer(std::uint32_t length, std::size_t frames = 1);
    // On a frame lost for want of a descriptor, the receiver turns itself off.
    void setStopReceiverOnOverflow(bool stop);
    // Configuration reads stop at this many bytes from offset 0.
    void setConfigReadLimit(std::uint32_t bytes);
    void setTallyCounters(const TallyCounters& counters);
    void setTimings(const Timings& timings);
    // PhyStatus reads this value instead of following the link.
    void overridePhyStatus(std::optional<std::uint8_t> value);
    // Latches causes into IntrStatus as the engines would (none while in
    // reset), for tests that need a cause, or a bit no engine raises, on demand.
    void latchCauses(std::uint16_t causes);

    // The device trace (sim/trace.h): off until switched on; switching it on
    // or off keeps what was recorded, clearTrace() forgets it.
    void setTracing(bool on);
    std::vector<TraceEvent> trace() const;
    void clearTrace();

    // Inspection: no side effects on the controller.
    std::uint8_t peek8(std::uint32_t offset) const;
    std::uint16_t peek16(std::uint32_t offset) const;
    std::uint32_t peek32(std::uint32_t offset) const;
    std::uint8_t configByte(std::uint32_t offset) const;
    std::uint16_t configWord(std::uint32_t offset) const;
    TallyCounters tallyCounters() const;
    ControllerStats stats() const;
    std::uint32_t txCursor() const;  // descriptor index the transmit engine fetches next
    std::uint32_t rxCursor() const;  // descriptor index the next frame goes to
    bool resetInProgress() const;
    bool phyAccessPending() const;
    bool tallyDumpPending() const;
    bool interruptAsserted() const;
    std::optional<LinkMode> link() const;

private:
    // Work for the wire, collected under the lock and done after it.
    struct Outbox {
        std::vector<std::vector<std::uint8_t>> frames;
        bool renegotiate = false;
    };
    using Step = void (Controller::*)(Outbox&);
    struct TimerSlot {
        emu::Clock::TimerId id = 0;
        bool armed = false;
        std::uint64_t generation = 0;
    };
    struct Descriptor {
        std::uint32_t opts1 = 0;
        std::uint32_t opts2 = 0;
        std::uint64_t buffer = 0;
    };

    // PortClient
    void frameArrived(std::span<const std::uint8_t> frame) override;
    void linkChanged(const LinkState& state) override;
    std::optional<Abilities> offer() override;

    // Timers and the interrupt line (lock held)
    void arm(TimerSlot& slot, std::uint64_t delayNs, Step step, Outbox& out);
    void disarm(TimerSlot& slot);
    void disarmAll();
    void flush(Outbox& out);
    void raise(std::uint16_t causes);
    void updateIrq();
    bool unlocked() const;

    // Register file (controller_registers.cpp)
    std::uint32_t readLocked(std::uint32_t offset, unsigned width) const;
    std::uint32_t readRegister(std::uint32_t base) const;
    void writeRegister(std::uint32_t base, std::uint32_t value, std::uint32_t mask, Outbox& out);
    void writeChipCommand(std::uint8_t value, Outbox& out);
    void noteChipCommandSeen(std::uint8_t value);

    // Software reset
    void startChipReset(Outbox& out);
    void finishChipReset(Outbox& out);

    // Trace and DMA helpers
    void note(TraceEvent event);
    bool dmaRead(std::uint64_t pa, void* dst, std::size_t len);
    bool dmaWrite(std::uint64_t pa, const void* src, std::size_t len);
    bool readDescriptor(std::uint64_t pa, Descriptor& d);
    bool writeOpts1(std::uint64_t pa, std::uint32_t opts1);
    void dmaFault(std::uint16_t engineError, std::uint8_t engineEnable);

    // Transmit engine (controller_tx.cpp)
    void poll(Outbox& out);
    std::size_t transmit(std::size_t maxFrames, Outbox& out);
    std::uint64_t txDescriptorAddress(std::uint32_t index) const;

    // Receive engine (controller_rx.cpp)
    void receive(std::span<const std::uint8_t> frame);
    std::uint64_t rxDescriptorAddress(std::uint32_t index) const;

    // PHY access, link, tally dump (controller_phy.cpp, controller_tally.cpp)
    void startPhyAccess(std::uint32_t value, Outbox& out);
    void finishPhyAccess(Outbox& out);
    void finishPhyReset(Outbox& out);
    void finishNegotiation(Outbox& out);
    void apply(const PhyEffects& effects, Outbox& out);
    void noteLinkChange();
    std::uint8_t phyStatus() const;
    void startTallyDump(Outbox& out);
    void finishTallyDump(Outbox& out);

    mutable std::mutex mu_;
    ControllerConfig cfg_;
    PciConfigSpace pci_;

    emu::DmaSpace* dma_ = nullptr;
    emu::Clock* clock_ = nullptr;
    emu::InterruptLine* irq_ = nullptr;

    // Registers
    MacAddress mac_;
    std::uint32_t mar0_ = 0;
    std::uint32_t mar4_ = 0;
    std::uint32_t tallyLow_ = 0;
    std::uint32_t tallyHigh_ = 0;
    std::uint32_t txRingLow_ = 0;
    std::uint32_t txRingHigh_ = 0;
    std::uint32_t rxRingLow_ = 0;
    std::uint32_t rxRingHigh_ = 0;
    std::uint8_t chipCommand_ = 0;  // receiver and transmitter enable bits
    // The enable bits each thread last saw in ChipCommand (read or written).
    std::unordered_map<std::thread::id, std::uint8_t> chipCommandSeen_;
    bool inReset_ = false;
    std::uint16_t intrMask_ = 0;
    std::uint16_t intrStatus_ = 0;
    std::uint32_t txConfig_;
    std::uint32_t rxConfig_;
    std::uint32_t rxMissed_ = 0;
    std::uint8_t configLock_ = 0;
    std::uint8_t config1_;
    std::uint8_t config2_;
    std::uint8_t config3_;
    std::uint8_t config5_;
    std::uint16_t multiIntr_;
    std::uint32_t phyAccess_ = 0;
    bool phyAccessBusy_ = false;
    std::uint32_t reg64_ = 0;
    std::uint32_t reg68_ = 0;
    std::uint32_t reg7C_ = 0;
    std::uint8_t reg82_ = 0;
    std::uint8_t regD1_ = 0;
    std::uint16_t rxMaxSize_;
    std::uint16_t cplusCommand_;
    std::uint16_t intrMitigate_ = 0;
    std::uint8_t earlyTxThreshold_ = 0;
    std::optional<std::uint8_t> phyStatusOverride_;

    // Engines
    std::uint32_t txCursor_ = 0;
    std::uint32_t rxCursor_ = 0;
    std::uint64_t tallyDumpAddress_ = 0;
    bool tallyDumpPending_ = false;
    TallyCounters tally_;
    ControllerStats stats_;
    bool lastIrqLevel_ = false;

    // Knobs
    bool resetNeverCompletes_ = false;
    bool phyNeverAnswers_ = false;
    bool tallyNeverCompletes_ = false;
    bool holdTx_ = false;
    bool stopRxOnOverflow_ = false;
    std::size_t rxErrorsToMark_ = 0;
    std::size_t rxLiesToTell_ = 0;
    std::uint32_t rxLieLength_ = 0;
    bool tracing_ = false;
    std::vector<TraceEvent> trace_;

    TimerSlot resetTimer_;
    TimerSlot phyAccessTimer_;
    TimerSlot phyResetTimer_;
    TimerSlot negotiationTimer_;
    TimerSlot tallyTimer_;

    Phy phy_;
    Port port_;  // last: destroyed first
};

}  // namespace sim
