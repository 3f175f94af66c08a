// emu::Binding: sends, their completion, receive indications and returns.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "emu/image/driver_call.h"
#include "emu/scratch.h"
#include "emu/stack/binding_detail.h"

namespace emu {

namespace {
// Chains longer than this are loops.
constexpr std::size_t kMaxChain = 1u << 20;

// How many lists a chain has before it meets one of them a second time (a
// chain that does is a loop), or kMaxChain: the position of the first list
// indicated twice in one call, found in a few steps per list. Floyd's walk,
// a hare at twice the pace, meets the tortoise only inside a loop.
std::size_t firstRepeat(PNET_BUFFER_LIST head) {
    // For the chain A, B, C and back to B, the two pointers meet at C. The loop starts at position
    // 1 and is 2 long, so the result is 3: counted from zero, the place where B turns up again.
    PNET_BUFFER_LIST slow = head;
    PNET_BUFFER_LIST fast = head;
    // The hare needs two links for its step, so both are tested first. A chain that ends leaves
    // the loop here and has no repeat.
    for (std::size_t steps = 0; fast && fast->Next && steps < kMaxChain; ++steps) {
        slow = slow->Next;
        fast = fast->Next->Next;
        if (slow != fast)
            continue;
        // Where the loop starts, and how long it is.
        std::size_t start = 0;
        // From the head and from the meeting point, at one step each, the two walks come together
        // at the first list of the loop. This moves slow there, which the length count below
        // relies on.
        for (PNET_BUFFER_LIST a = head; a != slow; a = a->Next, slow = slow->Next)
            ++start;
        std::size_t length = 1;
        for (PNET_BUFFER_LIST b = slow->Next; b != slow; b = b->Next)
            ++length;
        return std::min(start + length, kMaxChain);
    }
    return kMaxChain;
}
}  // namespace

void Binding::setSendBufferPageOffset(std::uint32_t offset) {
    std::lock_guard lk(mutex_);
    sendPageOffset_ = offset % kPageSize;
}

std::vector<PNET_BUFFER_LIST> Binding::send(std::vector<NblLayout> lists, bool atDispatch) {
    std::vector<PNET_BUFFER_LIST> chain;
    send(std::span<const NblLayout>(lists), chain, atDispatch);
    return chain;
}

// Lists are taken from the spares or built new, chained in the order of the layouts, entered as
// sent under the lock, and handed to the miniport with the lock released. The checks come first,
// so that a refused call has changed nothing.
void Binding::send(std::span<const NblLayout> lists, std::vector<PNET_BUFFER_LIST>& chain, bool atDispatch) {
    requireHandler(reinterpret_cast<const void*>(chars().SendNetBufferListsHandler), "MiniportSendNetBufferLists");
    NDIS_HANDLE ctx = requireContext("send");
    if (lists.empty())
        throw std::invalid_argument("send: no lists");
    noteUse("a send");
    Scratch<StackList*> builtRoom;
    std::vector<StackList*>& built = *builtRoom;
    std::uint32_t offset;
    {
        std::lock_guard lk(mutex_);
        offset = sendPageOffset_;
        // Once popped, a spare belongs to this call alone, so the costlier rebuild can be done
        // without the lock.
        for (std::size_t i = 0; i < lists.size() && !spare_.empty(); ++i) {
            built.push_back(spare_.back());
            spare_.pop_back();
        }
    }
    // Splits built: entries below this index are spares, those from it on are new and owned by
    // fresh. With two spares and three layouts, the third is the new one.
    const std::size_t recycled = built.size();
    std::vector<std::unique_ptr<StackList>> fresh;  // empty unless the spares ran out
    try {
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (i < recycled) {
                built[i]->rebuild(lists[i], offset);
            } else {
                fresh.push_back(std::make_unique<StackList>(machine_, lists[i], offset));
                built.push_back(fresh.back().get());
            }
        }
    } catch (...) {
        // The spares go back as they are (a build checks before it changes
        // anything); the new lists go with `fresh`.
        std::lock_guard lk(mutex_);
        spare_.insert(spare_.end(), built.begin(), built.begin() + std::ptrdiff_t(recycled));
        built.clear();
        throw;
    }
    chain.clear();
    for (std::size_t i = 0; i < built.size(); ++i) {
        // Every Next is written, the last as null, since a recycled list may still carry the link
        // of its earlier send.
        chain.push_back(built[i]->list());
        built[i]->list()->Next = i + 1 < built.size() ? built[i + 1]->list() : nullptr;
    }
    {
        std::lock_guard lk(mutex_);
        for (auto& f : fresh) {
            // place() is given a table with room, so growing comes first. Only new lists are
            // entered: a recycled one has kept its entry through sending, quarantine and waiting
            // as a spare.
            if (byList_.wantsRoom())
                byList_ = byList_.grown();
            byList_.place(ListSlotTraits::hash({f->list()})) = {f->list(), f.get()};
            lists_.push_back(std::move(f));
        }
        const std::uint64_t now = machine_.nowNs();
        for (StackList* b : built) {
            // Must be done before the handler is entered: the miniport may complete a list from
            // inside it, and sendComplete() accepts only lists at this stage.
            b->tracking.stage = StackList::Stage::Sent;
            b->tracking.sentAtNs = now;
            b->tracking.timeoutReported = false;
            linkSent(b);
        }
        sendsNotYetHanded_ += chain.size();
    }
    built.clear();
    // The lists are the miniport's from the moment its handler is entered,
    // or, should the call not get that far, from its end.
    HandOver handOver{*this, chain.size()};
    HostCall host(machine_);
    auto* fn = chars().SendNetBufferListsHandler;
    // The level and the flag both follow atDispatch, so the miniport is told the IRQL it really
    // runs at.
    call("MiniportSendNetBufferLists", atDispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL, [&] {
        handOver.now();
        callDriver(machine_, "MiniportSendNetBufferLists", fn, ctx, chain.front(), NDIS_PORT_NUMBER(0),
                   ULONG(atDispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0));
    });
}

// The caller holds mutex_. Null means the stack never made the list or has destroyed it. A list
// that is found may still be a spare, so callers look at its stage too.
StackList* Binding::stackList(PNET_BUFFER_LIST l) const {
    const ListSlot* slot = byList_.find(ListSlotTraits::hash({l}), [l](const ListSlot& s) { return s.list == l; });
    return slot ? slot->stackList : nullptr;
}

// Appends at the tail, so sentFirst_ is the send that has been out longest. The links sit in the
// list's own tracking, which lets a completion in any order unlink without a search.
void Binding::linkSent(StackList* s) {
    s->tracking.prev = sentLast_;
    s->tracking.next = nullptr;
    (sentLast_ ? sentLast_->tracking.next : sentFirst_) = s;
    sentLast_ = s;
    ++sentCount_;
}

// Where a neighbour is missing, the head or tail pointer moves instead: taking A out of A, B, C
// makes B the first, with no predecessor. The list must be linked; a second call would null both
// ends and miscount.
void Binding::unlinkSent(StackList* s) {
    (s->tracking.prev ? s->tracking.prev->tracking.next : sentFirst_) = s->tracking.next;
    (s->tracking.next ? s->tracking.next->tracking.prev : sentLast_) = s->tracking.prev;
    s->tracking.prev = s->tracking.next = nullptr;
    --sentCount_;
}

// The caller holds mutex_ and has already taken s out of the sent chain, the quarantine or the
// spares, which would otherwise keep a dangling pointer. The list must be in both tables, as
// neither search is checked.
void Binding::destroyList(StackList* s) {
    PNET_BUFFER_LIST l = s->list();
    byList_.erase(*byList_.find(ListSlotTraits::hash({l}), [l](const ListSlot& slot) { return slot.list == l; }));
    auto it = std::find_if(lists_.begin(), lists_.end(), [s](const auto& p) { return p.get() == s; });
    // The order of lists_ means nothing, so the last element fills the gap and nothing is shifted.
    std::swap(*it, lists_.back());
    lists_.pop_back();
}

void Binding::HandOver::now() {
    if (lists == 0)
        return;
    std::lock_guard lk(binding.mutex_);
    // The count is zeroed as it is subtracted, so a later call returns at once and the sends are
    // not deducted twice.
    binding.sendsNotYetHanded_ -= std::exchange(lists, 0);
}

void Binding::cancelSend(PVOID cancelId, KIRQL at) {
    requireHandler(reinterpret_cast<const void*>(chars().CancelSendHandler), "MiniportCancelSend");
    NDIS_HANDLE ctx = requireContext("cancelSend");
    HostCall host(machine_);
    auto* fn = chars().CancelSendHandler;
    call("MiniportCancelSend", at, [&] { callDriver(machine_, "MiniportCancelSend", fn, ctx, cancelId); });
}

std::vector<SendCompletion> Binding::sendCompletions() const {
    std::lock_guard lk(mutex_);
    return completions_;
}

std::size_t Binding::sendsOutstanding() const {
    std::lock_guard lk(mutex_);
    return sentCount_;
}

// Takes each list from Sent to Completed: checked, recorded, unlinked and put in quarantine, where
// later writes by the driver show. Lists before a refused one are still completed. All lists of
// one call share its callIndex.
void Binding::sendComplete(PNET_BUFFER_LIST lists, ULONG flags) {
    KIRQL irql = machine_.irql();
    std::lock_guard lk(mutex_);
    std::size_t callIndex = completeCalls_++;
    std::size_t n = 0;
    for (PNET_BUFFER_LIST l = lists; l && n < kMaxChain; ++n) {
        StackList* s = stackList(l);
        if (!s || s->tracking.stage != StackList::Stage::Sent) {
            // Not ours any more (or never): its Next cannot be trusted, so the
            // rest of the chain is not followed.
            bool twice = s && s->tracking.stage == StackList::Stage::Completed;
            // A repeat is recognised as such only while the list is in quarantine. Once retired to
            // the spares or destroyed, it is reported as not owned.
            machine_.violation(twice ? Rule::SendCompletedTwice : Rule::SendCompletedNotOwned,
                               "NdisMSendNetBufferListsComplete of " + hex(reinterpret_cast<std::uintptr_t>(l)) +
                                   (twice ? ", which was completed before" : ", which the miniport does not own"),
                               &adapter_);
            break;
        }
        // Read before quarantine() is applied to the list, after which its fields are no longer to
        // be relied on.
        PNET_BUFFER_LIST next = l->Next;
        // The text is built only for a violation.
        auto list = [l] { return "NdisMSendNetBufferListsComplete of " + hex(reinterpret_cast<std::uintptr_t>(l)); };
        // An altered list is not searched for scatter/gather lists, since its NET_BUFFER chain may
        // be what was changed.
        if (StackList::Alteration altered = s->alteration())
            machine_.violation(Rule::SendListAltered, list() + " with " + altered.text() + " changed", &adapter_);
        else
            for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next)
                if (holdsSgList(machine_.platform(), nb)) {
                    machine_.violation(Rule::SendCompletedWithSgList,
                                       list() + " while one of its NET_BUFFERs still holds a scatter/gather list",
                                       &adapter_);
                    break;
                }
        // Status and cancel id are copied out now, while the list still holds what the miniport
        // left in it.
        completions_.push_back({l, l->Status, flags, irql, s->cancelId(), callIndex, machine_.hostCallIndex()});
        unlinkSent(s);
        s->tracking.stage = StackList::Stage::Completed;
        s->quarantine();
        quarantine_.push_back(s);
        l = next;
    }
    // Retiring waits until a whole batch is over the limit and then cuts back to the limit, so the
    // front of the quarantine is erased at most once per kRetireBatch completions.
    if (quarantine_.size() >= kQuarantineLimit + kRetireBatch)
        retireQuarantine(quarantine_.size() - kQuarantineLimit);
    // Called with mutex_ held. n counts accepted lists only, so a call whose first list was
    // refused notifies nobody.
    if (recordNotify_ && n > 0) recordNotify_(RecordKind::Completion);
}

// Reports a list once per stay in quarantine; retireQuarantine() clears the mark before the list
// is used again.
void Binding::checkQuarantined(StackList* s) {
    if (!s->tracking.touchReported && s->poisonDisturbed()) {
        s->tracking.touchReported = true;
        machine_.violation(Rule::TouchedAfterCompletion,
                           "a sent NET_BUFFER_LIST (or one of its NET_BUFFERs or MDLs) was written after "
                           "NdisMSendNetBufferListsComplete gave it back",
                           &adapter_);
    }
}

// Without all, only entries added since the last look are examined, which keeps the look after
// each host call short. Older ones are looked at again when they retire or when all is asked for.
void Binding::checkQuarantine(bool all) {
    std::size_t from = all ? 0 : quarantineChecked_;
    for (std::size_t i = from; i < quarantine_.size(); ++i)
        checkQuarantined(quarantine_[i]);
    quarantineChecked_ = quarantine_.size();
}

// The caller holds mutex_ and n is at most the size of the quarantine. The oldest n lists leave,
// up to kSpareLimit of them kept as spares and the rest destroyed.
void Binding::retireQuarantine(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        StackList* s = quarantine_[i];
        // Checked a last time: the list serves a later send.
        checkQuarantined(s);
        s->tracking.touchReported = false;
        s->tracking.stage = StackList::Stage::Stack;
        if (spare_.size() < kSpareLimit)
            spare_.push_back(s);
        else
            destroyList(s);
    }
    quarantine_.erase(quarantine_.begin(), quarantine_.begin() + std::ptrdiff_t(n));
    // The index moves with the erased front: 10 checked and 4 retired leaves 6 checked, while 3
    // checked and 4 retired leaves none.
    quarantineChecked_ = quarantineChecked_ > n ? quarantineChecked_ - n : 0;
}

// Takes back what the miniport still has. The lists are destroyed under the lock and reported
// after it, by address only. A completion that comes later finds no entry and counts as not owned.
void Binding::reclaimSends(const char* when) {
    std::vector<PNET_BUFFER_LIST> lost;
    {
        std::lock_guard lk(mutex_);
        while (StackList* s = sentFirst_) {
            lost.push_back(s->list());
            unlinkSent(s);
            destroyList(s);
        }
    }
    for (PNET_BUFFER_LIST l : lost)
        machine_.violation(Rule::OwnedAtHalt,
                           "sent NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(l)) + " never completed " +
                               when,
                           &adapter_);
}

// ---- Receives -------------------------------------------------------------------------------

void Binding::setReceivePolicy(ReceivePolicy policy) {
    std::lock_guard lk(mutex_);
    policy_ = policy;
}

ReceivePolicy Binding::receivePolicy() const {
    std::lock_guard lk(mutex_);
    return policy_;
}

std::vector<ReceivedList> Binding::receives() const {
    std::lock_guard lk(mutex_);
    // Only the first receivesUsed_ records are current; those beyond are room kept for reuse, with
    // old contents.
    return {receives_.begin(), receives_.begin() + std::ptrdiff_t(receivesUsed_)};
}

std::vector<PNET_BUFFER_LIST> Binding::heldReceives() const {
    std::lock_guard lk(mutex_);
    std::vector<PNET_BUFFER_LIST> out;
    for (const Held& h : held_)
        out.push_back(h.list);
    return out;
}

bool Binding::sentByStack(PNET_BUFFER_LIST list) const {
    std::lock_guard lk(mutex_);
    const StackList* s = stackList(list);
    // True for lists with the miniport and for those in quarantine, false for spares and for lists
    // the stack did not make.
    return s && s->tracking.stage != StackList::Stage::Stack;
}

bool Binding::holds(PNET_BUFFER_LIST list) const {
    std::lock_guard lk(mutex_);
    return isHeld(list);
}

void Binding::setIndicationHook(std::function<void(ULONG flags)> hook) {
    std::lock_guard lk(mutex_);
    indicationHook_ = std::move(hook);
}

// Records and fingerprints the lists under the lock, bars the device from their buffers, runs the
// hook, and then lets the policy decide when they go back. The policy and hook are copied at the
// start, so a change made meanwhile counts from the next indication.
void Binding::receive(PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) {
    const KIRQL irql = machine_.irql();
    const bool resources = flags & NDIS_RECEIVE_FLAGS_RESOURCES;
    Scratch<PNET_BUFFER_LIST> freshRoom;
    Scratch<ReceivedFingerprint*> printsRoom;
    std::vector<PNET_BUFFER_LIST>& fresh = *freshRoom;
    std::vector<ReceivedFingerprint*>& prints = *printsRoom;  // of fresh, as indicated
    ReceivePolicy policy;
    std::function<void(ULONG)> hook;
    std::size_t freedBefore;  // mdlsFreed_ when the fingerprints were taken
    {
        std::lock_guard lk(mutex_);
        freedBefore = mdlsFreed_;
        policy = policy_;
        hook = indicationHook_;
        std::size_t indication = indications_++;
        // isHeld() cannot see a repeat within this call, because its lists are entered as held
        // only further down. For A, B, A the result is 2, and the walk stops at the third list
        // with the first two recorded.
        const std::size_t repeat = firstRepeat(lists);
        std::size_t n = 0;
        for (PNET_BUFFER_LIST l = lists; l && n < kMaxChain; l = l->Next, ++n) {
            if (n == repeat || isHeld(l)) {
                machine_.violation(Rule::ReceiveListStillHeld,
                                   "NET_BUFFER_LIST " + hex(reinterpret_cast<std::uintptr_t>(l)) +
                                       " indicated again while the stack still holds it",
                                   &adapter_);
                break;
            }
            // In the room of a record a reader gave back, where there is one.
            if (receivesUsed_ == receives_.size())
                receives_.emplace_back();
            // The record may be a used one, so every field is written again. Its frame vectors are
            // refilled in place to keep their room, and the resize below drops any left from a
            // longer list.
            ReceivedList& rec = receives_[receivesUsed_++];
            rec.list = l;
            rec.flags = flags;
            rec.count = count;
            rec.port = port;
            rec.irql = irql;
            rec.indication = indication;
            rec.hostCall = machine_.hostCallIndex();
            std::size_t nbs = 0;
            for (PNET_BUFFER nb = l->FirstNetBuffer; nb && nbs < kMaxChain; nb = nb->Next, ++nbs) {
                if (nbs == rec.frames.size())
                    rec.frames.emplace_back();
                StackList::frameBytes(machine_, *nb, rec.frames[nbs]);
            }
            rec.frames.resize(nbs);
            if (rec.frames.empty())
                rec.bytes.clear();
            else
                rec.bytes.assign(rec.frames.front().begin(), rec.frames.front().end());
            fresh.push_back(l);
        }
        {
            // One hold of the MDL table for the whole indication.
            std::lock_guard mdls(machine_.platform().mdlMutex);
            // Each fresh list has just added one record, so theirs are the last ones: with 7 in
            // use and 3 fresh, records 4, 5 and 6.
            const std::size_t first = receivesUsed_ - fresh.size();
            // No prints are taken under the resources flag, because those lists are never entered
            // as held.
            for (std::size_t i = 0; i < fresh.size() && !resources; ++i) {
                prints.push_back(sparePrint());
                takeFingerprint(machine_, *fresh[i], receives_[first + i].frames, *prints.back());
            }
        }
        if (recordNotify_ && !fresh.empty()) recordNotify_(RecordKind::Receive);
    }
    // The device must not write into these buffers while the stack has them.
    // Their room kept from indication to indication.
    thread_local std::vector<PhysicalMemory::Piece> pieces;
    thread_local std::vector<PhysicalMemory::Hold> holds;
    // A nested indication on this thread could share these vectors only because no driver code or
    // hook runs between here and hold().
    holds.clear();
    for (PNET_BUFFER_LIST l : fresh) {
        pieces.clear();
        for (PNET_BUFFER nb = l->FirstNetBuffer; nb; nb = nb->Next) {
            int hops = 0;
            for (PMDL mdl = nb->MdlChain; mdl && hops < kMaxMdlChain; mdl = mdl->Next, ++hops)
                machine_.physicalMemory().translateInto(static_cast<std::uint8_t*>(mdl->StartVa) + mdl->ByteOffset,
                                                        mdl->ByteCount, pieces);
        }
        // Each piece is filed under its list, which is how releaseHolds() later finds it.
        for (const PhysicalMemory::Piece& p : pieces)
            holds.emplace_back(l, p);
    }
    machine_.physicalMemory().hold(holds);
    // Runs without mutex_, so it may call the binding's own methods, and after the holds are in
    // place.
    if (hook)
        hook(flags);
    // Comes before the policy: whatever that says, the stack may not keep these lists.
    if (resources) {
        // The driver has these back the moment this call returns.
        releaseHolds(fresh);
        return;
    }
    switch (policy.kind) {
    case ReceivePolicy::Kind::ReturnInside: {
        {
            // Entered as held even though they go straight back, since returnLists() takes them
            // out of held_ again. The miniport's return handler then runs inside its own
            // indication, at DISPATCH_LEVEL if that is where it indicated.
            std::lock_guard lk(mutex_);
            holdIndicated(fresh, prints, freedBefore);
        }
        returnLists(fresh, irql == DISPATCH_LEVEL);
        return;
    }
    case ReceivePolicy::Kind::ReturnAtOnce: {
        std::lock_guard lk(mutex_);
        holdIndicated(fresh, prints, freedBefore);
        // Only queued here; endOfCallWork() hands them back.
        for (PNET_BUFFER_LIST l : fresh)
            toReturn_.push_back({l, policy.atDispatch});
        return;
    }
    case ReceivePolicy::Kind::Hold: {
        std::lock_guard lk(mutex_);
        holdIndicated(fresh, prints, freedBefore);
        return;
    }
    case ReceivePolicy::Kind::ReturnLater: {
        // A copy of its own, because fresh is scratch room that the next call on this thread
        // reuses.
        std::vector<PNET_BUFFER_LIST> batch = fresh;
        {
            std::lock_guard lk(mutex_);
            holdIndicated(fresh, prints, freedBefore);
        }
        bool atDispatch = policy.atDispatch;
        auto id = machine_.clock().schedulePlatform(policy.delayNs, [this, batch, atDispatch] {
            RundownUse use(callbacks_, machine_.thread());
            if (!use)
                return;
            // Only moved to the return queue here: the return itself happens
            // at the end of a host call, never inside a clock advance.
            std::lock_guard lk(mutex_);
            // A list may have been returned by hand before the delay ran out, and must not be
            // returned a second time.
            for (PNET_BUFFER_LIST l : batch)
                if (isHeld(l))
                    toReturn_.push_back({l, atDispatch});
        });
        std::lock_guard lk(mutex_);
        // Kept so that the destructor can cancel the timer.
        timers_.push_back(id);
        return;
    }
    }
}

void Binding::returnLists(const std::vector<PNET_BUFFER_LIST>& lists, bool atDispatch) {
    if (lists.empty())
        return;
    NDIS_HANDLE ctx;
    {
        std::lock_guard lk(mutex_);
        // The lists leave held_, and below their holds, before the handler is entered: the
        // miniport may indicate them again from inside it, which would otherwise be reported as
        // still held.
        forgetHeld(lists);
        ctx = context_;
    }
    releaseHolds(lists);
    // Chained anew in the order given, since the old links are those of the indication and may
    // lead to lists that are not being returned.
    for (std::size_t i = 0; i < lists.size(); ++i)
        lists[i]->Next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    auto* fn = chars().ReturnNetBufferListsHandler;
    call("MiniportReturnNetBufferLists", atDispatch ? DISPATCH_LEVEL : PASSIVE_LEVEL, [&] {
        callDriver(machine_, "MiniportReturnNetBufferLists", fn, ctx, lists.front(),
                   ULONG(atDispatch ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0));
    });
}

// The caller holds mutex_. With A, B, C, D held, returning A, B takes the short way at the front;
// returning C, A takes the sorted way and leaves B, D in order.
void Binding::forgetHeld(std::span<const PNET_BUFFER_LIST> lists) {
    // Lists usually come back as they were indicated, the oldest held
    // first: then they are the front of what the stack holds.
    const bool front = lists.size() <= held_.size() &&
                       std::equal(lists.begin(), lists.end(), held_.begin(),
                                  [](PNET_BUFFER_LIST l, const Held& h) { return l == h.list; });
    if (front) {
        for (std::size_t i = 0; i < lists.size(); ++i)
            forget(held_[i]);
        held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(lists.size()));
        heldShrank();
        // Lists returned by hand may also be queued, so the queue is still filtered unless it is
        // empty; a leftover entry would return its list twice.
        if (toReturn_.empty())
            return;
    }
    // Otherwise one pass over each table, each a search in the returned
    // lists sorted once.
    Scratch<PNET_BUFFER_LIST> sorted;
    sorted->assign(lists.begin(), lists.end());
    std::sort(sorted->begin(), sorted->end());
    auto returned = [&sorted](PNET_BUFFER_LIST l) { return std::binary_search(sorted->begin(), sorted->end(), l); };
    if (!front) {
        for (Held& h : held_)
            if (returned(h.list))
                forget(h);
        std::erase_if(held_, [&](const Held& h) { return returned(h.list); });
        heldShrank();
    }
    std::erase_if(toReturn_, [&](const Due& d) { return returned(d.list); });
}

void Binding::releaseHolds(std::span<const PNET_BUFFER_LIST> lists) {
    Scratch<const void*> owners;
    owners->assign(lists.begin(), lists.end());
    machine_.physicalMemory().releaseHolds(*owners);
}

// The binding's worker: returns true if any helper did something. The helpers take mutex_
// themselves, so the first look must have let go of it.
bool Binding::endOfCallWork() {
    {
        std::lock_guard lk(mutex_);
        checkQuarantine(false);
        checkTimeouts();
        // Most host calls leave nothing else due: one look under the lock
        // spares each helper its own.
        if (toReturn_.empty() && hangChecksDue_ == 0 && !reissueDue_ && !haltDue_)
            return false;
    }
    bool did = returnDueLists();
    // With |= each helper runs even when an earlier one has done work; || would skip it.
    did |= runDueHangChecks();
    did |= reissueSets();
    did |= haltIfRemoved();
    return did;
}

bool Binding::returnDueLists() {
    Scratch<PNET_BUFFER_LIST> passive, dispatch;
    {
        std::lock_guard lk(mutex_);
        // Until the miniport has a context the lists stay queued for a later call.
        if (toReturn_.empty() || !context_)
            return false;
        // One handler call covers lists of one IRQL only, so a mixed queue becomes two calls, the
        // PASSIVE_LEVEL one first.
        for (const Due& h : toReturn_)
            (h.atDispatch ? dispatch : passive)->push_back(h.list);
        toReturn_.clear();
    }
    AdapterPhase p = phase();
    // There is no initialised miniport to take them in these phases. The queue has been emptied by
    // now, but the lists remain in held_.
    if (p == AdapterPhase::Halted || p == AdapterPhase::Bound)
        return false;
    returnLists(*passive, false);
    returnLists(*dispatch, true);
    return true;
}

// Returns up to n lists, oldest first, and tells how many: with 3 held, asking for 5 gives 3. With
// nothing held it returns 0 before the phase is checked, so it does not throw.
std::size_t Binding::returnHeld(std::size_t n, bool atDispatch) {
    std::vector<PNET_BUFFER_LIST> lists;
    {
        std::lock_guard lk(mutex_);
        for (const Held& h : held_) {
            if (lists.size() >= n)
                break;
            lists.push_back(h.list);
        }
    }
    if (lists.empty())
        return 0;
    requireContext("returnHeld");
    HostCall host(machine_);
    returnLists(lists, atDispatch);
    return lists.size();
}

void Binding::returnNetBufferLists(std::vector<PNET_BUFFER_LIST> lists, bool atDispatch) {
    if (lists.empty())
        return;
    // All are checked before the first is returned, so one wrong list leaves the others held.
    for (PNET_BUFFER_LIST l : lists)
        if (!holds(l))
            throw std::logic_error("returnNetBufferLists: the stack does not hold that list");
    requireContext("returnNetBufferLists");
    HostCall host(machine_);
    returnLists(lists, atDispatch);
}

}  // namespace emu
