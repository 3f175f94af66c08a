// The rules that hold a miniport to NDIS's contracts: what must be true when
// a pause completes, how requests and their buffers are handled, what a send
// completion and an indication must look like, what a crash shutdown may do
// and what follows a removal request. Each case provokes exactly its rule;
// its correct sequence records nothing.
#include <cstring>

#include "rule_case.h"
#include "rx_kit.h"

namespace emu::test {
namespace {

PNET_BUFFER_LIST g_kept = nullptr;  // a list a case's miniport keeps for later

// Frees the kit's lists from test code. The HostCall is held around this just as it is around the
// cases' direct calls into NDIS; handlers need none of their own. The lists must have come back
// from the stack first, so the callers call returnHeld before this.
void destroyKit(RuleTest& t, RxKit& kit) {
    HostCall call(t.m());
    kit.destroy();
}

// The scatter/gather lists delivered to the miniport and not yet freed.
std::vector<PSCATTER_GATHER_LIST> g_lists;

FakeMiniport::Options withDma() {
    FakeMiniport::Options o;
    o.registerDma = true;
    return o;
}

// Maps the list's first NET_BUFFER `times` times, giving each list back at
// once if freeEach.
void mapEach(FakeAdapter& a, PNET_BUFFER_LIST l, int times, bool freeEach) {
    // The mappings are made one after another on the same NET_BUFFER. Without freeEach they pile
    // up in g_lists, so two rounds leave two live lists for one buffer, which freeLists must give
    // back later.
    for (int i = 0; i < times; ++i) {
        // The list is not returned by this call but arrives through processSgList, which
        // sendsMapped points at g_lists. Since g_lists.back() is read straight afterwards, the
        // callback has to have run before this returns.
        NdisMAllocateNetBufferSGList(a.dma, l->FirstNetBuffer, nullptr, 0, nullptr, 0);
        if (freeEach) {
            NdisMFreeNetBufferSGList(a.dma, g_lists.back(), l->FirstNetBuffer);
            // A list that was given back must leave g_lists, or freeLists would free it a second
            // time.
            g_lists.pop_back();
        }
    }
}

// Gives back whatever mapEach left mapped. The NET_BUFFER is passed by itself rather than reached
// through its list, because one case calls this after the list was completed and its fields can no
// longer be read.
void freeLists(FakeAdapter& a, PNET_BUFFER nb) {
    for (PSCATTER_GATHER_LIST sg : g_lists)
        NdisMFreeNetBufferSGList(a.dma, sg, nb);
    g_lists.clear();
}

// A miniport whose send path maps each frame and then runs `finish`.
void sendsMapped(RuleTest& t, std::function<void(FakeAdapter&, PNET_BUFFER_LIST)> finish) {
    // g_lists is shared by the cases in this process, so it starts empty here. A leftover pointer
    // would otherwise be freed against an adapter that never mapped it.
    g_lists.clear();
    // Installed before the adapter comes up, so the first mapping already finds it. It captures
    // nothing and hands the list over through the global, which lets mapEach and freeLists stay
    // plain functions.
    t.drv().processSgList = [](FakeAdapter&, PSCATTER_GATHER_LIST sg, PVOID) { g_lists.push_back(sg); };
    t.drv().send = [finish](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) { finish(a, l); };
    Binding& b = t.up(withDma());
    // The true goes together with the true that the mapping cases pass to completeAll. Cases that
    // send without this argument pass false there, so change the two together.
    b.send({oneFrame()}, true);
    b.halt();
}

// The miniport keeps one send for ms of virtual time, then completes it.
void keepOneSendFor(RuleTest& t, std::uint64_t ms) {
    // Cleared first so that a send that never reaches the handler leaves null here and not a list
    // from an earlier case.
    g_kept = nullptr;
    t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
    Binding& b = t.up();
    b.send({oneFrame()});
    // SendTimeout runs this with 31000 ms, which must be recorded, and with 29000 ms, which must
    // not. The limit therefore lies within a second of 30 s, and the two runs differ in nothing
    // but the time.
    t.m().advanceMs(ms);
    {
        HostCall call(t.m());
        // The list goes back before the halt even when it is late, so the time it was kept is the
        // one thing wrong with the sequence.
        FakeMiniport::completeAll(*t.drv().adapter, g_kept, false, NDIS_STATUS_SUCCESS);
    }
    b.halt();
}

// The miniport keeps one request pending for ms of virtual time.
void keepOneRequestFor(RuleTest& t, std::uint64_t ms) {
    // Static so that the handler below can store into it without capturing. The value outlives the
    // case, but each run's handler overwrites it before it is used.
    static PNDIS_OID_REQUEST held;
    t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
        held = r;
        return NDIS_STATUS_PENDING;
    };
    Binding& b = t.up();
    // The four bytes are the 32-bit filter value 1 in little-endian order. The handler answers
    // pending, so the request stays open while the clock moves on.
    b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
    // RequestTimeout passes 13000 ms to break the rule and 11000 ms to keep it, which puts the
    // limit between them, within a second of 12 s.
    t.m().advanceMs(ms);
    {
        HostCall call(t.m());
        // Completes the request with a final status before the halt, so that no request is still
        // open when the adapter goes down.
        NdisMOidRequestComplete(b.handle(), held, NDIS_STATUS_SUCCESS);
    }
    b.halt();
}

// Indicates one list of a fresh kit (with the resources flag, so nothing is
// held) after `spoil` changed it, then frees the kit.
void indicateSpoiled(RuleTest& t, std::function<void(PNET_BUFFER_LIST)> spoil) {
    Binding& b = t.up();
    {
        HostCall call(t.m());
        RxKit kit;
        kit.make(b.handle(), frame60());
        PNET_BUFFER_LIST l = kit.chain();
        PNET_BUFFER nb = l->FirstNetBuffer;
        // The NET_BUFFER is copied by value and the source handle separately, because spoil may
        // change either and the kit must be destroyed in the state it was built in. A spoil that
        // alters another field of the list would not be undone here, so a new case of that kind
        // needs its field saved as well.
        const NET_BUFFER saved = *nb;
        const NDIS_HANDLE source = l->SourceHandle;
        spoil(l);
        // With the resources flag the list belongs to the miniport again as soon as this returns.
        // That is what makes it legal to restore the fields and free the kit right below, with no
        // return handler involved.
        NdisMIndicateReceiveNetBufferLists(b.handle(), l, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
        *nb = saved;
        l->SourceHandle = source;
        kit.destroy();
    }
    b.halt();
}

// Indicates a link state whose indication `spoil` changed.
void indicateLinkState(RuleTest& t, std::function<void(NDIS_STATUS_INDICATION&, NDIS_LINK_STATE&)> spoil) {
    Binding& b = t.up();
    {
        HostCall call(t.m());
        // The spoil function gets both the outer indication and the link state it carries, so a
        // case can damage either layer while the other stays correct.
        statusLink(b.handle(), spoil);
    }
    b.halt();
}

// A miniport whose send handler is `send`; one frame is sent, then the
// adapter halted.
void sendOne(RuleTest& t, std::function<void(FakeAdapter&, PNET_BUFFER_LIST)> send) {
    // The handler keeps its own copy of the function. Each function passed in must complete the
    // list itself, since nothing here does so before the halt.
    t.drv().send = [send](FakeAdapter& a, PNET_BUFFER_LIST l, ULONG) { send(a, l); };
    Binding& b = t.up();
    b.send({oneFrame()});
    b.halt();
}

// Shuts the adapter down with the action, the miniport's handler doing `work`.
void shutDown(RuleTest& t, NDIS_SHUTDOWN_ACTION action, std::function<void(FakeAdapter&)> work) {
    t.drv().shutdown = [work](FakeAdapter& a, NDIS_SHUTDOWN_ACTION) { work(a); };
    FakeMiniport::Options o;
    // Both options are needed by the work the cases do: maskDevice writes through ioBase, and the
    // synchronizing cases pass the interrupt handle.
    o.claimPorts = true;
    o.connectInterrupt = true;
    Binding& b = t.up(o);
    b.shutdown(action);
    // The halt still follows the shutdown, so that what was claimed at initialization is released
    // in the usual way whatever the shutdown handler did.
    b.halt();
}

// The shutdown work that is allowed even in a crash: one 16-bit port write that masks the
// interrupts and a 10 microsecond busy wait. It takes no lock and makes no NDIS call, so it serves
// as the correct sequence for the shutdown rules. Keep it that way, or those cases would record a
// violation of their own.
void maskDevice(FakeAdapter& a) {
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + FakeDevice::kIntrMask), 0);
    KeStallExecutionProcessor(10);
}

// Stands in as the routine to run in step with the interrupt. Its work and result do not matter to
// the cases, which are about whether the synchronizing call may be made at all.
BOOLEAN NTAPI nothingToSynchronize(PVOID) {
    return TRUE;
}

// Each row holds a name, the rule it is about, a sequence that breaks the rule and a sequence that
// keeps it. Two rows may share a rule, as the three for ForbiddenInShutdown do. The names become
// test names, so they must be unique and made of letters, digits or underscores.
const std::vector<RuleCase> kContractCases = {
    {"PauseWithSendsOwned", Rule::PauseWithSendsOwned,
     [](RuleTest& t) {
         g_kept = nullptr;
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
         Binding& b = t.up();
         b.send({oneFrame()});
         // The pause reports success at once while g_kept is still with the miniport, and that is
         // the violation. The completion below comes too late to prevent it and only lets the halt
         // run with no send outstanding.
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         {
             HostCall call(t.m());
             FakeMiniport::completeAll(*t.drv().adapter, g_kept, false, NDIS_STATUS_SUCCESS);
         }
         b.halt();
     },
     [](RuleTest& t) {
         g_kept = nullptr;
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
         t.drv().pause = [](FakeAdapter& a) {
             // The kept list is completed inside the pause handler, before it returns success, so
             // no send is owned at the moment the pause counts as complete.
             FakeMiniport::completeAll(a, g_kept, false, NDIS_STATUS_PAUSED);
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.send({oneFrame()});
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         b.halt();
     }},
    {"PauseWithReceivesHeld", Rule::PauseWithReceivesHeld,
     [](RuleTest& t) {
         Binding& b = t.up();
         RxKit kit;
         indicateHeld(t, b, kit);
         // The stack still holds the indicated lists when this pause succeeds. They are returned
         // and the kit destroyed afterwards, in that order, so that nothing else is wrong.
         EXPECT_EQ(b.pause(), NDIS_STATUS_SUCCESS);
         b.returnHeld();
         destroyKit(t, kit);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         // Pending leaves the pause open until the return handler finishes it, which is how a
         // miniport waits for lists the stack still holds.
         t.drv().pause = [](FakeAdapter&) { return NDIS_STATUS_PENDING; };
         t.drv().returnLists = [&b](FakeAdapter& a, PNET_BUFFER_LIST, ULONG) {
             // Returns can also arrive when no pause is under way, and completing a pause then
             // would be a mistake of its own.
             if (b.pausePending())
                 NdisMPauseComplete(a.handle);
         };
         RxKit kit;
         indicateHeld(t, b, kit);
         EXPECT_EQ(b.pause(), NDIS_STATUS_PENDING);
         // Returning the lists runs the handler above, which completes the pause, so the adapter
         // is already paused at the next line without the clock being advanced.
         b.returnHeld();
         EXPECT_EQ(b.phase(), AdapterPhase::Paused);
         destroyKit(t, kit);
         b.halt();
     }},
    {"RequestBytesBeyondBuffer", Rule::RequestBytesBeyondBuffer,
     [](RuleTest& t) {
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             auto& q = r->DATA.QUERY_INFORMATION;
             *static_cast<ULONG*>(q.InformationBuffer) = 1;
             // For the 4-byte query this claims 5 bytes written. The handler stored only 4, so the
             // buffer itself is intact and the report alone is wrong.
             q.BytesWritten = q.InformationBufferLength + 1;
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.query(OID_GEN_LINK_SPEED, 4);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         b.query(OID_GEN_LINK_SPEED, 4);
         OidResult r = b.query(OID_GEN_LINK_SPEED, 2);  // BytesNeeded beyond it, with a failure
         EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
         // The low half of a 64-bit counter in a 4-byte buffer, with success.
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             auto& q = r->DATA.QUERY_INFORMATION;
             *static_cast<ULONG*>(q.InformationBuffer) = 7;
             q.BytesWritten = 4;
             // BytesNeeded may exceed the buffer, even together with success: 8 needed and 4
             // written into 4 bytes is correct. The limit applies to BytesWritten.
             q.BytesNeeded = 8;
             return NDIS_STATUS_SUCCESS;
         };
         EXPECT_EQ(b.query(OID_GEN_XMIT_OK, 4).status, NDIS_STATUS_SUCCESS);
         b.halt();
     }},
    {"RequestCompletedPending", Rule::RequestCompletedPending,
     [](RuleTest& t) {
         static PNDIS_OID_REQUEST held;
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             held = r;
             return NDIS_STATUS_PENDING;
         };
         Binding& b = t.up();
         b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
         HostCall call(t.m());
         // Pending says that a completion will come later, so it cannot be the status of the
         // completion itself. The correct sequence below uses a failure status, which is a valid
         // final answer.
         NdisMOidRequestComplete(b.handle(), held, NDIS_STATUS_PENDING);
         b.halt();
     },
     [](RuleTest& t) {
         static PNDIS_OID_REQUEST held;
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             held = r;
             return NDIS_STATUS_PENDING;
         };
         Binding& b = t.up();
         OidResult r = b.set(OID_GEN_CURRENT_PACKET_FILTER, {1, 0, 0, 0});
         HostCall call(t.m());
         NdisMOidRequestComplete(b.handle(), held, NDIS_STATUS_NOT_SUPPORTED);
         // The result was handed out while the request was still pending, yet it gives the status
         // passed to the later completion.
         EXPECT_EQ(r.finalStatus(), NDIS_STATUS_NOT_SUPPORTED);
         b.halt();
     }},
    {"RequestBufferOverrun", Rule::RequestBufferOverrun,
     [](RuleTest& t) {
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             auto& q = r->DATA.QUERY_INFORMATION;
             // Writes 7 bytes into the 6-byte buffer, while BytesWritten below still says 6. The
             // report is in order, so the overrun shows only in the byte behind the buffer.
             std::memset(q.InformationBuffer, 0x11, q.InformationBufferLength + 1);
             q.BytesWritten = q.InformationBufferLength;
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         b.query(OID_GEN_VENDOR_DESCRIPTION, 6);
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().oid = [](FakeAdapter&, PNDIS_OID_REQUEST r) {
             auto& q = r->DATA.QUERY_INFORMATION;
             std::memset(q.InformationBuffer, 0x11, q.InformationBufferLength);
             q.BytesWritten = q.InformationBufferLength;
             return NDIS_STATUS_SUCCESS;
         };
         Binding& b = t.up();
         OidResult r = b.query(OID_GEN_VENDOR_DESCRIPTION, 6);
         EXPECT_EQ(r.buffer, std::vector<std::uint8_t>(6, 0x11));
         b.halt();
     }},
    {"SendCompletedWithSgList", Rule::SendCompletedWithSgList,
     [](RuleTest& t) {
         sendsMapped(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             PNET_BUFFER nb = l->FirstNetBuffer;  // the list is poisoned once completed
             mapEach(a, l, 1, false);
             // The completion comes while one scatter/gather list is still mapped, which breaks
             // the rule. The list is then freed late but not lost, so no mapping is left at the
             // halt.
             FakeMiniport::completeAll(a, l, true, NDIS_STATUS_SUCCESS);
             freeLists(a, nb);
         });
     },
     [](RuleTest& t) {
         sendsMapped(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             mapEach(a, l, 1, false);
             // The mapping goes back first, because completing the send gives the NET_BUFFER away.
             freeLists(a, l->FirstNetBuffer);
             FakeMiniport::completeAll(a, l, true, NDIS_STATUS_SUCCESS);
         });
     }},
    {"SgListTwice", Rule::SgListTwice,
     [](RuleTest& t) {
         sendsMapped(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             // Both mappings are live at once on one NET_BUFFER. They are freed before the
             // completion so that SendCompletedWithSgList is not provoked too.
             mapEach(a, l, 2, false);
             freeLists(a, l->FirstNetBuffer);
             FakeMiniport::completeAll(a, l, true, NDIS_STATUS_SUCCESS);
         });
     },
     [](RuleTest& t) {
         sendsMapped(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             mapEach(a, l, 2, true);  // a retry after giving the first list back
             FakeMiniport::completeAll(a, l, true, NDIS_STATUS_SUCCESS);
         });
     }},
    {"SendListAltered", Rule::SendListAltered,
     [](RuleTest& t) {
         sendOne(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             l->FirstNetBuffer->DataLength -= 4;  // "strips the FCS" and forgets to put it back
             FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
         });
     },
     [](RuleTest& t) {
         sendOne(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             // A temporary change is allowed. What counts is that the length is back to its old
             // value by the time the list is completed.
             l->FirstNetBuffer->DataLength -= 4;
             l->FirstNetBuffer->DataLength += 4;
             l->MiniportReserved[0] = l->FirstNetBuffer;  // the miniport's own fields are free to use
             FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
         });
     }},
    {"TouchedAfterCompletion", Rule::TouchedAfterCompletion,
     [](RuleTest& t) {
         sendOne(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             // The list belongs to the sender from here on. That includes the miniport's reserved
             // fields, which were free to use a moment before.
             FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
             l->MiniportReserved[1] = nullptr;  // bookkeeping one step too late
         });
     },
     [](RuleTest& t) {
         sendOne(t, [](FakeAdapter& a, PNET_BUFFER_LIST l) {
             l->MiniportReserved[1] = nullptr;
             FakeMiniport::completeAll(a, l, false, NDIS_STATUS_SUCCESS);
         });
     }},
    {"ResetCompleteNotPending", Rule::ResetCompleteNotPending,
     [](RuleTest& t) {
         Binding& b = t.up();
         {
             HostCall call(t.m());
             // No reset was asked for, so there is nothing this could complete.
             NdisMResetComplete(b.handle(), NDIS_STATUS_SUCCESS, FALSE);
         }
         b.halt();
     },
     [](RuleTest& t) {
         t.drv().reset = [](FakeAdapter&, PBOOLEAN) { return NDIS_STATUS_PENDING; };
         Binding& b = t.up();
         // A pending answer is what opens the span in which NdisMResetComplete may be called, and
         // resetPending is checked on both sides of that call.
         EXPECT_EQ(b.reset(), NDIS_STATUS_PENDING);
         EXPECT_TRUE(b.resetPending());
         {
             HostCall call(t.m());
             NdisMResetComplete(b.handle(), NDIS_STATUS_SUCCESS, FALSE);
         }
         EXPECT_FALSE(b.resetPending());
         b.halt();
     }},
    {"SendTimeout", Rule::SendTimeout,
     [](RuleTest& t) { keepOneSendFor(t, 31000); },
     [](RuleTest& t) { keepOneSendFor(t, 29000); }},
    {"RequestTimeout", Rule::RequestTimeout,
     [](RuleTest& t) { keepOneRequestFor(t, 13000); },
     [](RuleTest& t) { keepOneRequestFor(t, 11000); }},
    {"ReceiveListForeign", Rule::ReceiveListForeign,
     [](RuleTest& t) {
         g_kept = nullptr;
         t.drv().send = [](FakeAdapter&, PNET_BUFFER_LIST l, ULONG) { g_kept = l; };
         Binding& b = t.up();
         b.send({oneFrame()});
         {
             HostCall call(t.m());  // "loops back" the frame by indicating the sent list itself
             // The list came from the sender and not from a receive pool of this adapter, so the
             // miniport may not indicate it. The resources flag means the stack does not keep it,
             // and the miniport can still complete it as the send it is.
             NdisMIndicateReceiveNetBufferLists(b.handle(), g_kept, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES);
             FakeMiniport::completeAll(*t.drv().adapter, g_kept, false, NDIS_STATUS_SUCCESS);
         }
         b.halt();
     },
     [](RuleTest& t) { indicateSpoiled(t, [](PNET_BUFFER_LIST) {}); }},
    {"ReceiveListWithoutSource", Rule::ReceiveListMalformed,
     [](RuleTest& t) { indicateSpoiled(t, [](PNET_BUFFER_LIST l) { l->SourceHandle = nullptr; }); },
     [](RuleTest& t) { indicateSpoiled(t, [](PNET_BUFFER_LIST) {}); }},
    {"ReceiveListBeyondItsMdls", Rule::ReceiveListMalformed,
     [](RuleTest& t) {
         indicateSpoiled(t, [](PNET_BUFFER_LIST l) {
             // DataOffset counts from the start of the MDL chain and CurrentMdlOffset from the
             // current MDL. With a single MDL they must be equal, so both are moved; changing one
             // alone would be a different error.
             l->FirstNetBuffer->DataOffset = 4;  // 60 bytes of data from offset 4 of a 60-byte MDL
             l->FirstNetBuffer->CurrentMdlOffset = 4;
         });
     },
     [](RuleTest& t) {
         indicateSpoiled(t, [](PNET_BUFFER_LIST l) {
             l->FirstNetBuffer->DataOffset = 4;  // the frame starts 4 bytes in, and is 4 bytes shorter
             l->FirstNetBuffer->CurrentMdlOffset = 4;
             // Offset 4 plus the remaining 56 bytes ends at 60, exactly the end of the MDL, and is
             // therefore still valid.
             l->FirstNetBuffer->DataLength -= 4;
         });
     }},
    {"LinkStateTooSmall", Rule::StatusIndicationMalformed,
     [](RuleTest& t) {
         // The buffer itself is whole, but its stated size no longer covers an NDIS_LINK_STATE.
         indicateLinkState(t, [](NDIS_STATUS_INDICATION& ind, NDIS_LINK_STATE&) { ind.StatusBufferSize -= 8; });
     },
     [](RuleTest& t) { indicateLinkState(t, [](NDIS_STATUS_INDICATION&, NDIS_LINK_STATE&) {}); }},
    {"LinkStateWithABadHeader", Rule::StatusIndicationMalformed,
     [](RuleTest& t) {
         // Here the outer size is right, and it is the structure's own header that claims fewer
         // bytes than the structure has.
         indicateLinkState(t, [](NDIS_STATUS_INDICATION&, NDIS_LINK_STATE& ls) { ls.Header.Size = 8; });
     },
     [](RuleTest& t) {
         indicateLinkState(t, [](NDIS_STATUS_INDICATION& ind, NDIS_LINK_STATE&) {
             ind.StatusCode = NDIS_STATUS_HARD_ERRORS;  // a code whose buffer NDIS does not look into
             ind.StatusBufferSize = 4;
         });
     }},
    {"SpinLockInACrashShutdown", Rule::ForbiddenInShutdown,
     [](RuleTest& t) {
         shutDown(t, NdisShutdownBugCheck, [](FakeAdapter& a) {
             // After a crash the lock may be held by code that will never run again, and waiting
             // for it could hang the machine. The device is masked just as in the correct
             // sequence, so the lock is the only difference.
             KIRQL old = KfAcquireSpinLock(&a.lock);
             maskDevice(a);
             KfReleaseSpinLock(&a.lock, old);
         });
     },
     [](RuleTest& t) { shutDown(t, NdisShutdownBugCheck, maskDevice); }},
    {"NdisCallInACrashShutdown", Rule::ForbiddenInShutdown,
     [](RuleTest& t) {
         shutDown(t, NdisShutdownBugCheck, [](FakeAdapter& a) {
             NdisMSynchronizeWithInterruptEx(a.interrupt, 0, nothingToSynchronize, nullptr);
         });
     },
     [](RuleTest& t) {
         shutDown(t, NdisShutdownPowerOff, [](FakeAdapter& a) {
             KIRQL old = KfAcquireSpinLock(&a.lock);  // a user's shutdown may
             KfReleaseSpinLock(&a.lock, old);
             // The call that is forbidden in the crash above is recorded as nothing here, so the
             // rule depends on the shutdown action and not on the call alone.
             NdisMSynchronizeWithInterruptEx(a.interrupt, 0, nothingToSynchronize, nullptr);
         });
     }},
    {"SharedMemoryFreedInShutdown", Rule::ForbiddenInShutdown,
     [](RuleTest& t) {
         // Static so that the two handlers, which capture nothing, can share the block: restart
         // allocates it and shutdown frees it.
         static PVOID va;
         static NDIS_PHYSICAL_ADDRESS pa;
         t.drv().restart = [](FakeAdapter& a) {
             NdisMAllocateSharedMemory(a.handle, 256, TRUE, &va, &pa);
             return NDIS_STATUS_SUCCESS;
         };
         // Power-off permits locks and interrupt synchronization, as the case above shows, but
         // freeing shared memory is a violation even then.
         shutDown(t, NdisShutdownPowerOff, [](FakeAdapter& a) { NdisMFreeSharedMemory(a.handle, 256, TRUE, va, pa); });
     },
     [](RuleTest& t) {
         static PVOID va;
         static NDIS_PHYSICAL_ADDRESS pa;
         t.drv().restart = [](FakeAdapter& a) {
             NdisMAllocateSharedMemory(a.handle, 256, TRUE, &va, &pa);
             return NDIS_STATUS_SUCCESS;
         };
         t.drv().halt = [&t](FakeAdapter& a, NDIS_HALT_ACTION) {
             // Shared memory goes back in the halt handler, where freeing is allowed. Setting this
             // handler replaces the default one, so defaultHalt is called afterwards to do the
             // rest of the teardown.
             NdisMFreeSharedMemory(a.handle, 256, TRUE, va, pa);
             t.drv().defaultHalt(a);
         };
         shutDown(t, NdisShutdownPowerOff, maskDevice);
     }},
    {"LockReleaseLowersIrql", Rule::LockReleaseLowersIrql,
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK first = 0, second = 0, third = 0;
         // Gives PASSIVE_LEVEL in old. The acquire after it would return DISPATCH_LEVEL, which
         // this sequence ignores, and restoring old too early is what breaks the rule.
         KIRQL old = KfAcquireSpinLock(&first);
         KfAcquireSpinLock(&second);
         KfReleaseSpinLock(&first, old);  // back to PASSIVE_LEVEL with `second` still held
         KIRQL again = KfAcquireSpinLock(&third);  // up again, so `second` can go without more noise
         // Releases the lock without touching the IRQL, so it stays at DISPATCH_LEVEL until the
         // last release lowers it to the PASSIVE_LEVEL saved in again.
         KefReleaseSpinLockFromDpcLevel(&third);
         KfReleaseSpinLock(&second, again);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK first = 0, second = 0;
         KIRQL old = KfAcquireSpinLock(&first);
         // Already raised by the first acquire, so old2 is DISPATCH_LEVEL. Swapping the two saved
         // values at release keeps the IRQL up until neither lock is held.
         KIRQL old2 = KfAcquireSpinLock(&second);
         KfReleaseSpinLock(&first, old2);  // out of order, but staying at DISPATCH_LEVEL
         KfReleaseSpinLock(&second, old);
     }},
    {"LockReleaseOtherIrql", Rule::LockReleaseOtherIrql,
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK lock = 0;
         (void)KfAcquireSpinLock(&lock);             // raised from PASSIVE_LEVEL
         KefReleaseSpinLockFromDpcLevel(&lock);      // dropped inside the hold
         KefAcquireSpinLockAtDpcLevel(&lock);
         KfReleaseSpinLock(&lock, DISPATCH_LEVEL);   // what a DISPATCH_LEVEL acquirer stored meanwhile
         // The wrong release left the IRQL at DISPATCH_LEVEL although no lock is held. It is
         // lowered by hand so that the case ends at the level it began with.
         t.m().lowerIrql(PASSIVE_LEVEL);
     },
     [](RuleTest& t) {
         HostCall call(t.m());
         KSPIN_LOCK lock = 0, first = 0, second = 0;
         KIRQL old = KfAcquireSpinLock(&lock);
         KefReleaseSpinLockFromDpcLevel(&lock);
         KefAcquireSpinLockAtDpcLevel(&lock);
         KfReleaseSpinLock(&lock, old);  // the IRQL its own acquire returned
         KIRQL old1 = KfAcquireSpinLock(&first);
         KIRQL old2 = KfAcquireSpinLock(&second);
         // This lock was taken at PASSIVE_LEVEL but is released to DISPATCH_LEVEL, and that is
         // accepted because second is still held. The last release then restores PASSIVE_LEVEL, so
         // the pair is balanced as a whole.
         KfReleaseSpinLock(&first, old2);  // out of order: each returns to the other's
         KfReleaseSpinLock(&second, old1);
         EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
     }},
    {"UsedAfterRemoval", Rule::UsedAfterRemoval,
     [](RuleTest& t) {
         Binding& b = t.up();
         {
             HostCall call(t.m());
             NdisMRemoveMiniport(b.handle());
         }
         // The removal was requested but the adapter is not halted yet, so this send and the query
         // after it fall into the span the rule covers.
         b.send({oneFrame()});
         b.query(OID_GEN_LINK_SPEED, 4);
         b.halt();
     },
     [](RuleTest& t) {
         Binding& b = t.up();
         // The same traffic is fine before the request. After the removal call this sequence does
         // nothing with the adapter but halt it.
         b.send({oneFrame()});
         {
             HostCall call(t.m());
             NdisMRemoveMiniport(b.handle());
         }
         EXPECT_EQ(b.removeRequests(), 1u);
         b.halt();
     }},
};

}  // namespace

// Gives the table external linkage, which the unnamed namespace denies it. The vector is filled
// during static initialization, so code in another file should call this only once that is over.
const std::vector<RuleCase>& contractCases() {
    return kContractCases;
}

INSTANTIATE_TEST_SUITE_P(Contracts, RuleTest, ::testing::ValuesIn(contractCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace emu::test
