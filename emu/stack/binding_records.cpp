// emu::Binding: what the driver reported, as recorded for tests.
#include <algorithm>
#include <cstring>

#include "emu/stack/binding_detail.h"

namespace emu {

// ---- Records ----------------------------------------------------------------------------

std::vector<StatusRecord> Binding::statusIndications() const {
    std::lock_guard lk(mutex_);
    return statuses_;
}

// Derived from statuses_ on each call, so clearRecords empties this too, and a link status whose
// buffer was too short to hold an NDIS_LINK_STATE is left out.
std::vector<NDIS_LINK_STATE> Binding::linkStates() const {
    std::lock_guard lk(mutex_);
    std::vector<NDIS_LINK_STATE> out;
    for (const auto& s : statuses_)
        if (s.linkState)
            out.push_back(*s.linkState);
    return out;
}

std::size_t Binding::pauseCompletions() const {
    std::lock_guard lk(mutex_);
    return pauseCompletions_;
}

std::size_t Binding::removeRequests() const {
    std::lock_guard lk(mutex_);
    return removeRequests_;
}

// The event log belongs to the adapter and is guarded by the adapter's own mutex, not mutex_.
std::vector<EventLogEntry> Binding::eventLog() const {
    std::lock_guard lk(adapter_.mutex);
    return adapter_.eventLog;
}

void Binding::clearRecords() {
    {
        std::lock_guard lk(mutex_);
        completions_.clear();
        // Only the count goes back to zero: the entries of receives_ stay as room for later
        // records.
        receivesUsed_ = 0;
        statuses_.clear();
        oidCompletions_.clear();
        pauseCompletions_ = 0;
        // Resets the count alone; removed_ stays set, so noteUse goes on reporting use after
        // removal.
        removeRequests_ = 0;
    }
    // mutex_ is released by now, so the two locks are not held together here.
    std::lock_guard lk(adapter_.mutex);
    adapter_.eventLog.clear();
}

Binding::DataRecords Binding::takeDataRecords() {
    std::lock_guard lk(mutex_);
    DataRecords taken{std::move(completions_), std::move(receives_)};
    // receives_ can be longer than what was recorded: with 8 entries and receivesUsed_ at 3, the
    // caller gets the first 3.
    taken.receives.resize(receivesUsed_);
    receivesUsed_ = 0;
    completions_.clear();
    receives_.clear();
    // Room for as many again at once, rather than growing step by step.
    completions_.reserve(taken.completions.size());
    receives_.reserve(taken.receives.size());
    return taken;
}

void Binding::takeDataRecords(DataRecords& into) {
    std::lock_guard lk(mutex_);
    // The reader's earlier records stay where they are, as the room of
    // later ones; of the records it takes, rooms no receive used yet stay.
    into.receives.swap(receives_);
    // Must come before the resize below, which would destroy these entries. With 5 entries of
    // which 3 are used, and 2 earlier ones from the reader, receives_ ends up with 4 reusable
    // entries and the reader with 3.
    for (std::size_t i = receivesUsed_; i < into.receives.size(); ++i)
        receives_.push_back(std::move(into.receives[i]));
    into.receives.resize(receivesUsed_);
    receivesUsed_ = 0;
    // Cleared before the swap, so completions_ starts empty but inherits the reader's capacity.
    into.completions.clear();
    into.completions.swap(completions_);
    // The records go back and forth between two rooms: each keeps as much as
    // the larger take needed, so neither grows step by step again.
    if (receives_.capacity() < into.receives.size())
        receives_.reserve(into.receives.size());
    if (completions_.capacity() < into.completions.size())
        completions_.reserve(into.completions.size());
}

void Binding::status(const NDIS_STATUS_INDICATION& indication) {
    constexpr ULONG kMaxStatusBuffer = 64 * 1024;
    StatusRecord rec{indication.StatusCode, {}, std::nullopt, machine_.hostCallIndex()};
    // A longer buffer is cut, not refused: 100000 reported bytes are recorded as the first 65536.
    ULONG size = std::min(indication.StatusBufferSize, kMaxStatusBuffer);
    if (size && indication.StatusBuffer) {
        const auto* p = static_cast<const std::uint8_t*>(indication.StatusBuffer);
        rec.buffer.assign(p, p + size);
    }
    // Tests the bytes actually copied, so a null or short StatusBuffer leaves linkState unset.
    if (indication.StatusCode == NDIS_STATUS_LINK_STATE && rec.buffer.size() >= sizeof(NDIS_LINK_STATE)) {
        NDIS_LINK_STATE ls;
        std::memcpy(&ls, rec.buffer.data(), sizeof ls);
        rec.linkState = ls;
    }
    std::lock_guard lk(mutex_);
    statuses_.push_back(std::move(rec));
    // Called with mutex_ held and the record already stored; setRecordNotify takes the same lock,
    // so another thread cannot replace the callback during the call.
    if (recordNotify_) recordNotify_(RecordKind::Status);
}

void Binding::setRecordNotify(std::function<void(RecordKind)> notify) {
    std::lock_guard lk(mutex_);
    recordNotify_ = std::move(notify);
}

void Binding::pauseComplete() {
    std::lock_guard lk(mutex_);
    if (pause_ == PauseStep::InHandler) {
        if (pauseCompletedEarly_) {
            machine_.violation(Rule::PauseCompleteNotPending,
                               "NdisMPauseComplete called twice for one pause (inside MiniportPause)", &adapter_);
            return;
        }
        // The handler is still running, so only the flag and the count change; pause_ and the
        // phase stay as they are.
        pauseCompletedEarly_ = true;
        ++pauseCompletions_;
        checkPauseContract("NdisMPauseComplete");
    } else if (pause_ == PauseStep::Pending) {
        // Checked before the phase becomes Paused, which is what ends the wait in setPower.
        checkPauseContract("NdisMPauseComplete");
        pause_ = PauseStep::None;
        adapter_.phase = AdapterPhase::Paused;
        ++pauseCompletions_;
    } else {
        machine_.violation(Rule::PauseCompleteNotPending, "NdisMPauseComplete while no pause is pending", &adapter_);
    }
}

// Reads the send counts and held_ without locking, so the caller must hold mutex_, as
// pauseComplete does. The two checks are independent and one call can report both.
void Binding::checkPauseContract(const char* how) {
    // Sends not yet handed over do not count against the miniport: with sentCount_ 5 and
    // sendsNotYetHanded_ 2, it owns 3.
    if (sentCount_ > sendsNotYetHanded_)
        machine_.violation(Rule::PauseWithSendsOwned,
                           std::string(how) + " while the miniport still owns " +
                               std::to_string(sentCount_ - sendsNotYetHanded_) + " sent NET_BUFFER_LIST(s)",
                           &adapter_);
    if (!held_.empty())
        machine_.violation(Rule::PauseWithReceivesHeld,
                           std::string(how) + " while the stack still holds " + std::to_string(held_.size()) +
                               " indicated NET_BUFFER_LIST(s)",
                           &adapter_);
}


}  // namespace emu
