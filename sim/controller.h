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
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "emu/device.h"
#include "emu/spin_mutex.h"
#include "sim/fifo.h"
#include "sim/link.h"
#include "sim/pci_config.h"
#include "sim/phy.h"
#include "sim/port.h"
#include "sim/registers.h"
#include "sim/rx_filter.h"
#include "sim/tally.h"
#include "sim/test_controls.h"
#include "sim/trace.h"

namespace sim {

// Delays of the timed operations, in nanoseconds of host-clock time. Zero
// completes the operation inside the register write (or frame arrival) that
// starts it. The default runs the DMA engines at once, leaves the wire
// unclocked and puts the register operations on the clock; realistic() puts
// the engines and the wire on the clock too, immediate() takes everything
// off it.
struct Timings {
    std::uint64_t chipResetNs = 50'000;
    std::uint64_t phyAccessNs = 20'000;
    std::uint64_t phyResetNs = 200'000;
    std::uint64_t tallyDumpNs = 40'000;
    std::uint64_t autonegNs = 1'000'000;
    // Both DMA engines: reading one descriptor (and, on transmit, its buffer)
    // and writing one descriptor back. They overlap with the wire: the
    // transmit engine fetches the next frame while the MAC sends this one.
    std::uint64_t descriptorFetchNs = 0;
    std::uint64_t descriptorWriteBackNs = 0;
    // A byte's time on the wire at 1000 Mb/s (10 times that at 100, 100
    // times at 10); 0 leaves the wire unclocked, so a frame reaches the far
    // end inside the step that sends it. Clocked, a frame occupies the wire
    // for its preamble and start delimiter, its bytes padded to the minimum,
    // its FCS and the inter-frame gap (wireBytes()).
    std::uint64_t wireNsPerByte = 0;

    static Timings immediate() { return {0, 0, 0, 0, 0, 0, 0, 0}; }
    static Timings realistic() {
        Timings t;
        t.descriptorFetchNs = 300;
        t.descriptorWriteBackNs = 200;
        t.wireNsPerByte = 8;
        return t;
    }
};

// The bytes a frame of `length` (without FCS) occupies on an Ethernet wire:
// preamble and start delimiter, the frame padded to 60, FCS, inter-frame gap.
constexpr std::uint64_t wireBytes(std::size_t length) {
    return 8 + (length < 60 ? 60 : length) + 4 + 12;
}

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
    // Power-on values of PHY registers 4 and 9 (none: advertise every mode
    // of phyAbilities). A PHY reset returns to them.
    std::optional<std::uint16_t> phyPowerOnAdvertise;
    std::optional<std::uint16_t> phyPowerOnGigControl;
    // PhyAccess read data is valid only from the read after the one that
    // first sees the completion flag; that read returns the data inverted.
    bool phyReadDataLags = false;
    // A transmit chain gathering more than this is malformed.
    std::uint32_t maxTxFrameBytes = 9216;
    // Frames shorter than 60 bytes go on the wire padded with zeros.
    bool padShortFrames = true;
    // Frames waiting for the receive engine; one more is lost to a receive
    // FIFO overflow. Only a receive engine on the clock lets them queue.
    std::size_t rxFifoFrames = 64;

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
    std::uint64_t txFramesDone = 0;    // chains given back, sent or not
    std::uint64_t rxFramesSeen = 0;    // arrived from the wire
    std::uint64_t framesReceived = 0;  // completed into the ring without error
    std::uint64_t rxErrorFrames = 0;   // completed with the error-summary bit
    std::uint64_t rxDroppedDisabled = 0;
    std::uint64_t rxFiltered = 0;
    std::uint64_t rxOversize = 0;
    std::uint64_t rxRunts = 0;
    std::uint64_t rxMissed = 0;  // no descriptor owned by the controller
    std::uint64_t rxFifoOverflows = 0;
    std::uint64_t rxInjected = 0;  // arrived through inject()
    std::uint64_t dmaFaults = 0;
    std::uint64_t dmaBlocked = 0;        // not made: bus mastering off, or in D3
    std::uint64_t portsNotDecoded = 0;  // I/O decode off, or in D3
    std::uint64_t linkChanges = 0;
    // ChipCommand writes that cleared an enable bit the writing thread had
    // not seen set (neither read nor written by it since it was set): the
    // mark of a read-modify-write that lost another path's update.
    std::uint64_t chipCommandLostUpdates = 0;

    bool operator==(const ControllerStats&) const = default;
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
    std::optional<std::uint32_t> isrShared(std::uint32_t offset, unsigned width) const override;

    Port& port() { return port_; }
    Phy& phy() { return phy_; }
    ControllerConfig config() const;

    // What tests, tools and benchmarks do to the device beyond what a
    // driver can (sim/test_controls.h).
    TestControls& controls() { return controls_; }
    std::uint8_t powerState() const;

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
    friend class TestControls;

    // Work for the wire, collected under the lock and done after it.
    struct Outbox {
        // The frames to send are the first `count`, each with the time it
        // started on the wire; the buffers after them are room kept from
        // earlier frames, filled again by the next ones.
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<std::uint64_t> sentAtNs;  // as long as frames
        std::size_t count = 0;
        // The buffer of the next place, for a frame that goes there once
        // filled (take()), or is traded for the caller's.
        std::vector<std::uint8_t>& next() {
            if (count == sentAtNs.size()) [[unlikely]] {
                frames.emplace_back();
                sentAtNs.push_back(0);
            }
            return frames[count];
        }
        void take(std::uint64_t startedAtNs) { sentAtNs[count++] = startedAtNs; }
        // Its place in the order the engine sent in (taken with its first
        // frame): outboxes reach the wire in that order, whichever thread
        // flushes first.
        std::uint64_t turn = 0;
        bool renegotiate = false;
    };
    using Step = void (Controller::*)(Outbox&);
    // One timed operation. The clock's callback holds only the slot and the
    // generation it was armed in, two words that the callback keeps in
    // itself (no more fit on a 32-bit host): arming a timer allocates
    // nothing of the controller's. 32 bits of generation tell a stale
    // callback apart: it is one already due when its timer was cancelled.
    struct TimerSlot {
        explicit TimerSlot(Controller& c) : owner(c) {}
        Controller& owner;
        emu::Clock::TimerId id = 0;
        bool armed = false;
        std::uint32_t generation = 0;
        Step step = nullptr;  // what the timer does when it fires
    };
    struct Descriptor {
        std::uint32_t opts1 = 0;
        std::uint32_t opts2 = 0;
        std::uint64_t buffer = 0;
    };
    // The frame the transmit engine is working on.
    struct TxWork {
        enum class Stage { Idle, Fetch, Wire, WriteBack };
        struct Segment {
            std::uint64_t address;
            std::uint32_t opts1;
        };
        // A frame never spans more descriptors than this; a longer chain
        // (for example a ring whose descriptors all claim to be middle
        // segments) is malformed.
        static constexpr std::size_t kMaxSegments = 64;
        Stage stage = Stage::Idle;
        std::uint32_t index = 0;  // descriptor to fetch next
        std::uint32_t after = 0;  // where the next frame starts
        std::size_t segmentCount = 0;  // of segments, which come last: a frame's state shares a line
        // The frame is the first `length` bytes of `data`. The vector's size
        // only grows until the frame goes to the wire, so that a buffer that
        // comes back with room for the next frame is not zeroed first: the
        // DMA fills it.
        std::vector<std::uint8_t> data;
        std::size_t length = 0;
        void room(std::size_t bytes) {
            if (data.size() < bytes)
                data.resize(bytes);
        }
        bool malformed = false;
        bool sent = false;  // went on the wire (else aborted or malformed)
        std::size_t givenBack = 0;
        // Afresh for the next frame (every field as initialised above), the
        // room of the data kept: nothing is allocated per frame.
        void reset() {
            stage = Stage::Idle;
            index = 0;
            after = 0;
            segmentCount = 0;
            length = 0;
            malformed = false;
            sent = false;
            givenBack = 0;
        }
        std::array<Segment, kMaxSegments> segments;
    };
    struct RxArrival {
        std::vector<std::uint8_t> frame;
        std::uint32_t status = 0;  // the receive status bits it completes with (rxStatusOf)
    };
    struct ScheduledArrival {
        std::uint64_t dueNs;
        RxArrival arrival;
    };
    struct TriggeredArrival {
        std::uint32_t offset;
        RxArrival arrival;
    };

    // PortClient
    void frameArrived(std::span<const std::uint8_t> frame) override;
    void framesArrived(std::span<const std::vector<std::uint8_t>> frames,
                       std::span<const std::uint64_t> sentAtNs) override;
    void linkChanged(const LinkState& state) override;
    std::optional<Abilities> offer() override;
    bool negotiates() override;

    // Timers and the interrupt line (lock held)
    void arm(TimerSlot& slot, std::uint64_t delayNs, Step step, Outbox& out);
    void fired(TimerSlot& slot, std::uint32_t generation);
    void disarm(TimerSlot& slot);
    void disarmAll();
    void flush(Outbox& out);
    // Transmit buffers go round: the engine fills one, trades it for a
    // buffer of the outbox that takes the frame to the wire, and the outbox's
    // room is kept for the next call, so the data path allocates nothing per
    // frame (lock held for both). Received frames wait in the FIFO's own.
    void lendRoom(Outbox& out);
    void keepRoom(Outbox& out);
    // The buffer the next frame for the wire goes in, and the frame put on
    // the wire once it is there (its outbox takes its turn with its first).
    std::vector<std::uint8_t>& wireRoom(Outbox& out) {
        if (out.frames.empty()) [[unlikely]]
            lendRoom(out);
        return out.next();
    }
    void onWire(Outbox& out, std::uint64_t startedAtNs) {
        if (out.count == 0)
            out.turn = nextTurn_++;
        out.take(startedAtNs);
    }
    // The one place causes latch. Inline: every frame raises its cause, and
    // on a busy ring it is almost always latched already, which changes
    // nothing (the line follows IntrStatus, IntrMask, the power state and
    // the command word, and every other change to them updates it).
    void raise(std::uint16_t causes) {
        if ((intrStatus_ | causes) != intrStatus_ || tracing_) [[unlikely]]
            latch(causes);
    }
    void latch(std::uint16_t causes);
    void updateIrq();
    bool unlocked() const;
    bool powered() const { return powerState_ == 0; }  // D0
    bool decodesPorts() const { return powered() && (pci_.command() & PciConfigSpace::kIoDecode); }
    bool mastersBus() const { return powered() && (pci_.command() & PciConfigSpace::kBusMaster); }
    void configChanged();
    // After the host, the power state, the command word or tracing changed:
    // whether a transfer is the host's DMA call and nothing else, decided
    // here once rather than at every transfer.
    void busChanged() { bus_ = dma_ != nullptr && mastersBus() && !tracing_ ? dma_ : nullptr; }

    // Register file (controller_registers.cpp). A register without a read
    // handler reads what is stored for it; one without a write handler
    // stores the written bits it lets change.
    struct RegisterRow;
    using ReadHandler = std::uint32_t (Controller::*)() const;
    using WriteHandler = void (Controller::*)(const RegisterRow&, std::uint32_t value, std::uint32_t lanes, Outbox&);
    struct RegisterRow {
        std::uint32_t offset;
        unsigned width;
        std::uint32_t writable;
        ReadHandler read;
        WriteHandler write;
    };
    static const RegisterRow* registerAt(std::uint32_t offset);  // the row holding this byte, if any
    template <typename F>
    static void forEachRegister(std::uint32_t offset, unsigned width, F&& f);
    // A register as stored, by its offset: what the engines read on the
    // data path (ring bases, filter, size limit), so a plain load.
    std::uint32_t stored(std::uint32_t offset) const { return stored_[offset]; }
    void store(std::uint32_t offset, std::uint32_t value);  // cut to the register's width
    void storeMerged(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes);
    MacAddress stationAddress() const;
    std::uint32_t readRow(const RegisterRow& r) const;
    std::uint32_t readLocked(std::uint32_t offset, unsigned width) const;
    void writeIfUnlocked(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    void writeRingAddress(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readTallyAddrLow() const;
    void writeTallyAddrLow(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readChipCommand() const;
    void writeChipCommand(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    void noteChipCommandSeen(std::uint8_t value);
    std::uint8_t& chipCommandSeenHere();  // the calling thread's entry (0 when new)
    void writeTxPoll(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readIntrMask() const;
    void writeIntrMask(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readIntrStatus() const;
    void writeIntrStatus(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readRxMissed() const;
    void writeRxMissed(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);
    std::uint32_t readPhyAccess() const;
    void writePhyAccess(const RegisterRow& r, std::uint32_t value, std::uint32_t lanes, Outbox& out);

    // Software reset
    void startChipReset(Outbox& out);
    void finishChipReset(Outbox& out);

    // Trace and DMA helpers. A trace call costs a test of one flag while
    // tracing is off: the event is built only when it is recorded.
    void note(TraceKind kind, std::uint64_t at = 0, std::uint32_t value = 0, std::uint32_t size = 0,
              std::uint16_t page = 0, bool ok = true) {
        if (tracing_) [[unlikely]]
            record({kind, at, value, size, page, ok});
    }
    void record(TraceEvent event);
    // handoffBytes: leading bytes that are a descriptor's ownership word.
    // Defined in sim/controller_dma.h, which the engines include.
    [[gnu::always_inline]] bool dmaRead(std::uint64_t pa, void* dst, std::size_t len, std::size_t handoffBytes = 0);
    [[gnu::always_inline]] bool busRead(std::uint64_t pa, void* dst, std::size_t len,
                                        std::size_t handoffBytes);  // dmaRead, not traced
    [[gnu::always_inline]] bool dmaWrite(std::uint64_t pa, const void* src, std::size_t len,
                                         std::size_t handoffBytes = 0);
    // Where a transfer goes that bus_ does not take: the host's DMA space
    // while the function masters the bus (it is traced), else nowhere (bus
    // mastering off or in D3, counted as blocked; detached, not counted).
    emu::DmaSpace* busOffTheFastPath() {
        if (dma_ == nullptr)
            return nullptr;
        if (!mastersBus()) {
            ++stats_.dmaBlocked;
            return nullptr;
        }
        return dma_;
    }
    [[gnu::always_inline]] bool readDescriptor(std::uint64_t pa, Descriptor& d);
    [[gnu::always_inline]] bool writeOpts1(std::uint64_t pa, std::uint32_t opts1);
    void dmaFault(std::uint16_t engineError, std::uint8_t engineEnable);

    // Transmit engine (controller_tx.cpp). A step does one thing and says
    // how long until the next one (none: the engine stops). The steps are
    // inlined into the loops that run them (always_inline: each is too big
    // for the compiler to choose so), so that a frame's steps off the clock
    // run as one stretch of code rather than as calls that each save and
    // restore every register.
    void poll(Outbox& out);
    void runTx(Outbox& out);
    // Off the clock, frames of one descriptor each go through fetch, wire
    // and write-back in one stretch; false when one is not such a frame and
    // the steps take it from its descriptor.
    [[gnu::always_inline]] bool runPlainTx(Outbox& out);
    bool plainTx() const;
    [[gnu::always_inline]] std::optional<std::uint64_t> txStep(Outbox& out, bool forced);
    [[gnu::always_inline]] std::optional<std::uint64_t> txFetch(Outbox& out, bool forced);
    [[gnu::always_inline]] std::optional<std::uint64_t> txWire(Outbox& out, bool forced);
    [[gnu::always_inline]] std::optional<std::uint64_t> txWriteBack(bool forced);
    void startTxWalk(Outbox& out);
    void stopTx();
    void txBusFault();  // a transfer failed: the engine stops with its error
    std::size_t wireLength(std::size_t length) const;  // padded, if the MAC pads
    void countSent() {
        ++stats_.framesSent;
        ++tally_.txOk;
    }
    // A chain is back with the driver; the frame's cause says how it went.
    void txDone(std::uint16_t cause) {
        ++stats_.txFramesDone;
        raise(cause);
    }
    // For the test controls: frames finished whatever holds the engine, and
    // the walk resumed once a give-back limit is lifted.
    std::size_t forceTransmits(std::size_t frames, Outbox& out);
    void giveBackLimitChanged(Outbox& out);
    std::uint64_t nowNs() const { return clock_ != nullptr ? clock_->nowNs() : 0; }
    std::uint64_t wireTime(std::size_t bytes) const;

    // Receive engine (controller_rx.cpp)
    // A frame arrives as of `atNs` (now, or its time on the wire when it
    // comes in a batch that a late sender caught up with).
    // `filter`: the registers' receive filter (rxFilter()), read once for a batch.
    // `status`: the receive status bits of the errors it came with.
    [[gnu::always_inline]] void arrive(std::span<const std::uint8_t> frame, std::uint32_t status, std::uint64_t atNs,
                                       const RxFilterSettings& filter);
    // The descriptor's status bits for a frame with these errors (0: none),
    // worked out once as the frame arrives.
    static std::uint32_t rxStatusOf(const RxErrors& errors);
    // A frame a test control brings to the MAC, now.
    void injected(std::span<const std::uint8_t> frame, std::uint32_t status);
    void scheduleInjections(std::vector<std::vector<std::uint8_t>> frames, std::uint64_t firstNs,
                            std::uint64_t intervalNs, RxErrors errors, Outbox& out);
    RxFilterSettings rxFilter() const;
    // Whether the MAC takes the frame: the receiver on (admit()), the frame
    // long enough, through the filter and within the size limit (passes()).
    [[gnu::always_inline]] bool admit(std::span<const std::uint8_t> frame, const RxFilterSettings& filter);
    [[gnu::always_inline]] bool passes(std::span<const std::uint8_t> frame, const RxFilterSettings& filter);
    bool rxEnabled() const { return !inReset_ && (chipCommand_ & reg::kCmdRxEnable); }
    // Off the clock, a batch from the wire goes to the ring frame by frame
    // with nothing queued (takePlainRx returns how many it took).
    bool plainRx() const;
    std::size_t takePlainRx(std::span<const std::vector<std::uint8_t>> frames, const RxFilterSettings& filter);
    void runRx(std::uint64_t atNs);
    // Runs the receive engine's steps due by `untilNs` (at most now); the
    // next step waits for the engine's timer.
    void catchUpRx(std::uint64_t untilNs);
    void runRxUntil(std::uint64_t untilNs);
    void rxTimerFired(Outbox& out);
    std::optional<std::uint64_t> rxStep();
    // The engine's work on one frame, from the FIFO's head or, when the
    // engine is idle and off the clock, straight from the wire: the
    // descriptor at the cursor and the data, then (at once, or in a step of
    // its own on the clock) the write-back. Inlined as the transmit steps are.
    enum class RxTaken { Done, DataWritten, Stopped };
    // kPlain: as plainRx() found the engine, so none of what it excludes is tested.
    template <bool kPlain>
    [[gnu::always_inline]] RxTaken rxTake(std::span<const std::uint8_t> frame, std::uint32_t arrivedWith);
    void lose(std::uint16_t cause);
    void stopRx();
    void injectionsDue(Outbox& out);
    void armInjections(Outbox& out);
    // After a port access: the frames waiting for an access to it arrive.
    void accessed(std::uint32_t offset, unsigned width) {
        if (!triggered_.empty()) [[unlikely]]
            arriveOnAccess(offset, width);
    }
    void arriveOnAccess(std::uint32_t offset, unsigned width);

    // PHY access, link, tally dump (controller_phy.cpp, controller_tally.cpp)
    void startPhyAccess(std::uint32_t value, Outbox& out);
    void finishPhyAccess(Outbox& out);
    void finishPhyReset(Outbox& out);
    void finishNegotiation(Outbox& out);
    void apply(const PhyEffects& effects, Outbox& out);
    void noteLinkChange();
    std::uint32_t phyStatus() const;  // the PhyStatus register
    void startTallyDump(Outbox& out);
    void finishTallyDump(Outbox& out);

    // Held for a register access, a step or a batch of frames, never while
    // waiting for anything; the threaded machine's processors and timer
    // thread seldom meet on it, so a word rather than a library mutex.
    mutable emu::SpinMutex mu_;
    // Outboxes with frames: the next one's turn (under mu_), and the turn
    // of the one whose frames go to the wire now.
    std::uint64_t nextTurn_ = 0;
    std::atomic<std::uint64_t> turnOnWire_{0};
    ControllerConfig cfg_;
    PciConfigSpace pci_;

    emu::DmaSpace* dma_ = nullptr;
    emu::DmaSpace* bus_ = nullptr;  // dma_ while it masters the bus and nothing is traced (busChanged)
    emu::Clock* clock_ = nullptr;
    emu::InterruptLine* irq_ = nullptr;

    // Registers: the value of every register without a read handler, at
    // its offset (cut to its width), and the state behind the ones with
    // handlers.
    std::array<std::uint32_t, reg::kWindowSize> stored_{};
    std::uint32_t tallyLow_ = 0;
    std::uint8_t chipCommand_ = 0;  // receiver and transmitter enable bits
    // The enable bits each thread last saw in ChipCommand (read or written):
    // a handful of threads, so a flat list (chipCommandSeenHere()).
    std::vector<std::pair<std::thread::id, std::uint8_t>> chipCommandSeen_;
    bool inReset_ = false;
    std::uint16_t intrMask_ = 0;
    std::uint16_t intrStatus_ = 0;
    std::uint32_t rxMissed_ = 0;
    std::uint32_t phyAccess_ = 0;
    bool phyAccessBusy_ = false;
    bool phyReadStale_ = false;  // phyReadDataLags: the flag not yet seen

    // Engines
    std::uint64_t txRingBase_ = 0;  // the ring base registers, decoded (writeRingAddress)
    std::uint64_t rxRingBase_ = 0;
    std::uint32_t txCursor_ = 0;
    std::uint32_t rxCursor_ = 0;
    TxWork tx_;
    // The transmit engine's own time: the host time its current step is due
    // at. On a real-time clock the engine runs late and catches up, every
    // step that has fallen due in one go, instead of one timer per step.
    std::uint64_t txAtNs_ = 0;
    std::uint64_t wireFreeAtNs_ = 0;  // when the frame the MAC is sending has left
    Fifo<RxArrival> rxFifo_;
    std::vector<Outbox> spareRooms_;  // outboxes' room, kept between calls
    bool rxBusy_ = false;       // the engine is on the head of the FIFO
    std::uint64_t rxAtNs_ = 0;  // the receive engine's own time, as txAtNs_
    bool rxDataWritten_ = false;  // its data is in the buffer, Opts1 not yet
    Descriptor rxDescriptor_;     // the descriptor it fetched for that frame
    std::vector<ScheduledArrival> injections_;  // by due time
    std::vector<TriggeredArrival> triggered_;   // in the order asked for
    std::uint64_t tallyDumpAddress_ = 0;
    bool tallyDumpPending_ = false;
    TallyCounters tally_;
    ControllerStats stats_;
    bool lastIrqLevel_ = false;
    std::uint8_t powerState_ = 0;  // PCI power state: 0 = D0, 3 = D3hot

    TestControls controls_{*this};
    bool tracing_ = false;
    std::vector<TraceEvent> trace_;

    TimerSlot resetTimer_{*this};
    TimerSlot phyAccessTimer_{*this};
    TimerSlot phyResetTimer_{*this};
    TimerSlot negotiationTimer_{*this};
    TimerSlot tallyTimer_{*this};
    TimerSlot txTimer_{*this};
    TimerSlot rxTimer_{*this};
    TimerSlot injectTimer_{*this};

    Phy phy_;
    Port port_;  // last: destroyed first
};

}  // namespace sim
