// Interrupt delivery in deterministic mode: the ISR runs at once when the
// line is asserted and the IRQL allows, its DPC when the IRQL drops below
// DISPATCH_LEVEL or at the end of the host call; DPCs can be held.
#include "emu/interrupts.h"

#include "interrupt_fixture.h"

namespace emu::test {
namespace {

// Drives the interrupt line of a fake device and counts the ISR and DPC runs of the fake miniport.
// A test raises the cause, then gives the machine an occasion to sample the level, such as
// runPending(), a port access, a stall or advance(). The fixture's ISR masks the device and asks
// for a DPC, which acknowledges the cause and unmasks. Tests replace either handler, or switch
// claim or acknowledge off, to leave the line asserted. Masking in the ISR is what keeps a claimed
// level from interrupting again before its DPC has run.
TEST_F(InterruptTest, RegistrationReportsALineBasedInterrupt) {
    // The fixture's own binding already has its interrupt connected, so the registration is tried
    // on a second one.
    FakeDevice second;
    Binding& other = ndis.bind(second);
    HostCall call(machine);
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic{};
    ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, 1, sizeof(ic)};
    ic.InterruptHandler = [](NDIS_HANDLE, PBOOLEAN, PULONG) -> BOOLEAN { return FALSE; };
    ic.InterruptDpcHandler = [](NDIS_HANDLE, PVOID, PVOID, PVOID) {};
    // The type and the table are preset to the opposite of what is expected, so the checks below
    // show that the call overwrote them.
    ic.InterruptType = NDIS_CONNECT_MESSAGE_BASED;
    ic.MessageInfoTable = reinterpret_cast<PIO_INTERRUPT_MESSAGE_INFO>(&ic);
    NDIS_HANDLE h = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(other.handle(), nullptr, &ic, &h), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ic.InterruptType, NDIS_CONNECT_LINE_BASED);
    EXPECT_EQ(ic.MessageInfoTable, nullptr);
    EXPECT_EQ(NdisMRegisterInterruptEx(other.handle(), nullptr, &ic, &h), NDIS_STATUS_FAILURE) << "one per adapter";
    expectOnly(Rule::CallOutOfState);
    NdisMDeregisterInterruptEx(h);
    // The second call with the same handle is the mistake under test. The earlier violation has
    // already been checked, so DoubleFree must stand alone.
    NdisMDeregisterInterruptEx(h);
    expectOnly(Rule::DoubleFree);
}

TEST_F(InterruptTest, IsrAtDeviceLevelThenDpcAtDispatchWhenRaisedAtPassive) {
    device.raise(kCause);
    EXPECT_EQ(fake.isrCalls, 0) << "a device only sets its level; the machine samples it";
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 1);
    EXPECT_EQ(fake.dpcCalls, 1);
    EXPECT_EQ(isrIrql, DEVICE_LEVEL);
    EXPECT_EQ(dpcIrql, DISPATCH_LEVEL);
    EXPECT_EQ(device.status(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(InterruptTest, IsrRunsInsideThePortAccessThatRaisedTheLine) {
    // The device raises its line from within the register write, so the port access itself is the
    // point where the level is sampled.
    device.onWrite = [&](std::uint32_t offset, unsigned, std::uint32_t) {
        if (offset == 0x10)
            device.raise(kCause);
    };
    HostCall call(machine);
    // Taking the lock raises the IRQL to DISPATCH_LEVEL, which holds the DPC back but not the ISR.
    KIRQL old = KfAcquireSpinLock(&a().lock);
    WRITE_PORT_UCHAR(static_cast<PUCHAR>(a().ioBase) + 0x10, 1);
    EXPECT_EQ(fake.isrCalls, 1) << "DISPATCH_LEVEL is below device level";
    EXPECT_EQ(fake.dpcCalls, 0) << "the DPC waits for the IRQL to drop";
    KfReleaseSpinLock(&a().lock, old);
    EXPECT_EQ(fake.dpcCalls, 1);
}

TEST_F(InterruptTest, ADeviceTimerDuringAStallInterruptsTheStallingCode) {
    // The stalls count in microseconds and the timer falls due at 1.5 of them: the first stall
    // ends before it, the second passes it.
    device.clock().schedule(1500, [&] { device.raise(kCause); });
    HostCall call(machine);
    KeStallExecutionProcessor(1);
    EXPECT_EQ(fake.isrCalls, 0);
    KeStallExecutionProcessor(1);
    EXPECT_EQ(fake.isrCalls, 1) << "delivered inside the stall, right after the timer";
    EXPECT_EQ(fake.dpcCalls, 1) << "the stall ran at PASSIVE_LEVEL, so the DPC did too";
}

TEST_F(InterruptTest, DpcWaitsForTheEndOfADispatchLevelHandler) {
    // Starts at -1 so that a send handler that never ran cannot pass for one that saw no DPC.
    int dpcsDuringSend = -1;
    fake.send = [&](FakeAdapter& ad, PNET_BUFFER_LIST l, ULONG f) {
        device.raise(kCause);
        READ_PORT_UCHAR(static_cast<PUCHAR>(ad.ioBase));  // a sampling point
        dpcsDuringSend = fake.dpcCalls;
        FakeMiniport::completeAll(ad, l, f & NDIS_SEND_FLAGS_DISPATCH_LEVEL, 0);
    };
    b->send({NblLayout{{FrameLayout{bytesOf(60), {}, 0, true}}, nullptr}}, true);
    EXPECT_EQ(fake.isrCalls, 1);
    EXPECT_EQ(dpcsDuringSend, 0);
    EXPECT_EQ(fake.dpcCalls, 1);
}

TEST_F(InterruptTest, HeldDpcsShowTheStateBetweenIsrAndDpc) {
    machine.holdDpcs();
    device.raise(kCause);
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 1);
    EXPECT_EQ(fake.dpcCalls, 0);
    // The ISR has run and its request is queued, not lost: releaseDpcs() runs it without another
    // interrupt.
    EXPECT_EQ(machine.queuedDpcs(), 1u);
    EXPECT_EQ(device.mask(), 0) << "the ISR masked the device";
    machine.releaseDpcs();
    EXPECT_EQ(fake.dpcCalls, 1);
    EXPECT_EQ(device.mask(), kCause);
}

TEST_F(InterruptTest, SeparateInterruptsAtOneInstantAreNoStorm) {
    // Each one is cleared by its DPC, so the line drops between them.
    for (std::uint64_t i = 0; i < kInterruptStormLimit + 5; ++i) {
        // Time does not advance in this loop, so more interrupts than the storm limit fall on one
        // instant. They raise no storm because the line drops after each.
        device.raise(kCause);
        machine.runPending();
    }
    EXPECT_EQ(fake.isrCalls, static_cast<int>(kInterruptStormLimit + 5));
    EXPECT_EQ(device.status(), 0);
}

// An ISR that leaves the level asserted gets it again as soon as it
// returns; here the second call clears it.
struct NoDpcCase {
    const char* name;
    BOOLEAN claims;
};

void PrintTo(const NoDpcCase& c, std::ostream* os) {
    *os << c.name;
}

// Runs with the interrupt claimed and unclaimed. No DPC is requested in either case, so the level
// alone decides whether the ISR runs again.
class InterruptWithoutDpcTest : public InterruptTest, public ::testing::WithParamInterface<NoDpcCase> {};

TEST_P(InterruptWithoutDpcTest, StillAssertedLevelIsDeliveredAgain) {
    int calls = 0;
    fake.isr = [&calls](FakeAdapter& ad, PBOOLEAN queueDpc) -> BOOLEAN {
        *queueDpc = FALSE;
        // Odd calls leave the cause set and even calls clear it, so each raise costs two ISR runs:
        // 2 after the first, 4 after the second.
        if (++calls % 2 == 0)
            WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrStatus), kCause);
        return GetParam().claims;
    };
    device.raise(kCause);
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 2);
    EXPECT_EQ(fake.dpcCalls, 0);
    device.raise(kCause);  // a new interrupt after the level dropped
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 4);
}

INSTANTIATE_TEST_SUITE_P(Isr, InterruptWithoutDpcTest,
                         ::testing::Values(NoDpcCase{"Unclaimed", FALSE}, NoDpcCase{"ClaimedWithoutDpc", TRUE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptTest, UnclaimedLevelNobodyClearsIsAStormUntilTimeMoves) {
    // The fixture's ISR now returns FALSE before it touches the device, so the cause stays set and
    // unmasked.
    claim = false;
    device.raise(kCause);
    machine.runPending();
    expectOnly(Rule::InterruptStorm);
    EXPECT_EQ(fake.isrCalls, static_cast<int>(kInterruptStormLimit));
    // Sampling again without moving time must not add ISR runs.
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, static_cast<int>(kInterruptStormLimit)) << "stays off at this instant";
    claim = true;
    // The ISR claims now, so the delivery that follows the time step goes through the DPC, which
    // acknowledges the cause.
    machine.advance(1);
    EXPECT_EQ(device.status(), 0) << "delivered again once time moved, and now cleared";
    expectClean();
}

TEST_F(InterruptTest, ClaimedInterruptIsRedeliveredAfterItsDpc) {
    // The first DPC leaves the cause; its unmask raises the line again, and
    // the interrupt, re-armed by the DPC, is delivered again.
    int dpcs = 0;
    // The run goes: ISR masks, DPC only unmasks, the level interrupts again, ISR masks, DPC
    // acknowledges and unmasks. That makes two runs of each handler and a cleared status.
    fake.dpc = [&](FakeAdapter& ad) {
        if (++dpcs > 1)
            WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrStatus), kCause);
        WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrMask), kCause);
    };
    device.raise(kCause);
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 2);
    EXPECT_EQ(fake.dpcCalls, 2);
    EXPECT_EQ(device.status(), 0);
}

TEST_F(InterruptTest, AClaimingIsrThatDoesNotMaskIsAStorm) {
    // The level stays asserted after each ISR, so it interrupts again before
    // the DPC could ever clear the cause.
    fake.isr = [](FakeAdapter&, PBOOLEAN queueDpc) -> BOOLEAN {
        *queueDpc = TRUE;
        return TRUE;
    };
    device.raise(kCause);
    machine.runPending();
    expectOnly(Rule::InterruptStorm);
    EXPECT_EQ(fake.isrCalls, static_cast<int>(kInterruptStormLimit));
    // The ISR asked for a DPC on each of its runs, but requests made while one is queued do not
    // add up.
    EXPECT_EQ(fake.dpcCalls, 1) << "one DPC, run once the storm stopped the ISRs";
    EXPECT_EQ(device.status(), 0) << "that DPC cleared the cause";
}

TEST_F(InterruptTest, ACauseNoDpcEverClearsIsAStormAndStops) {
    // The ISR still masks, but the DPC unmasks with the cause set, so the line comes back after
    // each round. The storm is thus made of ISR and DPC pairs, not of ISRs alone.
    acknowledge = false;
    device.raise(kCause);
    machine.runPending();
    expectOnly(Rule::InterruptStorm);
    EXPECT_EQ(fake.isrCalls, static_cast<int>(kInterruptStormLimit));
    acknowledge = true;
    machine.advance(1);  // time moves: delivered again, and now cleared
    EXPECT_EQ(device.status(), 0);
    expectClean();
}

TEST_F(InterruptTest, SynchronizedRoutineRunsAtDeviceLevelExclusiveOfTheIsr) {
    // The routine is passed as a plain function pointer and cannot capture, so whatever it reads
    // or records travels through this context.
    struct Ctx {
        FakeAdapter* a;
        KIRQL irql;
        int isrsInside;
        int* isrCalls;
        FakeDevice* dev;
    } ctx{&a(), 0, -1, &fake.isrCalls, &device};
    HostCall call(machine);
    BOOLEAN r = NdisMSynchronizeWithInterruptEx(
        a().interrupt, 0,
        [](PVOID p) -> BOOLEAN {
            auto* c = static_cast<Ctx*>(p);
            c->irql = KeGetCurrentIrql();
            // Raising the line and sampling it inside the routine would run the ISR if it were not
            // held off. The count recorded below must therefore still be 0.
            c->dev->raise(kCause);
            READ_PORT_USHORT(port(*c->a, FakeDevice::kIntrStatus));  // a sampling point
            c->isrsInside = *c->isrCalls;
            return TRUE;
        },
        &ctx);
    EXPECT_TRUE(r);
    EXPECT_EQ(ctx.irql, DEVICE_LEVEL);
    EXPECT_EQ(ctx.isrsInside, 0);
    EXPECT_EQ(fake.isrCalls, 1) << "delivered as soon as the routine returned";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(InterruptTest, NothingIsDeliveredAfterDeregistration) {
    {
        HostCall call(machine);
        NdisMDeregisterInterruptEx(a().interrupt);
        // Cleared so that nothing later finds a handle that has already been deregistered.
        a().interrupt = nullptr;
    }
    device.raise(kCause);
    machine.runPending();
    EXPECT_EQ(fake.isrCalls, 0);
}

class InterruptConnectTest : public PlatformTest {};

TEST_F(InterruptConnectTest, AnInterruptDueAtConnectionIsDeliveredAtOnce) {
    // Static because the interrupt handler is a captureless lambda. It is reset below since it
    // keeps its value if the test runs more than once in a process.
    static int calls;
    calls = 0;
    int callsAtConnection = -1;
    fake.initialize = [&](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS p) {
        NDIS_STATUS s = fake.defaultInitialize(h, p);
        FakeAdapter& ad = *fake.adapter;
        // The device is unmasked and raised before the handler is registered, so the level is
        // already asserted when the connection is made.
        WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrMask), kCause);
        device.raise(kCause);
        NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ic{};
        ic.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, 1, sizeof(ic)};
        ic.InterruptHandler = [](NDIS_HANDLE context, PBOOLEAN, PULONG) -> BOOLEAN {
            ++calls;
            // Masking drops the line, so the handler runs once and not over and over.
            WRITE_PORT_USHORT(port(*static_cast<FakeAdapter*>(context), FakeDevice::kIntrMask), 0);
            return TRUE;
        };
        ic.InterruptDpcHandler = [](NDIS_HANDLE, PVOID, PVOID, PVOID) {};
        EXPECT_EQ(NdisMRegisterInterruptEx(h, &ad, &ic, &ad.interrupt), NDIS_STATUS_SUCCESS);
        // Read straight after the registration, before another port access could serve as the
        // sampling point.
        callsAtConnection = calls;
        // The handler only masked and the DPC is empty, so the cause is acknowledged here.
        WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrStatus), kCause);
        return s;
    };
    // The ports are claimed for port() to work. connectInterrupt is not set, because the
    // initialize handler above connects the interrupt itself.
    FakeMiniport::Options o;
    o.claimPorts = true;
    running(o).halt();
    EXPECT_EQ(callsAtConnection, 1);
}

TEST_F(InterruptTest, AnIsrThatReturnsAtAnotherIrqlIsReported) {
    fake.isr = [](FakeAdapter& ad, PBOOLEAN) -> BOOLEAN {
        WRITE_PORT_USHORT(port(ad, FakeDevice::kIntrMask), 0);
        // The release sets the IRQL to the value it is given, so the ISR returns at DISPATCH_LEVEL
        // instead of DEVICE_LEVEL.
        KfReleaseSpinLock(&ad.lock2, DISPATCH_LEVEL);  // lowers from device level, and holds nothing
        return TRUE;
    };
    device.raise(kCause);
    machine.runPending();
    auto v = takeViolations();
    bool irqlReturn = false;
    // The rule is searched for among the violations, as releasing a lock that is not held may be
    // reported beside it.
    for (const auto& x : v)
        irqlReturn |= x.rule == Rule::IrqlHandlerReturn;
    EXPECT_TRUE(irqlReturn);
    HostCall call(machine);
    // This ISR neither acknowledged the cause nor asked for a DPC, so the test clears the cause
    // before the fixture halts the binding.
    WRITE_PORT_USHORT(port(a(), FakeDevice::kIntrStatus), kCause);
}

}  // namespace
}  // namespace emu::test
