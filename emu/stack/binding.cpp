// emu::Binding: construction, the resource list, attributes and the
// configuration store.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "emu/stack/binding_detail.h"
#include "emu/ndis.h"
#include "emu/pci.h"

namespace emu {

namespace {

// Each char becomes one char16_t by value, with no decoding, so this suits plain ASCII names only.
std::u16string widen(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor(UCHAR type) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = type;
    return d;
}

}  // namespace

// The adapter is created in the initialiser list because buildResources() reads its slot (BARs and
// interrupt). The worker and the teardown check both capture this, so the destructor has to
// unregister them.
Binding::Binding(Ndis& ndis, Machine& machine, Device& device, BindOptions options)
    : ndis_(ndis), machine_(machine), device_(device), adapter_(machine.createAdapter(device, this)) {
    buildResources(options);
    worker_ = machine_.addWorker([this] { return endOfCallWork(); });
    // Looks at the whole quarantine, not only the newest entries: a list that was intact at an
    // earlier look may have been written since.
    teardownCheck_ = machine_.addTeardownCheck([this] {
        std::lock_guard lk(mutex_);
        checkQuarantine(true);
    });
}

// The order matters. The worker and the check go first, since they run on this object; then the
// callbacks are shut out; only then are the tables they read taken apart, and the adapter goes
// last.
Binding::~Binding() {
    machine_.removeWorker(worker_);
    machine_.removeTeardownCheck(teardownCheck_);
    // A timer callback running on the timer thread finishes first; one the
    // clock has taken but not yet started finds the binding closed.
    callbacks_.close(machine_.thread());
    // The ids are taken out under the lock but cancelled after it is dropped, because a timer's
    // callback takes mutex_ itself and must not be waited for by a thread that holds it.
    std::vector<VirtualClock::TimerId> timers;
    {
        std::lock_guard lk(mutex_);
        checkQuarantine(true);
        timers = std::move(timers_);
        timers_.clear();
        if (hangTimer_)
            timers.push_back(*hangTimer_);
        hangTimer_.reset();
        // What the miniport still owns goes with the adapter, the rest with it.
        quarantine_.clear();
        spare_.clear();
        // These are plain pointers into lists_, which owns the objects, so each is emptied before
        // lists_ is.
        sentFirst_ = sentLast_ = nullptr;
        sentCount_ = 0;
        byList_ = decltype(byList_)();
        lists_.clear();
    }
    for (auto id : timers)
        machine_.clock().cancelAndWait(id);
    // receive() placed these holds in the machine's physical memory under the list's address.
    // Lists the stack never gave back still have theirs, and nothing else would drop them once the
    // binding is gone.
    for (const Held& h : held_)
        machine_.physicalMemory().releaseHold(h.list);
    machine_.destroyAdapter(adapter_, detach_);
}

// Lays the chosen descriptors out in resourceStorage_ as the variable-length structure a miniport
// expects. None and Empty differ: None builds nothing and resources() gives null, while Empty
// gives a list whose Count is 0.
void Binding::buildResources(const BindOptions& options) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> list;
    switch (options.resources) {
    case BindOptions::Resources::None:
        noResources_ = true;
        return;
    case BindOptions::Resources::Empty:
        break;
    case BindOptions::Resources::Explicit:
        list = options.descriptors;
        break;
    // One descriptor per BAR, in slot order, then the interrupt. With one memory and one port BAR
    // that is three; dropping the interrupt type leaves two, and duplicating the port type makes
    // three again. An Explicit list is taken as given, without these edits.
    case BindOptions::Resources::FromBars: {
        for (const BarAssignment& bar : adapter_.slot.bars) {
            if (bar.kind == Bar::Kind::Io) {
                auto d = descriptor(CmResourceTypePort);
                d.ShareDisposition = 1;  // device exclusive
                d.Flags = 0x0001;        // I/O space
                d.u.Port.Start.QuadPart = static_cast<LONGLONG>(bar.base);
                d.u.Port.Length = bar.size;
                list.push_back(d);
            } else {
                auto d = descriptor(CmResourceTypeMemory);
                d.ShareDisposition = 1;
                d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(bar.base);
                d.u.Memory.Length = bar.size;
                list.push_back(d);
            }
        }
        auto irq = descriptor(CmResourceTypeInterrupt);
        irq.ShareDisposition = 3;  // shared
        irq.u.Interrupt.Level = adapter_.slot.irqLevel;
        irq.u.Interrupt.Vector = adapter_.slot.irqVector;
        irq.u.Interrupt.Affinity = 1;
        list.push_back(irq);
        // Dropping runs before duplicating, so a type named in both lists ends up absent.
        std::erase_if(list, [&](const auto& d) {
            return std::find(options.dropTypes.begin(), options.dropTypes.end(), d.Type) != options.dropTypes.end();
        });
        // Built in a second vector because pushing into list while walking it would invalidate the
        // walk. A copy directly follows its original.
        std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> withCopies;
        for (const auto& d : list) {
            withCopies.push_back(d);
            if (std::find(options.duplicateTypes.begin(), options.duplicateTypes.end(), d.Type) !=
                options.duplicateTypes.end())
                withCopies.push_back(d);
        }
        list = std::move(withCopies);
        break;
    }
    }
    // The header up to the array, plus one descriptor per entry. The structure is declared with an
    // array of its own, so an empty list still gets room for one element: no entries and one entry
    // take the same bytes, three take two descriptors more.
    std::size_t bytes = offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                        std::max<std::size_t>(1, list.size()) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    resourceStorage_.assign(bytes, 0);
    auto* rl = reinterpret_cast<CM_PARTIAL_RESOURCE_LIST*>(resourceStorage_.data());
    rl->Version = 1;
    rl->Revision = 1;
    rl->Count = static_cast<ULONG>(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        rl->PartialDescriptors[i] = list[i];
}

NDIS_HANDLE Binding::handle() const {
    return adapter_.handle();
}
PNDIS_RESOURCE_LIST Binding::resources() {
    return noResources_ ? nullptr : reinterpret_cast<PNDIS_RESOURCE_LIST>(resourceStorage_.data());
}
unsigned Binding::index() const {
    return adapter_.index;
}
AdapterPhase Binding::phase() const {
    return adapter_.phase.load();
}

NDIS_HANDLE Binding::adapterContext() const {
    std::lock_guard lk(mutex_);
    return context_;
}

std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> Binding::registrationAttributes() const {
    std::lock_guard lk(adapter_.mutex);
    return adapter_.registration;
}

std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> Binding::generalAttributes() const {
    std::lock_guard lk(adapter_.mutex);
    // Works on a copy, whose pointer is cleared so that a caller cannot follow it into memory the
    // driver may have let go. supportedOids() gives the list by value.
    auto g = adapter_.general;
    if (g)
        g->SupportedOidList = nullptr;
    return g;
}

std::vector<NDIS_OID> Binding::supportedOids() const {
    std::lock_guard lk(adapter_.mutex);
    return adapter_.supportedOids;
}

const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Binding::chars() const {
    return ndis_.characteristics();
}

// For mistakes of the calling side, hence an exception and not a violation, which is charged to
// the adapter.
void Binding::requireHandler(const void* handler, const char* name) const {
    if (!ndis_.registered())
        throw std::logic_error(std::string(name) + ": no driver is registered");
    if (!handler)
        throw std::logic_error(std::string("the driver registered no ") + name);
}

// Only Paused, Running and Pausing pass; in any other phase the call throws before the context is
// read, so no handler is entered with it.
NDIS_HANDLE Binding::requireContext(const char* name) const {
    AdapterPhase p = phase();
    if (p != AdapterPhase::Paused && p != AdapterPhase::Running && p != AdapterPhase::Pausing)
        throw std::logic_error(std::string(name) + ": the adapter is " + phaseName(p));
    std::lock_guard lk(mutex_);
    return context_;
}

// ---- Configuration store ------------------------------------------------------------------

void Binding::setKeyword(std::u16string_view name, std::uint32_t value) {
    std::lock_guard lk(adapter_.mutex);
    // The name is folded here and in removeKeyword() alike, so both reach the same entry. Setting
    // a keyword again replaces its value.
    adapter_.keywords[foldKeyword(name)] = value;
}
void Binding::setKeyword(std::string_view name, std::uint32_t value) {
    // The widened string is a temporary that lives until the call returns, which is long enough
    // for the view passed on.
    setKeyword(std::u16string_view(widen(name)), value);
}
void Binding::removeKeyword(std::u16string_view name) {
    std::lock_guard lk(adapter_.mutex);
    adapter_.keywords.erase(foldKeyword(name));
}
void Binding::removeKeyword(std::string_view name) {
    removeKeyword(std::u16string_view(widen(name)));
}
void Binding::setNetworkAddress(std::vector<std::uint8_t> address) {
    std::lock_guard lk(adapter_.mutex);
    adapter_.networkAddress = std::move(address);
}
void Binding::clearNetworkAddress() {
    std::lock_guard lk(adapter_.mutex);
    // Leaves no address at all, which is not the same as setting an empty one.
    adapter_.networkAddress.reset();
}

}  // namespace emu
