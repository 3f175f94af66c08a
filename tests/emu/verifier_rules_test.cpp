// Every verifier rule: a wrong call sequence records exactly that rule, and
// the corresponding correct sequence records nothing.
#include <set>

#include "rule_case.h"
#include "rx_kit.h"

namespace emu::test {
namespace {

// Indicates one list at the IRQL with the flags; the stack gives it back at once.
void indicateAt(RuleTest& t, Binding& b, KIRQL irql, ULONG flags) {
    RxKit kit;
    HostCall call(t.m());
    kit.make(b.handle(), frame60());
    // The IRQL is raised around the indication alone, so the kit is made and destroyed at the
    // caller's own level.
    KIRQL old = t.m().raiseIrql(irql);
    // With the resources flag the driver owns the list again as soon as the call returns, which is
    // why the kit can be destroyed without waiting for a return.
    NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, flags | NDIS_RECEIVE_FLAGS_RESOURCES);
    t.m().lowerIrql(old);
    kit.destroy();
}

// Each entry holds a name, the rule, a sequence that must record that rule and nothing else, and a
// close variant that must record nothing. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits or underscores. A rule may have several entries, as
// IrqlFlagMismatch does.
const RuleCase kCases[] = {
    {"IrqlPlatformCall", Rule::IrqlPlatformCall,
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         KSPIN_LOCK l = 0;
         KIRQL old = KfAcquireSpinLock(&l);
         UCHAR buf[4];
         NdisMGetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 0, buf, 4);  // allowed at DISPATCH
         PVOID va = nullptr;
         NDIS_PHYSICAL_ADDRESS pa{};
         NdisMAllocateSharedMemory(b.handle(), 64, FALSE, &va, &pa);  // PASSIVE only
         KfReleaseSpinLock(&l, old);
         // Freed after the lock is released, back at PASSIVE_LEVEL, so the allocation is the one
         // call made at the wrong level.
         NdisMFreeSharedMemory(b.handle(), 64, FALSE, va, pa);
     },
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         PVOID va = nullptr;
         NDIS_PHYSICAL_ADDRESS pa{};
         NdisMAllocateSharedMemory(b.handle(), 64, FALSE, &va, &pa);
         NdisMFreeSharedMemory(b.handle(), 64, FALSE, va, pa);
     }},
    {"IrqlHandlerReturn", Rule::IrqlHandlerReturn,
     [](RuleTest& t) {
         t.drv().restart = [](FakeAdapter& a) {
             // The old IRQL is dropped on purpose. The release below frees the lock without
             // lowering the IRQL, so the handler returns with no lock held and only its level is
             // wrong.
             KfAcquireSpinLock(&a.lock);
             KefReleaseSpinLockFromDpcLevel(&a.lock);  // stays at DISPATCH_LEVEL
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().restart = [](FakeAdapter& a) {
             KIRQL old = KfAcquireSpinLock(&a.lock);
             KfReleaseSpinLock(&a.lock, old);
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.halt();
     }},
    {"IrqlFlagMismatch", Rule::IrqlFlagMismatch,
     [](RuleTest& t) {
         // The `true` claims DISPATCH_LEVEL in the completion's flags, while the send below
         // arrives under it.
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) { FakeMiniport::completeAll(a, l, true, 0); };
         Binding& b = t.up();
         b.send({oneFrame()}, false);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         // One send below DISPATCH_LEVEL and one at it: a flag that matches the level is accepted
         // both times.
         b.send({oneFrame()}, false);
         b.send({oneFrame()}, true);
         // Left clear at DISPATCH_LEVEL the flag only promises nothing: NDIS
         // allows it, and it is counted.
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) { FakeMiniport::completeAll(a, l, false, 0); };
         // The counter is compared with its value here, because earlier calls may already have
         // raised it.
         std::size_t before = t.m().verifier().dispatchFlagsLeftClear();
         b.send({oneFrame()}, true);
         EXPECT_EQ(t.m().verifier().dispatchFlagsLeftClear(), before + 1);
         b.send({oneFrame()}, false);
         EXPECT_EQ(t.m().verifier().dispatchFlagsLeftClear(), before + 1) << "clear below DISPATCH_LEVEL is exact";
         b.halt();
     }},
    {"ReceiveFlagSetBelowDispatch", Rule::IrqlFlagMismatch,
     [](RuleTest& t) {
         Binding& b = t.up();
         // The flag says DISPATCH_LEVEL but the call is made at PASSIVE_LEVEL, the same mismatch
         // as for sends, reached through the receive path.
         indicateAt(t, b, PASSIVE_LEVEL, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         indicateAt(t, b, DISPATCH_LEVEL, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
         std::size_t before = t.m().verifier().dispatchFlagsLeftClear();
         // Leaving the flag out at DISPATCH_LEVEL is no violation on this path either; it only
         // adds one to the counter.
         indicateAt(t, b, DISPATCH_LEVEL, 0);
         EXPECT_EQ(t.m().verifier().dispatchFlagsLeftClear(), before + 1);
         b.halt();
     }},
    {"LockReleaseNotHeld", Rule::LockReleaseNotHeld,
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK a = 0, b = 0;
         KIRQL old = KfAcquireSpinLock(&a);
         // `b` was never taken. This release leaves the IRQL alone, so the release of `a` that
         // follows is still a correct one and adds no second violation.
         KefReleaseSpinLockFromDpcLevel(&b);
         KfReleaseSpinLock(&a, old);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK a = 0, b = 0;
         KIRQL old = KfAcquireSpinLock(&a);
         KefAcquireSpinLockAtDpcLevel(&b);
         KefReleaseSpinLockFromDpcLevel(&b);
         KfReleaseSpinLock(&a, old);
     }},
    {"LockReacquire", Rule::LockReacquire,
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK l = 0;
         KIRQL old = KfAcquireSpinLock(&l);
         // A thread that already owns a spin lock would wait for itself forever. Here the attempt
         // is recorded and the run goes on, and the single release below is enough to leave the
         // lock free.
         KefAcquireSpinLockAtDpcLevel(&l);
         KfReleaseSpinLock(&l, old);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK l = 0;
         KIRQL old = KfAcquireSpinLock(&l);
         KfReleaseSpinLock(&l, old);
         // Taking the same lock again is fine once it has been released in between; only nesting
         // breaks the rule.
         old = KfAcquireSpinLock(&l);
         KfReleaseSpinLock(&l, old);
     }},
    {"LockHeldOnReturn", Rule::LockHeldOnReturn,
     [](RuleTest& t) {
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
             FakeMiniport::completeAll(a, l, true, 0);
             // Taken after the completion, so that no lock is held across a call into NDIS and
             // only the return with the lock held is recorded.
             KefAcquireSpinLockAtDpcLevel(&a.lock);
         };
         Binding& b = t.up();
         // Sent at DISPATCH_LEVEL, because the handler uses the acquire that expects to be there
         // already and does not raise the IRQL.
         b.send({oneFrame()}, true);
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
             FakeMiniport::completeAll(a, l, true, 0);
             KefAcquireSpinLockAtDpcLevel(&a.lock);
             KefReleaseSpinLockFromDpcLevel(&a.lock);
         };
         Binding& b = t.up();
         b.send({oneFrame()}, true);
         b.halt();
     }},
    {"LockOrderInversion", Rule::LockOrderInversion,
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK a = 0, b = 0;
         // This nesting teaches the verifier the order `a` before `b`.
         KIRQL old = KfAcquireSpinLock(&a);
         KefAcquireSpinLockAtDpcLevel(&b);
         KefReleaseSpinLockFromDpcLevel(&b);
         KfReleaseSpinLock(&a, old);
         // The reverse nesting. One thread cannot deadlock here, as both locks are free by now;
         // the order learnt above is what makes it a violation.
         old = KfAcquireSpinLock(&b);
         KefAcquireSpinLockAtDpcLevel(&a);
         KefReleaseSpinLockFromDpcLevel(&a);
         KfReleaseSpinLock(&b, old);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK a = 0, b = 0;
         // The second pass repeats the learnt order, which must not count as a new or conflicting
         // one.
         for (int i = 0; i < 2; ++i) {
             KIRQL old = KfAcquireSpinLock(&a);
             KefAcquireSpinLockAtDpcLevel(&b);
             KefReleaseSpinLockFromDpcLevel(&b);
             KfReleaseSpinLock(&a, old);
         }
         KIRQL old = KfAcquireSpinLock(&b);  // alone: no order implied
         KfReleaseSpinLock(&b, old);
     }},
    {"LockHeldAcrossNdisCall", Rule::LockHeldAcrossNdisCall,
     [](RuleTest& t) {
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
             // The lock spans the completion, which hands control to NDIS. The correct variant
             // uses the same calls but releases before completing.
             KefAcquireSpinLockAtDpcLevel(&a.lock);
             FakeMiniport::completeAll(a, l, true, 0);
             KefReleaseSpinLockFromDpcLevel(&a.lock);
         };
         Binding& b = t.up();
         b.send({oneFrame()}, true);
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
             KefAcquireSpinLockAtDpcLevel(&a.lock);
             KefReleaseSpinLockFromDpcLevel(&a.lock);
             FakeMiniport::completeAll(a, l, true, 0);
         };
         Binding& b = t.up();
         b.send({oneFrame()}, true);
         b.halt();
     }},
    {"BadTag", Rule::BadTag,
     [](RuleTest& t) {
         HostCall call(t.m());
         // Only the tag differs from the correct variant. The block is freed afterwards, so no
         // leak is recorded beside the bad tag.
         PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 32, 0x6b6f6f42, NormalPoolPriority);
         NdisFreeMemory(p, 0, 0);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 32, kTag, NormalPoolPriority);
         NdisFreeMemory(p, 0, 0);
     }},
    {"DoubleFree", Rule::DoubleFree,
     [](RuleTest& t) {
         HostCall call(t.m());
         PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 32, kTag, NormalPoolPriority);
         NdisFreeMemory(p, 0, 0);
         // The address was handed out once and already given back, which sets this apart from
         // FreeUnknown, where it was never handed out.
         NdisFreeMemory(p, 0, 0);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 32, kTag, NormalPoolPriority);
         // The length may be given, as here, or be 0, as in the other cases; neither records
         // anything.
         NdisFreeMemory(p, 32, 0);
     }},
    {"FreeUnknown", Rule::FreeUnknown,
     [](RuleTest& t) {
         HostCall call(t.m());
         // A valid address, but of a local variable that no allocation call ever returned.
         int local = 0;
         NdisFreeMemory(&local, 0, 0);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         NdisFreeMemory(NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, NormalPoolPriority), 0, 0);
     }},
    {"ResourceLeak", Rule::ResourceLeak,
     [](RuleTest& t) {
         // With the handler emptied, whatever initialization acquired is still registered when the
         // halt has finished.
         t.drv().halt = [](FakeAdapter&, NDIS_HALT_ACTION) {};  // frees nothing
         Binding& b = t.up();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         b.halt();
     }},
    {"SharedMemoryFreeMismatch", Rule::SharedMemoryFreeMismatch,
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         PVOID va = nullptr;
         NDIS_PHYSICAL_ADDRESS pa{};
         NdisMAllocateSharedMemory(b.handle(), 256, TRUE, &va, &pa);
         // Size and addresses match the allocation; only the cached argument changed, from TRUE to
         // FALSE.
         NdisMFreeSharedMemory(b.handle(), 256, FALSE, va, pa);
     },
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         PVOID va = nullptr;
         NDIS_PHYSICAL_ADDRESS pa{};
         NdisMAllocateSharedMemory(b.handle(), 256, TRUE, &va, &pa);
         NdisMFreeSharedMemory(b.handle(), 256, TRUE, va, pa);
     }},
    {"NblPoolBusy", Rule::NblPoolBusy,
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         RxKit kit;
         kit.make(b.handle(), frame60());
         // The kit's list still belongs to this pool, so the pool is busy when it is freed.
         NdisFreeNetBufferListPool(kit.pool);
         // Forgotten here, so that `destroy` is not given a pool that is already gone.
         kit.pool = nullptr;
         kit.destroy();
     },
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         RxKit kit;
         kit.make(b.handle(), frame60());
         kit.destroy();
     }},
    {"BadObjectHeader", Rule::BadObjectHeader,
     [](RuleTest& t) {
         HostCall call(t.m());
         NET_BUFFER_LIST_POOL_PARAMETERS p{};
         // The size in the header is checked before the pool is made, so the call returns null and
         // there is nothing to free.
         p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 4};  // too small
         p.fAllocateNetBuffer = TRUE;
         p.PoolTag = kTag;
         EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &p), nullptr);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         NET_BUFFER_LIST_POOL_PARAMETERS p{};
         // Same type and revision as above; the full structure size is what makes the header
         // acceptable.
         p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(p)};
         p.fAllocateNetBuffer = TRUE;
         p.PoolTag = kTag;
         NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &p);
         EXPECT_NE(pool, nullptr);
         NdisFreeNetBufferListPool(pool);
     }},
    {"InvalidHandle", Rule::InvalidHandle,
     [](RuleTest& t) {
         HostCall call(t.m());
         // A non-null pointer that names no adapter. The call must refuse it and report 0 bytes
         // read, where a real handle gives 4.
         int bogus = 0;
         UCHAR buf[4];
         EXPECT_EQ(NdisMGetBusData(&bogus, PCI_WHICHSPACE_CONFIG, 0, buf, 4), 0u);
     },
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         UCHAR buf[4];
         EXPECT_EQ(NdisMGetBusData(b.handle(), PCI_WHICHSPACE_CONFIG, 0, buf, 4), 4u);
     }},
    {"InvalidParameter", Rule::InvalidParameter,
     [](RuleTest& t) {
         HostCall call(t.m());
         // An MDL has to describe memory, so a null address with a length of 64 is refused. The
         // null result leaves nothing to free.
         EXPECT_EQ(NdisAllocateMdl(nullptr, nullptr, 64), nullptr);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         char buffer[64];
         // The MDL is freed at once; the buffer stays the caller's and has to outlive it.
         NdisFreeMdl(NdisAllocateMdl(nullptr, buffer, sizeof buffer));
     }},
    {"CallOutOfState", Rule::CallOutOfState,
     [](RuleTest& t) {
         // The attributes are well formed, so only the moment is wrong: registration attributes
         // belong to initialization, and the restart handler runs after it.
         t.drv().restart = [](FakeAdapter& a) {
             NDIS_MINIPORT_ADAPTER_ATTRIBUTES attrs{};
             attrs.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 1,
                                                    sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
             attrs.RegistrationAttributes.MiniportAdapterContext = &a;
             NdisMSetMiniportAttributes(a.handle, &attrs);
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         b.halt();
     }},
    {"SendCompletedTwice", Rule::SendCompletedTwice,
     [](RuleTest& t) {
         t.drv().send = [](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) {
             FakeMiniport::completeAll(a, l, true, 0);
             // The call before this one gave the list back, so the driver names a list that it no
             // longer owns.
             NdisMSendNetBufferListsComplete(a.handle, l, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
         };
         Binding& b = t.up();
         b.send({oneFrame()}, true);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         // Two sends, each with its own list completed once, show that a second completion as such
         // is not the violation.
         b.send({oneFrame()}, true);
         b.send({oneFrame()}, true);
         b.halt();
     }},
    {"SendCompletedNotOwned", Rule::SendCompletedNotOwned,
     [](RuleTest& t) {
         Binding& b = t.up();
         HostCall call(t.m());
         // A list made on the spot that the stack never sent to this driver, unlike the one in
         // SendCompletedTwice, which was once the driver's.
         NET_BUFFER_LIST stranger{};
         NdisMSendNetBufferListsComplete(b.handle(), &stranger, 0);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         // Two frames in one send: the driver owns both, so both may be completed.
         b.send({oneFrame(), oneFrame()});
         b.halt();
     }},
    {"ReceiveWhilePaused", Rule::ReceiveWhilePaused,
     [](RuleTest& t) {
         // `init` leaves the adapter paused, while `up` also restarts it, so this receive comes
         // too early.
         Binding& b = t.init();
         HostCall call(t.m());
         RxKit kit;
         kit.make(b.handle(), frame60());
         NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
         kit.destroy();
         b.halt();
     },
     [](RuleTest& t) {
         // A receive indicated before the restart handler has returned (on a
         // machine, another processor's deferred procedure once the miniport
         // said running) is a restarting adapter's, and allowed.
         t.drv().restart = [](FakeAdapter& a) {
             // The kit lives only inside the handler. That works because the resources flag gives
             // the list back before the indication returns.
             RxKit kit;
             kit.make(a.handle, frame60());
             NdisMIndicateReceiveNetBufferLists(a.handle, kit.chain(), 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
             kit.destroy();
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         HostCall call(t.m());
         RxKit kit;
         kit.make(b.handle(), frame60());
         NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
         kit.destroy();
         b.halt();
     }},
    {"ReceiveListStillHeld", Rule::ReceiveListStillHeld,
     [](RuleTest& t) {
         Binding& b = t.up();
         // Under the hold policy the stack keeps an indicated list until `returnHeld`. With flags
         // of 0 the list really changes hands, so the driver may neither indicate nor destroy it
         // before then.
         b.setReceivePolicy(ReceivePolicy::hold());
         RxKit kit;
         {
             HostCall call(t.m());
             kit.make(b.handle(), frame60());
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
             // The same list again while the stack still holds it from the line above.
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
         }
         // Brings the list back to the driver; only then can the kit be destroyed.
         b.returnHeld();
         HostCall call(t.m());
         kit.destroy();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         b.setReceivePolicy(ReceivePolicy::hold());
         RxKit kit;
         {
             HostCall call(t.m());
             kit.make(b.handle(), frame60());
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
         }
         b.returnHeld();
         {
             HostCall call(t.m());
             // The very same list as before, allowed now because it was returned in between.
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
         }
         b.returnHeld();
         HostCall call(t.m());
         kit.destroy();
         b.halt();
     }},
    {"ReceiveCountMismatch", Rule::ReceiveCountMismatch,
     [](RuleTest& t) {
         Binding& b = t.up();
         HostCall call(t.m());
         RxKit kit;
         // The chain carries two lists, but the indication below announces one. The correct
         // variant passes 2 for the same chain.
         kit.make(b.handle(), frame60(), 2);
         NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
         kit.destroy();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         HostCall call(t.m());
         RxKit kit;
         kit.make(b.handle(), frame60(), 2);
         NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 2, NDIS_RECEIVE_FLAGS_RESOURCES);
         kit.destroy();
         b.halt();
     }},
    {"OwnedAtHalt", Rule::OwnedAtHalt,
     [](RuleTest& t) {
         // Paused, so that no pause before the halt sees the send first.
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST, ULONG) {};  // keeps the list forever
         // `init` stops short of the restart, so the adapter is still paused when the send arrives
         // and is halted without another pause.
         Binding& b = t.init();
         b.send({oneFrame()});
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.init();
         b.send({oneFrame()});
         b.halt();
     }},
    {"PauseCompleteNotPending", Rule::PauseCompleteNotPending,
     [](RuleTest& t) {
         // The hang check serves as a way to run driver code at a chosen moment. No pause has been
         // asked for, so there is none to complete.
         t.drv().checkForHang = [](FakeAdapter& a) -> BOOLEAN {
             NdisMPauseComplete(a.handle);
             return FALSE;
         };
         Binding& b = t.up();
         b.checkForHang();
         b.halt();
     },
     [](RuleTest& t) {
         // The handler leaves the pause pending, and the hang check below finishes it from a
         // separate call.
         t.drv().pause = [](FakeAdapter&) { return NDIS_STATUS_PENDING; };
         t.drv().checkForHang = [](FakeAdapter& a) -> BOOLEAN {
             NdisMPauseComplete(a.handle);
             return FALSE;
         };
         Binding& b = t.up();
         EXPECT_EQ(b.pause(), NDIS_STATUS_PENDING);
         b.checkForHang();
         // The completion and not the handler's return is what moves the adapter to Paused.
         EXPECT_EQ(b.phase(), AdapterPhase::Paused);
         b.halt();
     }},
    {"PauseCompletedTwiceInsidePause", Rule::PauseCompleteNotPending,
     [](RuleTest& t) {
         // The first completion comes before the handler has returned PENDING and is accepted all
         // the same. The second finds no pause left to complete, so the count stays at 1.
         t.drv().pause = [](FakeAdapter& a) {
             NdisMPauseComplete(a.handle);
             NdisMPauseComplete(a.handle);
             return NDIS_STATUS_PENDING;
         };
         Binding& b = t.up();
         b.pause();
         EXPECT_EQ(b.pauseCompletions(), 1u);
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().pause = [](FakeAdapter& a) {
             NdisMPauseComplete(a.handle);
             return NDIS_STATUS_PENDING;
         };
         Binding& b = t.up();
         b.pause();
         EXPECT_EQ(b.pauseCompletions(), 1u);
         EXPECT_EQ(b.phase(), AdapterPhase::Paused);
         b.halt();
     }},
    {"OidCompleteNotPending", Rule::OidCompleteNotPending,
     [](RuleTest& t) {
         // The handler completes the request and then also returns a final status. Only a request
         // answered with NDIS_STATUS_PENDING may be completed by a call.
         t.drv().oid = [](FakeAdapter& a, PNDIS_OID_REQUEST r) {
             NdisMOidRequestComplete(a.handle, r, NDIS_STATUS_SUCCESS);
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
         b.halt();
     },
     [](RuleTest& t) {
         // Static so that two handlers without captures can share it. It carries the request from
         // the one that leaves it pending to the one that completes it, and is cleared because it
         // outlives the test.
         static PNDIS_OID_REQUEST pendingRequest;
         pendingRequest = nullptr;
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             pendingRequest = r;
             return NDIS_STATUS_PENDING;
         };
         t.drv().checkForHang = [](FakeAdapter& a) -> BOOLEAN {
             NdisMOidRequestComplete(a.handle, pendingRequest, NDIS_STATUS_SUCCESS);
             return FALSE;
         };
         Binding& b = t.up();
         OidResult r = b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
         EXPECT_TRUE(r.pending());
         // Runs the completion. The result `r` obtained earlier then yields the final status,
         // although the call that returned it is long over.
         b.checkForHang();
         EXPECT_EQ(r.finalStatus(), NDIS_STATUS_SUCCESS);
         b.halt();
     }},
    {"IndicationAfterHalt", Rule::IndicationAfterHalt,
     [](RuleTest& t) {
         Binding& b = t.up();
         b.halt();
         HostCall call(t.m());
         // The handle is that of an adapter already halted; the same call is correct in the
         // variant, where it comes before the halt.
         statusLink(b.handle());
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         {
             HostCall call(t.m());
             // The inner block ends this host call before the halt starts.
             statusLink(b.handle());
         }
         b.halt();
     }},
    {"HandlerStatus", Rule::HandlerStatus,
     [](RuleTest& t) {
         // A pause handler may answer with success or pending only, because a pause is not allowed
         // to fail.
         t.drv().pause = [](FakeAdapter&) { return NDIS_STATUS_FAILURE; };
         Binding& b = t.up();
         b.pause();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         b.halt();
     }},
    {"DriverNotDeregistered", Rule::DriverNotDeregistered,
     [](RuleTest& t) {
         // The unload handler normally takes back the registration made in DriverEntry; emptied,
         // it leaves the driver registered after the unload.
         t.drv().unload = [] {};
         ASSERT_EQ(t.stack().loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
         t.stack().unloadDriver();
     },
     [](RuleTest& t) {
         ASSERT_EQ(t.stack().loadDriver(&FakeMiniport::DriverEntry), NDIS_STATUS_SUCCESS);
         t.stack().unloadDriver();
     }},
    {"DmaOutsideMapping", Rule::DmaOutsideMapping,
     [](RuleTest& t) {
         t.justBound();
         std::uint8_t buf[16];
         // No mapping covers this address, so the device's read is refused and returns false,
         // leaving nothing useful in `buf`.
         EXPECT_FALSE(t.dev().dmaRead(0x123456789000ull, buf, sizeof buf));
     },
     [](RuleTest& t) {
         Binding& b = t.justBound();
         HostCall call(t.m());
         PVOID va = nullptr;
         NDIS_PHYSICAL_ADDRESS pa{};
         NdisMAllocateSharedMemory(b.handle(), 64, FALSE, &va, &pa);
         std::uint8_t buf[16];
         // The device is given the physical address and not `va`. The 16 bytes lie inside the 64
         // that were allocated.
         EXPECT_TRUE(t.dev().dmaRead(static_cast<PhysAddr>(pa.QuadPart), buf, sizeof buf));
         NdisMFreeSharedMemory(b.handle(), 64, FALSE, va, pa);
     }},
    {"DmaIntoHeldReceiveBuffer", Rule::DmaIntoHeldReceiveBuffer,
     [](RuleTest& t) {
         Binding& b = t.up();
         b.setReceivePolicy(ReceivePolicy::hold());
         RxKit kit;
         {
             HostCall call(t.m());
             kit.make(b.handle(), frame60());
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
         }
         std::uint8_t junk[8] = {};
         // Eight bytes from offset 4 fall inside the frame that the stack still holds, so the
         // write is refused.
         EXPECT_FALSE(t.dev().dmaWrite(static_cast<PhysAddr>(kit.pa.QuadPart) + 4, junk, sizeof junk));
         // The stack has to give the list back before the kit can be destroyed.
         b.returnHeld();
         HostCall call(t.m());
         kit.destroy();
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         b.setReceivePolicy(ReceivePolicy::hold());
         RxKit kit;
         {
             HostCall call(t.m());
             kit.make(b.handle(), frame60());
             NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
         }
         std::uint8_t junk[8] = {};
         // Past the frame's MDL, the buffer is the driver's.
         EXPECT_TRUE(t.dev().dmaWrite(static_cast<PhysAddr>(kit.pa.QuadPart) + 100, junk, sizeof junk));
         b.returnHeld();
         // The same offset that is refused while the list is held is writable once it has been
         // returned.
         EXPECT_TRUE(t.dev().dmaWrite(static_cast<PhysAddr>(kit.pa.QuadPart) + 4, junk, sizeof junk));
         HostCall call(t.m());
         kit.destroy();
         b.halt();
     }},
    {"PortOutsideRange", Rule::PortOutsideRange,
     [](RuleTest& t) {
         Binding& b = t.init();
         // The port number is taken straight from the assigned resources. The default options do
         // not claim the range, so the number is valid but not yet the driver's to use, and the
         // read gives 0xFF.
         auto port = b.resources()->PartialDescriptors[0].u.Port.Start.LowPart;
         HostCall call(t.m());
         EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(port))), 0xFF);
         b.halt();
     },
     [](RuleTest& t) {
         FakeMiniport::Options o;
         o.claimPorts = true;
         Binding& b = t.init(o);
         // A known value in the first register shows that the read below reached the device and
         // not just any port.
         t.dev().regs[0] = 0x5A;
         HostCall call(t.m());
         // `ioBase` is what claiming the range gave the driver, and the address it must use in
         // place of the raw port number.
         EXPECT_EQ(READ_PORT_UCHAR(static_cast<PUCHAR>(t.drv().adapter->ioBase)), 0x5A);
         b.halt();
     }},
};

INSTANTIATE_TEST_SUITE_P(Rules, RuleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RuleNames, EveryRuleHasADistinctStableName) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        auto n = ruleName(static_cast<Rule>(i));
        // The fallback name marks a rule missing from the name function, and a failed insert marks
        // two rules that share a name. The loop relies on the rules being numbered from 0 without
        // gaps.
        EXPECT_NE(n, "unknown-rule");
        EXPECT_TRUE(names.insert(n).second) << n;
    }
    // One name is pinned literally, since the names appear in reports and in the expected text of
    // death tests.
    EXPECT_EQ(ruleName(Rule::LockOrderInversion), "lock-order-inversion");
}

TEST(RuleCoverage, EveryRuleHasACaseOrADedicatedTest) {
    // Collects the rules of every case table, adds those tested elsewhere by hand, and then walks
    // all rules. A newly added rule therefore fails here until it has a case or an entry.
    std::set<Rule> covered;
    for (const auto& c : kCases)
        covered.insert(c.rule);
    for (const auto& c : contractCases())
        covered.insert(c.rule);
    // An entry made by hand only states that a test exists; nothing checks it. It has to go when
    // that test goes.
    covered.insert(Rule::LockReleaseOtherThread);  // verifier_rules_thread_test.cpp
    for (const auto& c : resourceClaimCases())
        covered.insert(c.rule);
    for (const auto& c : receivedListCases())
        covered.insert(c.rule);
    for (const auto& c : isrSharedCases())
        covered.insert(c.rule);
    covered.insert(Rule::WaitNeverSatisfied);  // a death test: time_test.cpp
    covered.insert(Rule::InterruptStorm);      // interrupts_test.cpp
    covered.insert(Rule::FreedWhileMapped);    // freed_memory_test.cpp
    covered.insert(Rule::FreedWhileLockHeld);  // freed_memory_test.cpp
    covered.insert(Rule::RunawayWork);         // a death test: time_test.cpp
    covered.insert(Rule::StackPointerMoved);   // the image build: tests/image/driver_call_test.cpp
    for (std::size_t i = 0; i < kRuleCount; ++i)
        EXPECT_TRUE(covered.count(static_cast<Rule>(i))) << ruleName(static_cast<Rule>(i));
}

class VerifierTest : public PlatformTest {};

TEST_F(VerifierTest, ViolationsCarryTheCallAndTheAdapter) {
    Binding& b = bound();
    {
        HostCall call(machine);
        // The lock is here only to raise the IRQL to DISPATCH_LEVEL, which makes the allocation a
        // violation.
        KSPIN_LOCK l = 0;
        KIRQL old = KfAcquireSpinLock(&l);
        PVOID va;
        NDIS_PHYSICAL_ADDRESS pa;
        NdisMAllocateSharedMemory(b.handle(), 16, FALSE, &va, &pa);
        KfReleaseSpinLock(&l, old);
        NdisMFreeSharedMemory(b.handle(), 16, FALSE, va, pa);
    }
    auto v = machine.verifier().violations();
    // Exactly one: neither the lock calls nor the free at PASSIVE_LEVEL may add another.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].context.find("NdisMAllocateSharedMemory"), std::string::npos) << v[0].context;
    // IRQL 2 is DISPATCH_LEVEL, where the acquired lock put the thread.
    EXPECT_NE(v[0].context.find("IRQL 2"), std::string::npos) << v[0].context;
    EXPECT_TRUE(machine.verifier().hasViolation(Rule::IrqlPlatformCall));
    EXPECT_EQ(machine.verifier().count(Rule::IrqlPlatformCall), 1u);
    EXPECT_NE(machine.verifier().report().find("irql-platform-call"), std::string::npos);
    // Takes the recorded violations out, so the report that follows has to be the empty one.
    takeViolations();
    EXPECT_EQ(machine.verifier().report(), "verifier: no violations\n");
}

TEST_F(VerifierTest, TeardownNamesEveryLeakOnce) {
    HostCall call(machine);
    PVOID p = NdisAllocateMemoryWithTagPriority(nullptr, 24, kTag, NormalPoolPriority);
    // Checked while the block is still allocated, so the leak is provoked without tearing the
    // machine down.
    auto first = machine.verifier().checkTeardown();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].rule, Rule::ResourceLeak);
    EXPECT_NE(first[0].message.find("24 bytes"), std::string::npos);
    // The second check finds the same block still there, yet the result stays at one entry.
    EXPECT_EQ(machine.verifier().checkTeardown().size(), 1u);  // not reported twice
    // Clears the leak that was provoked, and the block is then freed so that the final teardown
    // has none to find.
    takeViolations();
    NdisFreeMemory(p, 0, 0);
}

TEST_F(VerifierTest, FailedInitializationMustReleaseEverything) {
    fake.initialize = [](NDIS_HANDLE h, PNDIS_MINIPORT_INIT_PARAMETERS) {
        // The pointer is dropped, so nothing can free this block any more once the handler fails.
        NdisAllocateMemoryWithTagPriority(h, 100, kTag, NormalPoolPriority);
        return NDIS_STATUS_RESOURCES;
    };
    Binding& b = bound();
    EXPECT_EQ(b.initialize(), NDIS_STATUS_RESOURCES);
    // After a failed initialization the adapter is back where it was before, and NDIS does not
    // call the halt handler. The initialize handler has to undo its own work.
    EXPECT_EQ(b.phase(), AdapterPhase::Bound);
    expectOnly(Rule::ResourceLeak);
}

}  // namespace
}  // namespace emu::test
