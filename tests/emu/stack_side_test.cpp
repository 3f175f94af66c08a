// The stack side driving the fake miniport: load, bind, initialise, the
// configuration store, sends and their completion, receive indications with
// each return policy, OID requests, pause and halt, status and the event log.
#include <cstring>
#include <set>

#include "platform_fixture.h"
#include "rx_kit.h"

namespace emu::test {
namespace {

// Checks both directions of the emulated NDIS: a test calls the Binding as the stack would, hooks
// on the fake miniport see what the driver is handed, and what the driver reports is read back
// from the Binding's records. The three fixtures for general, configuration and receive tests
// build on the same machine, device and fake driver. An adapter is bound, initialised into the
// paused state, restarted and finally halted, and a hook must be in place before the call that
// triggers it. Where a test calls an NDIS function in the driver's place, it does so inside a
// HostCall scope, whose outermost end runs deferred work.
FrameLayout frame(std::size_t n, std::vector<std::size_t> splits = {}, std::size_t leading = 0) {
    return FrameLayout{bytesOf(n), std::move(splits), leading, true};
}
// The cancelId travels with the list into its completion record, where a test can compare it by
// address.
NblLayout list(std::vector<FrameLayout> frames, PVOID cancelId = nullptr) {
    return NblLayout{std::move(frames), cancelId};
}

class StackSideTest : public PlatformTest {};

// ---- Driver load and adapter lifecycle ----------------------------------------------------

TEST_F(StackSideTest, LoadsAndUnloadsTheDriver) {
    ASSERT_EQ(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(ndis.registered());
    EXPECT_EQ(ndis.characteristics().MajorNdisVersion, 6);
    EXPECT_EQ(ndis.driverHandle(), fake.driverHandle);
    EXPECT_EQ(ndis.driverContext(), nullptr);
    ndis.unloadDriver();
    EXPECT_FALSE(ndis.registered());
    // A second load works only if unloading left no registration behind.
    ASSERT_EQ(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS) << "loads again";
}

TEST_F(StackSideTest, RefusedRegistrationFailsTheLoad) {
    // The first registration attempt is made to fail, so the refusal comes from the NDIS side
    // while the fake's characteristics stay valid.
    machine.faults().failNth("register-driver", 1);
    EXPECT_NE(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(ndis.registered());
}

TEST_F(StackSideTest, CharacteristicsAreChecked) {
    struct Case {
        const char* name;
        std::function<void(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&)> edit;
        Rule rule;
    } cases[] = {
        {"header", [](auto& c) { c.Header.Type = 0x80; }, Rule::BadObjectHeader},
        {"size", [](auto& c) { c.Header.Size = 20; }, Rule::BadObjectHeader},
        {"version", [](auto& c) { c.MajorNdisVersion = 5; }, Rule::InvalidParameter},
        {"no halt handler", [](auto& c) { c.HaltHandlerEx = nullptr; }, Rule::InvalidParameter},
    };
    for (const auto& c : cases) {
        // Each edit spoils one field of otherwise valid characteristics, which ties the expected
        // rule to that field. The loop relies on expectOnly leaving nothing behind: one round's
        // violation must not count in the next.
        fake.editCharacteristics = c.edit;
        EXPECT_EQ(ndis.loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_FAILURE) << c.name;
        EXPECT_FALSE(ndis.registered()) << c.name;
        expectOnly(c.rule);
    }
}

TEST_F(StackSideTest, InitializeRecordsTheAttributes) {
    Binding& b = initialized();
    // An NDIS 6 miniport comes out of its initialize handler paused; restart is a separate step.
    EXPECT_EQ(b.phase(), AdapterPhase::Paused);
    EXPECT_EQ(b.adapterContext(), fake.adapter);
    auto reg = b.registrationAttributes();
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->CheckForHangTimeInSeconds, 2u);
    EXPECT_EQ(reg->AttributeFlags, 0x41u);
    auto gen = b.generalAttributes();
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(gen->MtuSize, 1500u);
    EXPECT_EQ(b.supportedOids(),
              (std::vector<NDIS_OID>{OID_GEN_SUPPORTED_LIST, OID_GEN_LINK_SPEED, OID_GEN_CURRENT_PACKET_FILTER}));
    b.halt();
    // The context is the driver's own pointer and means nothing once its halt handler has run, so
    // the binding must not go on handing it out.
    EXPECT_EQ(b.adapterContext(), nullptr);
}

TEST_F(StackSideTest, FailedInitializeLeavesTheAdapterBoundAndItCanBeTriedAgain) {
    // The fault hits the first attributes call only. The retry on the same Binding then shows that
    // the failed attempt left nothing in the way, and the third initialize that Halted is as good
    // a starting point as Bound.
    machine.faults().failNth("attributes", 1);
    Binding& b = bound();
    EXPECT_EQ(b.initialize(), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(b.phase(), AdapterPhase::Bound);
    EXPECT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
    b.halt();
    EXPECT_EQ(b.initialize(), NDIS_STATUS_SUCCESS) << "a halted adapter can be initialised again";
    b.halt();
}

TEST_F(StackSideTest, SuccessWithoutAttributesIsReported) {
    fake.options.setGeneralAttributes = false;
    Binding& b = bound();
    // The driver's success is passed through unchanged. The missing attributes are reported beside
    // it as a HandlerStatus violation, so the status alone would not reveal them.
    EXPECT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
    expectOnly(Rule::HandlerStatus);
    b.halt();
}

TEST_F(StackSideTest, HandlersRunAtTheirIrql) {
    struct Seen {
        // 0xFF is no IRQL, so a handler that never ran cannot pass for one that ran at
        // PASSIVE_LEVEL, which is 0. In the same way event starts with a value other than the one
        // sent later.
        KIRQL hang = 0xFF, reset = 0xFF, shutdown = 0xFF, pnp = 0xFF;
        NDIS_DEVICE_PNP_EVENT event = NdisDevicePnPEventRemoved;
    } seen;
    fake.checkForHang = [&](FakeAdapter&) -> BOOLEAN {
        seen.hang = KeGetCurrentIrql();
        return TRUE;
    };
    fake.reset = [&](FakeAdapter&, PBOOLEAN addressing) {
        seen.reset = KeGetCurrentIrql();
        *addressing = TRUE;
        return NDIS_STATUS_SUCCESS;
    };
    fake.shutdown = [&](FakeAdapter&, NDIS_SHUTDOWN_ACTION) { seen.shutdown = KeGetCurrentIrql(); };
    fake.pnp = [&](FakeAdapter&, PNET_DEVICE_PNP_EVENT e) {
        seen.pnp = KeGetCurrentIrql();
        seen.event = e->DevicePnPEvent;
    };
    Binding& b = running();
    // The handler must run at the level passed in, and at PASSIVE_LEVEL when none is given.
    EXPECT_TRUE(b.checkForHang(DISPATCH_LEVEL));
    EXPECT_EQ(seen.hang, DISPATCH_LEVEL);
    EXPECT_TRUE(b.checkForHang());
    EXPECT_EQ(seen.hang, PASSIVE_LEVEL);
    BOOLEAN addressing = FALSE;
    EXPECT_EQ(b.reset(&addressing, DISPATCH_LEVEL), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(addressing);
    EXPECT_EQ(seen.reset, DISPATCH_LEVEL);
    b.pnpEvent(NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(seen.event, NdisDevicePnPEventSurpriseRemoved);
    EXPECT_EQ(seen.pnp, PASSIVE_LEVEL);
    b.shutdown();
    EXPECT_EQ(seen.shutdown, PASSIVE_LEVEL);
    // A bugcheck shutdown arrives at HIGH_LEVEL, where the plain one came at PASSIVE_LEVEL. The
    // check after it makes sure the raised level does not outlast the call.
    b.shutdown(NdisShutdownBugCheck);
    EXPECT_EQ(seen.shutdown, HIGH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    b.halt();
}

TEST_F(StackSideTest, MisuseOfTheStackSideThrows) {
    Binding& b = bound();
    // Wrong use of the stack side is the test's own mistake, so it throws instead of being
    // recorded as a driver violation. Each call is tried in a phase that forbids it: restart and
    // send while Bound, then a second initialize, pause, unload and unbind while Paused.
    EXPECT_THROW(b.restart(), std::logic_error) << "not initialised";
    EXPECT_THROW(b.send({list({frame(60)})}), std::logic_error);
    ASSERT_EQ(b.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_THROW(b.initialize(), std::logic_error);
    EXPECT_THROW(b.pause(), std::logic_error) << "only a running adapter is paused";
    EXPECT_THROW(ndis.unloadDriver(), std::logic_error) << "an adapter is not halted";
    EXPECT_THROW(ndis.unbind(b), std::logic_error);
    b.halt();
}

// ---- Pause and restart ------------------------------------------------------------------

TEST_F(StackSideTest, PauseCompletesAtOnceOrLater) {
    Binding& b = running();
    EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b.phase(), AdapterPhase::Paused);
    // This counts NdisMPauseComplete calls, so a pause that succeeds directly adds none. The
    // pending one further down adds one.
    EXPECT_EQ(b.pauseCompletions(), 0u);
    ASSERT_EQ(b.restart(), NDIS_STATUS_SUCCESS);
    fake.pause = [](FakeAdapter&) { return NDIS_STATUS_PENDING; };
    // Serves here only as a way into the driver after pause has returned, so that the completion
    // comes from a later driver call. Until then the phase has to stay at Pausing.
    fake.checkForHang = [](FakeAdapter& a) -> BOOLEAN {
        NdisMPauseComplete(a.handle);
        return FALSE;
    };
    EXPECT_EQ(b.pause(), NDIS_STATUS_PENDING);
    EXPECT_TRUE(b.pausePending());
    EXPECT_EQ(b.phase(), AdapterPhase::Pausing);
    b.checkForHang();
    EXPECT_EQ(b.phase(), AdapterPhase::Paused);
    EXPECT_EQ(b.pauseCompletions(), 1u);
    b.halt();
}

TEST_F(StackSideTest, HaltOfARunningAdapterPausesItFirst) {
    std::vector<std::string> calls;
    fake.pause = [&](FakeAdapter&) {
        calls.push_back("pause");
        return NDIS_STATUS_SUCCESS;
    };
    fake.halt = [&](FakeAdapter& a, NDIS_HALT_ACTION action) {
        calls.push_back(action == NdisHaltDeviceInstanceDeInstalled ? "halt-deinstalled" : "halt");
        // The hook stands in for the fake's own halt, so it has to call defaultHalt itself.
        fake.defaultHalt(a);
    };
    Binding& b = running();
    // The test never calls pause, so the "pause" entry in calls can only come from halt. The
    // action has to reach the handler as well, which the second entry's text shows.
    b.halt(NdisHaltDeviceInstanceDeInstalled);
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "halt-deinstalled"}));
}

// Halt waits for a pending pause as NDIS does: the device finishes its work
// after some device time, interrupts, and the DPC completes the pause.
struct PendingPauseCase {
    const char* name;
    std::uint64_t deviceWorkNs;  // 0: the device never finishes
    // Decides the completion count expected after halt, and whether the run must be clean or
    // report HandlerStatus.
    bool completes;
};

void PrintTo(const PendingPauseCase& c, std::ostream* os) {
    *os << c.name;
}

class HaltWaitsForPauseTest : public PlatformTest, public ::testing::WithParamInterface<PendingPauseCase> {};

// The whole chain has to run inside b.halt(): the pause hook schedules the device's work, the
// clock reaches it, the device interrupts, the isr asks for a DPC and the dpc completes the pause.
// The test never advances the clock itself, so it is halt's waiting that has to move device time.
TEST_P(HaltWaitsForPauseTest, PauseCompletedFromADpcAfterDeviceTime) {
    FakeMiniport::Options o;
    o.claimPorts = true;
    o.connectInterrupt = true;
    bool pending = false;
    fake.pause = [&](FakeAdapter&) {
        pending = true;
        // With 0 nothing is scheduled: no interrupt comes, and halt has to give up at its limit.
        if (GetParam().deviceWorkNs)
            device.clock().schedule(GetParam().deviceWorkNs, [&] { device.raise(1); });
        return NDIS_STATUS_PENDING;
    };
    fake.isr = [](FakeAdapter& a, PBOOLEAN queueDpc) -> BOOLEAN {
        // Cause 1 runs through the whole test: the pause hook raises it, the mask register is set
        // to it before the halt, and here it is written to the status register.
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + FakeDevice::kIntrStatus), 1);
        *queueDpc = TRUE;
        return TRUE;
    };
    fake.dpc = [&](FakeAdapter& a) {
        // The flag is cleared in the same step that tests it, so a further DPC cannot complete the
        // same pause twice.
        if (std::exchange(pending, false))
            NdisMPauseComplete(a.handle);
    };
    Binding& b = running(o);
    {
        // The test writes the port in the driver's place and so needs a scope of its own. It
        // closes before halt, which makes driver calls itself.
        HostCall call(machine);
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(fake.adapter->ioBase) + FakeDevice::kIntrMask),
                          1);
    }
    b.halt();
    // Holds in each case: an adapter whose pause never completes still ends up Halted, and the
    // overrun shows only as a violation.
    EXPECT_EQ(b.phase(), AdapterPhase::Halted);
    EXPECT_EQ(b.pauseCompletions(), GetParam().completes ? 1u : 0u);
    if (GetParam().completes)
        expectClean();
    else
        expectOnly(Rule::HandlerStatus);
}

// Times are in nanoseconds: 10000 is ten microseconds, 50000000000 fifty seconds and 61000000000
// sixty-one seconds. Fifty seconds must still be waited out and sixty-one must not, so a changed
// wait limit has to stay between the two or these cases change with it.
INSTANTIATE_TEST_SUITE_P(Halt, HaltWaitsForPauseTest,
                         ::testing::Values(PendingPauseCase{"AfterTenMicroseconds", 10000, true},
                                           PendingPauseCase{"AfterFiftySeconds", 50000000000ull, true},
                                           PendingPauseCase{"BeyondTheWaitLimit", 61000000000ull, false},
                                           PendingPauseCase{"Never", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Configuration store ---------------------------------------------------------------------

class ConfigTest : public PlatformTest {
protected:
    // The caller owns the handle and must close it, because one left open counts as a leak in the
    // teardown check.
    NDIS_HANDLE open(Binding& b) {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof(o)};
        o.NdisHandle = b.handle();
        NDIS_HANDLE h = nullptr;
        EXPECT_EQ(NdisOpenConfigurationEx(&o, &h), NDIS_STATUS_SUCCESS);
        return h;
    }
    // NDIS_STRING lengths are in bytes, two for each UTF-16 unit: u"Congest" has 7 units and gives
    // 14. An empty optional stands for NDIS_STATUS_FAILURE, and another error status fails the
    // test.
    std::optional<ULONG> read(NDIS_HANDLE h, std::u16string_view name) {
        NDIS_STRING kw{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                       const_cast<PWSTR>(name.data())};
        // PENDING is neither accepted outcome, so a call that left the status unwritten fails the
        // check below.
        NDIS_STATUS s = NDIS_STATUS_PENDING;
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NdisReadConfiguration(&s, &p, h, &kw, NdisParameterInteger);
        if (s != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(s, NDIS_STATUS_FAILURE);
            return std::nullopt;
        }
        EXPECT_EQ(p->ParameterType, NdisParameterInteger);
        return p->ParameterData.IntegerData;
    }
    // Lives as long as the fixture object, so the NDIS calls of these tests are all made within
    // one host call. As a member of the derived class it is built after the base fixture's members
    // and destroyed before them.
    HostCall call{machine};
};

TEST_F(ConfigTest, KeywordsMatchWithoutRegardToCase) {
    Binding& b = bound();
    b.setKeyword("*ReceiveBuffers", 512);
    // Keywords can be set under a narrow or a UTF-16 name and are read back the same way. The
    // value has all 32 bits set and must come back whole.
    b.setKeyword(u"PhyAddress", 0xFFFFFFFF);
    NDIS_HANDLE h = open(b);
    EXPECT_EQ(read(h, u"*ReceiveBuffers"), 512u);
    EXPECT_EQ(read(h, u"*RECEIVEBUFFERS"), 512u);
    EXPECT_EQ(read(h, u"phyaddress"), 0xFFFFFFFFu);
    EXPECT_EQ(read(h, u"Threshold"), std::nullopt);
    // Removed under a different spelling from the one it was set with, and while h is open:
    // removal ignores case too, and a handle opened earlier sees the change.
    b.removeKeyword("*receivebuffers");
    EXPECT_EQ(read(h, u"*ReceiveBuffers"), std::nullopt);
    NdisCloseConfiguration(h);
}

TEST_F(ConfigTest, StoresArePerAdapter) {
    FakeDevice other;
    Binding& b1 = bound();
    Binding& b2 = ndis.bind(other);
    b1.setKeyword("Congest", 1);
    // The handle belongs to b2 while the keyword sits on b1, so a store common to both adapters
    // would give 1 here.
    NDIS_HANDLE h2 = open(b2);
    EXPECT_EQ(read(h2, u"Congest"), std::nullopt);
    NdisCloseConfiguration(h2);
}

TEST_F(ConfigTest, NetworkAddressOverride) {
    Binding& b = bound();
    NDIS_HANDLE h = open(b);
    NDIS_STATUS s;
    PVOID addr = nullptr;
    // Starts at 99 so that the 0 checked below must have been written by the failing call.
    UINT len = 99;
    NdisReadNetworkAddress(&s, &addr, &len, h);
    EXPECT_EQ(s, NDIS_STATUS_FAILURE);
    EXPECT_EQ(len, 0u);
    // Setting, replacing and clearing the address all take effect on the handle that is already
    // open.
    b.setNetworkAddress({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    NdisReadNetworkAddress(&s, &addr, &len, h);
    ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(len, 6u);
    EXPECT_EQ(static_cast<UCHAR*>(addr)[0], 0x02);
    EXPECT_EQ(static_cast<UCHAR*>(addr)[5], 0x55);
    // Kept across the next read, which must not reuse the storage behind it.
    PVOID first = addr;
    b.setNetworkAddress({1, 2, 3, 4, 5});
    NdisReadNetworkAddress(&s, &addr, &len, h);
    EXPECT_EQ(len, 5u) << "handed out as stored; judging it is the driver's job";
    EXPECT_EQ(static_cast<UCHAR*>(first)[5], 0x55) << "an earlier result stays valid until the handle is closed";
    b.clearNetworkAddress();
    NdisReadNetworkAddress(&s, &addr, &len, h);
    EXPECT_EQ(s, NDIS_STATUS_FAILURE);
    NdisCloseConfiguration(h);
}

TEST_F(ConfigTest, HandleNotClosedIsALeakAndClosingTwiceIsReported) {
    Binding& b = bound();
    NDIS_HANDLE h = open(b);
    NdisCloseConfiguration(h);
    // The second close must be reported without disturbing anything: the leak check below still
    // expects exactly one entry.
    NdisCloseConfiguration(h);
    expectOnly(Rule::DoubleFree);
    // The returned handle is dropped on purpose. Nothing can close it any more, so the teardown
    // check has to name it.
    open(b);
    auto v = machine.verifier().checkTeardown();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].message.find("configuration handle"), std::string::npos);
    // The leak was provoked, so its violation is taken here and not left for the fixture to find.
    takeViolations();
}

// ---- Sends ---------------------------------------------------------------------------------------

TEST_F(StackSideTest, SendsOneChainAndRecordsEachCompletion) {
    Binding& b = running();
    // Only its address matters, as a cancel id no other list carries; the value is never read.
    int marker = 0;
    std::vector<PNET_BUFFER_LIST> seen;
    ULONG flagsSeen = 99;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG f) {
        flagsSeen = f;
        for (PNET_BUFFER_LIST x = l; x; x = x->Next)
            seen.push_back(x);
        // Two different statuses on one chain, completed by a single call, show that each list's
        // own status is recorded. Next can be followed without a check because the test sends two
        // lists.
        l->Status = NDIS_STATUS_SUCCESS;
        l->Next->Status = NDIS_STATUS_RESOURCES;
        NdisMSendNetBufferListsComplete(a.handle, l, 0);
    };
    auto lists = b.send({list({frame(60)}), list({frame(70), frame(80)}, &marker)});
    // The driver must get the very lists send returned, in the same order and as one chain.
    EXPECT_EQ(seen, lists);
    EXPECT_EQ(flagsSeen, 0u);
    EXPECT_EQ(fake.lastIrql, PASSIVE_LEVEL);
    auto done = b.sendCompletions();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].list, lists[0]);
    EXPECT_EQ(done[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done[1].status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(done[1].cancelId, &marker);
    EXPECT_EQ(done[0].completeCall, done[1].completeCall) << "one completion call";
    EXPECT_EQ(b.sendsOutstanding(), 0u);
    b.halt();
}

TEST_F(StackSideTest, SendAtDispatchRaisesAndSaysSo) {
    Binding& b = running();
    ULONG flagsSeen = 0;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG f) {
        flagsSeen = f;
        // The third argument tells completeAll that it runs at DISPATCH_LEVEL; the completion
        // record must then carry the matching flag.
        FakeMiniport::completeAll(a, l, true, 0);
    };
    b.send({list({frame(60)})}, true);
    EXPECT_EQ(flagsSeen, ULONG{NDIS_SEND_FLAGS_DISPATCH_LEVEL});
    EXPECT_EQ(fake.lastIrql, DISPATCH_LEVEL);
    EXPECT_EQ(b.sendCompletions()[0].flags, ULONG{NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL});
    EXPECT_EQ(b.sendCompletions()[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    b.halt();
}

TEST_F(StackSideTest, FramesReachTheDriverAsBuilt) {
    Binding& b = running();
    struct Nb {
        std::vector<ULONG> mdlLengths;
        ULONG dataOffset, dataLength, currentMdlOffset;
        std::vector<std::uint8_t> data;
    };
    std::vector<Nb> nbs;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next) {
            // Everything is copied out here because the list is completed before the hook returns
            // and must not be read afterwards.
            Nb x{{}, nb->DataOffset, nb->DataLength, nb->CurrentMdlOffset, {}};
            for (PMDL m = nb->MdlChain; m; m = m->Next)
                x.mdlLengths.push_back(m->ByteCount);
            // CurrentMdlOffset applies to the first MDL only, so skip drops to 0 after it, while
            // left ends the walk once the data is used up. The 100-byte frame gives 24 - 14 = 10
            // bytes, then 30, then 60.
            ULONG skip = nb->CurrentMdlOffset, left = nb->DataLength;
            for (PMDL m = nb->CurrentMdl; m && left; m = m->Next) {
                auto* va = static_cast<std::uint8_t*>(m->MappedSystemVa);
                ULONG n = std::min(m->ByteCount - skip, left);
                x.data.insert(x.data.end(), va + skip, va + skip + n);
                left -= n;
                skip = 0;
            }
            nbs.push_back(x);
        }
        FakeMiniport::completeAll(a, l, false, 0);
    };
    // Splits are offsets into the frame, and the 14 leading bytes sit ahead of it in the first
    // MDL. The lengths are therefore 14 + 10 = 24, 40 - 10 = 30 and 100 - 40 = 60.
    b.send({list({frame(100, {10, 40}, 14), frame(30)})});
    ASSERT_EQ(nbs.size(), 2u);
    EXPECT_EQ(nbs[0].mdlLengths, (std::vector<ULONG>{24, 30, 60}));
    EXPECT_EQ(nbs[0].dataOffset, 14u);
    EXPECT_EQ(nbs[0].currentMdlOffset, 14u);
    EXPECT_EQ(nbs[0].dataLength, 100u);
    EXPECT_EQ(nbs[0].data, bytesOf(100));
    EXPECT_EQ(nbs[1].mdlLengths, (std::vector<ULONG>{30}));
    // A split at 20 lies beyond the end of a 10-byte frame. Such a layout is refused with an
    // exception and not cut to fit.
    EXPECT_THROW(b.send({list({frame(10, {20})})}), std::invalid_argument);
    b.halt();
}

// Long enough a run that completed lists leave the quarantine and serve
// later sends: whatever shape the last send had, a recycled list reaches the
// driver exactly as a new one does, fresh in every field.
TEST_F(StackSideTest, RecycledListsReachTheDriverAsNewOnesDo) {
    Binding& b = running();
    struct Shape {
        NblLayout layout;
        std::vector<std::vector<ULONG>> mdlLengths;  // per NET_BUFFER
        std::vector<std::size_t> lengths;
    };
    // The shapes differ in the number of frames, MDLs and leading bytes, so anything left over
    // from another shape shows up. The second gives 14 + 700 = 714 and 1500 - 700 = 800; the third
    // splits twice at 10, which yields an empty MDL between 10 and 8990 bytes.
    const Shape shapes[] = {
        {list({frame(60)}), {{60}}, {60}},
        {list({frame(1500, {700}, 14), frame(30)}), {{714, 800}, {30}}, {1500, 30}},
        {list({frame(9000, {10, 10})}), {{10, 0, 8990}}, {9000}},
    };
    // Fewer addresses than sends proves that some list was used again. Without that the test would
    // say nothing about recycling.
    std::set<PNET_BUFFER_LIST> distinct;
    // Mismatches are counted and checked once at the end, so a lasting fault gives one failure
    // instead of thousands.
    std::size_t bad = 0;
    // The shape of the send in progress. It has to be set before each send, because the hook
    // compares against it while send is still running.
    const Shape* now = nullptr;
    fake.send = [&](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        distinct.insert(l);
        // The reserved fields are the miniport's to write, so a recycled list could bring back an
        // earlier user's values. Next must be null because each send carries a single list.
        bool ok = l->MiniportReserved[0] == nullptr && l->MiniportReserved[1] == nullptr && l->Next == nullptr;
        std::size_t i = 0;
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next, ++i) {
            // The bound on i comes first, so a surplus NET_BUFFER marks the list as bad instead of
            // indexing past the end of the vector.
            ok = ok && i < now->lengths.size() && nb->DataLength == now->lengths[i] &&
                 nb->MiniportReserved[0] == nullptr;
            std::vector<ULONG> lengths;
            for (PMDL m = nb->MdlChain; m; m = m->Next)
                lengths.push_back(m->ByteCount);
            std::vector<std::uint8_t> data;
            ULONG skip = nb->CurrentMdlOffset, left = nb->DataLength;
            for (PMDL m = nb->CurrentMdl; m && left; m = m->Next) {
                const auto* va = static_cast<const std::uint8_t*>(m->MappedSystemVa);
                const ULONG n = std::min(m->ByteCount - skip, left);
                data.insert(data.end(), va + skip, va + skip + n);
                left -= n;
                skip = 0;
            }
            ok = ok && i < now->mdlLengths.size() && lengths == now->mdlLengths[i] && data == bytesOf(nb->DataLength);
        }
        // Catches the opposite case, a list with too few NET_BUFFERs, which the loop alone would
        // accept.
        ok = ok && i == now->lengths.size();
        bad += ok ? 0 : 1;
        FakeMiniport::completeAll(a, l, false, 0);
    };
    constexpr std::size_t kSends = 6000;
    for (std::size_t n = 0; n < kSends; ++n) {
        now = &shapes[n % 3];
        b.send({now->layout});
    }
    EXPECT_EQ(bad, 0u) << "sends whose list differed from what was asked for";
    EXPECT_LT(distinct.size(), kSends) << "no list was ever recycled";
    EXPECT_EQ(b.sendCompletions().size(), kSends);
    b.halt();
}

TEST_F(StackSideTest, CancelSendReachesTheDriver) {
    Binding& b = running();
    PVOID cancelled = nullptr;
    fake.cancelSend = [&](FakeAdapter&, PVOID id) { cancelled = id; };
    int id = 0;
    // No send is outstanding here: the id is passed on as it is, and finding the lists it belongs
    // to is the driver's job.
    b.cancelSend(&id);
    EXPECT_EQ(cancelled, &id);
    b.halt();
}

// ---- Receives ----------------------------------------------------------------------------------------

class ReceiveTest : public PlatformTest {
protected:
    void SetUp() override {
        b = &running();
        // Lists are recorded one by one but flags and IRQL once per call, so three lists returned
        // together leave three entries in returned and one in each of the others.
        fake.returnLists = [this](FakeAdapter&, PNET_BUFFER_LIST l, ULONG f) {
            for (PNET_BUFFER_LIST x = l; x; x = x->Next)
                returned.push_back(x);
            returnFlags.push_back(f);
            returnIrql.push_back(KeGetCurrentIrql());
        };
        HostCall call(machine);
        kit.make(b->handle(), bytesOf(60, 9), 3);
    }
    // The kit was made on this adapter's handle, so it is destroyed while the adapter still
    // exists. The inner scope ends that host call before halt begins, and the base class comes
    // last.
    void TearDown() override {
        {
            HostCall call(machine);
            kit.destroy();
        }
        b->halt();
        PlatformTest::TearDown();
    }
    // The chain is linked anew each time and then cut after n lists, so one test can indicate
    // different numbers in turn. n must lie between 1 and the 3 lists made in SetUp.
    void indicate(ULONG flags = 0, int n = 3) {
        HostCall call(machine);
        kit.chain();
        kit.lists[n - 1]->Next = nullptr;
        insideIndication = true;
        NdisMIndicateReceiveNetBufferLists(b->handle(), kit.lists[0], 0, n, flags);
        insideIndication = false;
        // Taken before the HostCall scope closes, since its end runs the deferred returns. The
        // count therefore covers only lists that came back during the indication itself.
        returnedInside = returned.size();
    }

    Binding* b = nullptr;
    RxKit kit;
    std::vector<PNET_BUFFER_LIST> returned;
    std::vector<ULONG> returnFlags;
    std::vector<KIRQL> returnIrql;
    bool insideIndication = false;
    std::size_t returnedInside = 0;
};

TEST_F(ReceiveTest, IndicationsAreRecordedWithACopyOfTheirFrames) {
    b->setReceivePolicy(ReceivePolicy::hold());
    indicate();
    auto r = b->receives();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].list, kit.lists[0]);
    EXPECT_EQ(r[2].list, kit.lists[2]);
    EXPECT_EQ(r[0].bytes, bytesOf(60, 9));
    // The count and the indication belong to the call and not to the list, so the three records
    // share them.
    EXPECT_EQ(r[0].count, 3u);
    EXPECT_EQ(r[0].flags, 0u);
    EXPECT_EQ(r[0].indication, r[2].indication);
    b->returnHeld();  // the miniport may rewrite its buffers once they are back
    std::memset(kit.va, 0, 60);
    EXPECT_EQ(b->receives()[0].bytes, bytesOf(60, 9)) << "copied at indication time";
}

// A reader that takes the records into the same room again and again (the
// bridge, the benchmarks) sees each time only what was indicated since, even
// where a shorter frame lands in a longer one's room.
TEST_F(ReceiveTest, RecordsTakenIntoKeptRoomHoldOnlyTheNewFrames) {
    Binding::DataRecords records;
    indicate();
    b->takeDataRecords(records);
    ASSERT_EQ(records.receives.size(), 3u);
    EXPECT_EQ(records.receives[2].bytes, bytesOf(60, 9));
    // Nothing was indicated since, so this take must also clear the three records the first one
    // left in the same object.
    b->takeDataRecords(records);
    EXPECT_TRUE(records.receives.empty()) << "each take holds what arrived since the last";
    const std::vector<std::uint8_t> shorter = bytesOf(20, 4);
    // The buffer may be rewritten here because the default policy gave the lists back before
    // indicate returned.
    std::memcpy(kit.va, shorter.data(), shorter.size());
    // Only the length shrinks to 20; the other 40 of the 60 bytes still hold the old frame. A copy
    // that ignored the length would bring them along.
    NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(kit.lists[0])) = ULONG(shorter.size());
    indicate(0, 1);
    b->takeDataRecords(records);
    ASSERT_EQ(records.receives.size(), 1u);
    EXPECT_EQ(records.receives[0].list, kit.lists[0]);
    EXPECT_EQ(records.receives[0].bytes, shorter);
    EXPECT_EQ(records.receives[0].frames, (std::vector<std::vector<std::uint8_t>>{shorter}));
    EXPECT_TRUE(records.completions.empty());
}

TEST_F(ReceiveTest, ReturnAtOnceGivesTheListsBackAfterTheHostCall) {
    // No policy is set, so this is the default. The lists come back when the scope inside indicate
    // closes, all three in one call and after returnedInside was taken.
    indicate();
    EXPECT_EQ(returnedInside, 0u);
    ASSERT_EQ(returned.size(), 3u);
    EXPECT_EQ(returned, kit.lists);
    EXPECT_EQ(returnFlags, (std::vector<ULONG>{0}));
    EXPECT_EQ(returnIrql, (std::vector<KIRQL>{PASSIVE_LEVEL}));
    EXPECT_TRUE(b->heldReceives().empty());
}

TEST_F(ReceiveTest, ReturnAtOnceAtDispatchLevel) {
    b->setReceivePolicy(ReceivePolicy::returnAtOnce(true));
    indicate();
    // The flag and the actual level are checked apart, since a driver may rely on the flag without
    // asking for the IRQL.
    EXPECT_EQ(returnFlags, (std::vector<ULONG>{NDIS_RETURN_FLAGS_DISPATCH_LEVEL}));
    EXPECT_EQ(returnIrql, (std::vector<KIRQL>{DISPATCH_LEVEL}));
}

TEST_F(ReceiveTest, ReturnInsideTheIndication) {
    b->setReceivePolicy(ReceivePolicy::returnInside());
    indicate();
    // The return handler was entered from within NdisMIndicateReceiveNetBufferLists, so the lists
    // are already counted when that call comes back.
    EXPECT_EQ(returnedInside, 3u);
    EXPECT_EQ(returnFlags, (std::vector<ULONG>{0})) << "the indication was made at PASSIVE_LEVEL";
}

TEST_F(ReceiveTest, HoldUntilTheTestReturns) {
    b->setReceivePolicy(ReceivePolicy::hold());
    indicate();
    EXPECT_TRUE(returned.empty());
    EXPECT_EQ(b->heldReceives(), kit.lists);
    // A limited return takes lists from the front, in the order they were indicated, and leaves
    // the third for the call that names it.
    EXPECT_EQ(b->returnHeld(2), 2u);
    EXPECT_EQ(returned, (std::vector<PNET_BUFFER_LIST>{kit.lists[0], kit.lists[1]}));
    b->returnNetBufferLists({kit.lists[2]}, true);
    EXPECT_EQ(returned.size(), 3u);
    EXPECT_EQ(returnFlags.back(), ULONG{NDIS_RETURN_FLAGS_DISPATCH_LEVEL});
    EXPECT_THROW(b->returnNetBufferLists({kit.lists[2]}), std::logic_error) << "not held any more";
}

TEST_F(ReceiveTest, ReturnLaterOnceTheClockHasMoved) {
    b->setReceivePolicy(ReceivePolicy::returnLater(1000000));
    indicate();
    EXPECT_TRUE(returned.empty());
    // Stops one short of the delay of 1000000; the single step after it reaches the delay exactly,
    // and the return is due then.
    machine.advance(999999);
    EXPECT_TRUE(returned.empty());
    machine.advance(1);
    EXPECT_EQ(returned.size(), 3u);
}

TEST_F(ReceiveTest, ListsIndicatedWithTheResourcesFlagAreNeverKept) {
    b->setReceivePolicy(ReceivePolicy::hold());
    // With this flag NDIS has the lists only for the length of the call, and the driver takes them
    // back without a return call. The flag must win over the hold policy: the frames are recorded,
    // but no list is held or returned.
    indicate(NDIS_RECEIVE_FLAGS_RESOURCES);
    EXPECT_EQ(b->receives().size(), 3u);
    EXPECT_TRUE(b->heldReceives().empty());
    EXPECT_EQ(b->returnHeld(), 0u);
    std::uint8_t byte = 0;
    EXPECT_TRUE(device.dmaWrite(static_cast<PhysAddr>(kit.pa.QuadPart), &byte, 1)) << "the buffer is the driver's";
    EXPECT_TRUE(returned.empty());
}

TEST_F(ReceiveTest, PauseThatWaitsForHeldListsCompletesWhenTheyComeBack) {
    b->setReceivePolicy(ReceivePolicy::hold());
    indicate();
    fake.pause = [](FakeAdapter&) { return NDIS_STATUS_PENDING; };
    fake.returnLists = [this](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
        for (PNET_BUFFER_LIST x = l; x; x = x->Next)
            returned.push_back(x);
        // Completes the pause with the last list, as a real miniport would. One list back leaves
        // the pause pending; the next call brings the other two, which makes 3.
        if (returned.size() == 3)
            NdisMPauseComplete(a.handle);
    };
    EXPECT_EQ(b->pause(), NDIS_STATUS_PENDING);
    b->returnHeld(1);
    EXPECT_TRUE(b->pausePending());
    b->returnHeld();
    EXPECT_EQ(b->phase(), AdapterPhase::Paused);
    EXPECT_EQ(b->pauseCompletions(), 1u);
    ASSERT_EQ(b->restart(), NDIS_STATUS_SUCCESS);
    // TearDown halts a running adapter, which pauses it first. A hook that still returned PENDING
    // would then wait for a completion that no further list triggers.
    fake.pause = [](FakeAdapter&) { return NDIS_STATUS_SUCCESS; };
}

// ---- OID requests -------------------------------------------------------------------------------------

TEST_F(StackSideTest, QueryAndSetCarryTheirBuffers) {
    Binding& b = running();
    OidResult q = b.query(OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.bytesWritten, 4u);
    ASSERT_EQ(q.buffer.size(), 4u);
    EXPECT_EQ(q.buffer[0], 0x78);
    EXPECT_FALSE(q.pending());
    EXPECT_EQ(q.finalStatus(), NDIS_STATUS_SUCCESS);
    // Two bytes are too few for the four-byte answer, and bytesNeeded tells the caller what size
    // to retry with.
    OidResult shortQ = b.query(OID_GEN_LINK_SPEED, 2);
    EXPECT_EQ(shortQ.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortQ.bytesNeeded, 4u);
    OidResult s = b.set(OID_GEN_CURRENT_PACKET_FILTER, {0x0F, 0, 0, 0});
    EXPECT_EQ(s.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.bytesRead, 4u);
    b.halt();
}

TEST_F(StackSideTest, MethodRequestsHaveInputAndOutput) {
    Binding& b = running();
    ULONG methodSeen = 0, inSeen = 0, outSeen = 0;
    fake.oid = [&](FakeAdapter&, PNDIS_OID_REQUEST r) {
        auto& m = r->DATA.METHOD_INFORMATION;
        methodSeen = m.MethodId;
        inSeen = m.InputBufferLength;
        outSeen = m.OutputBufferLength;
        // A method request has a single buffer for both directions, so this output overwrites the
        // first input byte. The input length is read separately, from its own field.
        static_cast<UCHAR*>(m.InformationBuffer)[0] = 0xAA;
        m.BytesRead = inSeen;
        m.BytesWritten = 1;
        return NDIS_STATUS_SUCCESS;
    };
    OidResult r = b.method(0xFFA0C905, 7, {1, 2}, 8);
    EXPECT_EQ(methodSeen, 7u);
    EXPECT_EQ(inSeen, 2u);
    EXPECT_EQ(outSeen, 8u);
    EXPECT_EQ(r.bytesRead, 2u);
    EXPECT_EQ(r.bytesWritten, 1u);
    // The result keeps the full output room of 8 bytes; bytesWritten says that only the first was
    // filled.
    EXPECT_EQ(r.buffer.size(), 8u);
    EXPECT_EQ(r.buffer[0], 0xAA);
    b.halt();
}

TEST_F(StackSideTest, PendingRequestFinishesWithItsCompletion) {
    Binding& b = running();
    PNDIS_OID_REQUEST held = nullptr;
    PVOID cancelled = nullptr;
    fake.oid = [&](FakeAdapter&, PNDIS_OID_REQUEST r) {
        held = r;
        return NDIS_STATUS_PENDING;
    };
    fake.cancelOid = [&](FakeAdapter&, PVOID id) { cancelled = id; };
    // Stands in for later work in the driver, completing the request once set has returned.
    fake.checkForHang = [&](FakeAdapter& a) -> BOOLEAN {
        // Has to be written before the completion call, which hands the request back to the stack.
        held->DATA.SET_INFORMATION.BytesRead = 4;
        NdisMOidRequestComplete(a.handle, held, NDIS_STATUS_SUCCESS);
        return FALSE;
    };
    OidResult r = b.set(OID_PNP_SET_POWER, {1, 0, 0, 0});
    EXPECT_EQ(r.status, NDIS_STATUS_PENDING);
    EXPECT_TRUE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_PENDING);
    // Cancelling only passes the id on. The request stays open until the driver completes it, here
    // with success.
    b.cancelOid(r.requestId);
    EXPECT_EQ(cancelled, r.requestId);
    b.checkForHang();
    // r was handed out before the completion, yet pending and finalStatus follow the request.
    // completed then gives a result with the final status and byte count.
    EXPECT_FALSE(r.pending());
    EXPECT_EQ(r.finalStatus(), NDIS_STATUS_SUCCESS);
    OidResult done = r.completed();
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done.bytesRead, 4u);
    auto c = b.oidCompletions();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].oid, ULONG{OID_PNP_SET_POWER});
    EXPECT_EQ(c[0].requestId, r.requestId);
    b.halt();
}

TEST_F(StackSideTest, RequestStillPendingAtHaltIsReported) {
    Binding& b = running();
    b.setHangCheck(false);  // the clock stands still: no request time-out, only the halt sees it
    fake.oid = [](FakeAdapter&, PNDIS_OID_REQUEST) { return NDIS_STATUS_PENDING; };
    b.set(OID_PNP_SET_POWER, {1, 0, 0, 0});
    b.halt();
    expectOnly(Rule::OwnedAtHalt);
}

TEST_F(StackSideTest, HaltWaitsForARequestCompletedAfterDeviceTime) {
    Binding& b = running();
    PNDIS_OID_REQUEST pending = nullptr;
    fake.oid = [&](FakeAdapter& a, PNDIS_OID_REQUEST r) {
        pending = r;
        // The device finishes the work after 2 ms of its own time.
        device.clock().schedule(2000000, [&, h = a.handle] {
            // h was copied when the work was scheduled, because the hook's parameter a is out of
            // scope by the time this runs.
            NdisMOidRequestComplete(h, std::exchange(pending, nullptr), NDIS_STATUS_SUCCESS);
        });
        return NDIS_STATUS_PENDING;
    };
    b.set(OID_PNP_SET_POWER, {1, 0, 0, 0});
    b.halt();
    // Null only if the scheduled work ran, and it can have run only while halt waited, since the
    // test never advances the clock.
    EXPECT_EQ(pending, nullptr);
    expectClean();
}

// ---- Status, removal, event log ----------------------------------------------------------------------

TEST_F(StackSideTest, StatusIndicationsAreCopiedAndLinkStatesDecoded) {
    Binding& b = running();
    {
        HostCall call(machine);
        NDIS_LINK_STATE ls{};
        ls.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1, sizeof(ls)};
        ls.MediaConnectState = MediaConnectStateConnected;
        ls.MediaDuplexState = MediaDuplexStateFull;
        ls.XmitLinkSpeed = ls.RcvLinkSpeed = 100000000;
        NDIS_STATUS_INDICATION ind{};
        ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1, sizeof(ind)};
        ind.SourceHandle = b.handle();
        ind.StatusCode = NDIS_STATUS_LINK_STATE;
        ind.StatusBuffer = &ls;
        ind.StatusBufferSize = sizeof(ls);
        NdisMIndicateStatusEx(b.handle(), &ind);
        ls.MediaConnectState = MediaConnectStateDisconnected;  // after the call: not seen
    }
    auto s = b.statusIndications();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].code, NDIS_STATUS_LINK_STATE);
    // The raw bytes are kept beside the decoded link state, so a test can check either.
    EXPECT_EQ(s[0].buffer.size(), sizeof(NDIS_LINK_STATE));
    ASSERT_TRUE(s[0].linkState.has_value());
    EXPECT_EQ(s[0].linkState->MediaConnectState, MediaConnectStateConnected);
    EXPECT_EQ(b.linkStates().size(), 1u);
    EXPECT_EQ(b.linkStates()[0].XmitLinkSpeed, 100000000u);
    b.halt();
}

TEST_F(StackSideTest, RemovalRequestsAndEventLogEntriesAreRecordedPerAdapter) {
    FakeDevice other;
    Binding& b = running();
    Binding& b2 = ndis.bind(other);
    {
        HostCall call(machine);
        EXPECT_EQ(NdisMRemoveMiniport(b.handle()), NDIS_STATUS_SUCCESS);
        // The number after the code says how many values follow: 1 records {0x103}, 0 an empty
        // list and 2 {0x501, 0x7}. It must match the arguments, since a variadic callee cannot
        // count them itself.
        NdisWriteErrorLogEntry(b.handle(), NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 1, 0x103);
        NdisWriteErrorLogEntry(b.handle(), NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS, 0);
        NdisWriteErrorLogEntry(b2.handle(), NDIS_ERROR_CODE_HARDWARE_FAILURE, 2, 0x501, 0x7);
    }
    EXPECT_EQ(b.removeRequests(), 1u);
    auto log = b.eventLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, ULONG{NDIS_ERROR_CODE_ADAPTER_NOT_FOUND});
    EXPECT_EQ(log[0].values, (std::vector<ULONG>{0x103}));
    EXPECT_TRUE(log[1].values.empty());
    ASSERT_EQ(b2.eventLog().size(), 1u);
    EXPECT_EQ(b2.eventLog()[0].values, (std::vector<ULONG>{0x501, 0x7}));
    b.clearRecords();
    EXPECT_TRUE(b.eventLog().empty());
    b.halt();
}

// ---- Host calls ---------------------------------------------------------------------------------------

TEST_F(StackSideTest, HostCallScopeRunsTheEndOfCallWorkForDirectCalls) {
    FakeMiniport::Options o;
    o.registerDma = true;
    int completions = 0;
    fake.sharedMemoryComplete = [&](FakeAdapter& a, PVOID va, PNDIS_PHYSICAL_ADDRESS pa, ULONG len, PVOID) {
        ++completions;
        // Freed as soon as it arrives, because the test keeps no address with which to free the
        // block later.
        NdisMFreeSharedMemory(a.handle, len, TRUE, va, *pa);
    };
    Binding& b = running(o);
    {
        HostCall outer(machine);
        {
            HostCall inner(machine);
            // The request's completion is end-of-call work: it stays queued when inner closes and
            // runs when outer does.
            NdisMAllocateSharedMemoryAsync(fake.adapter->dma, 128, TRUE, nullptr);
        }
        EXPECT_EQ(completions, 0) << "only the outermost scope ends the host call";
    }
    EXPECT_EQ(completions, 1);
    b.halt();
}

}  // namespace
}  // namespace emu::test
