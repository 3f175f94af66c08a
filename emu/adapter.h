// The machine's record of one adapter: what an NdisMiniportHandle points at.
// Every platform call made with the handle reaches this record's device,
// configuration store and event log, and the stack side that drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ddk/ndis.h"
#include "emu/rundown.h"

namespace emu {

class Device;
class Machine;
struct PciSlot;
}  // namespace emu

// The device object NDIS passes to MiniportProcessSGList: opaque to the
// driver, one per adapter here.
struct _DEVICE_OBJECT {
    unsigned adapterIndex;
};

namespace emu {

// The data-path and lifecycle state as the stack side sees it.
enum class AdapterPhase {
    Bound,         // plugged in, MiniportInitializeEx not (yet) successful
    Initializing,  // inside MiniportInitializeEx
    Paused,        // initialised or paused: no receive indications
    Running,       // restarted
    Pausing,       // pause pending
    Halting,       // inside MiniportHaltEx
    Halted,
};

const char* phaseName(AdapterPhase phase);

struct EventLogEntry {
    NDIS_ERROR_CODE code;
    std::vector<ULONG> values;
};

// What the platform tells the stack side about the adapter's data path. The
// Binding implements it; the platform functions call it after their checks.
class StackSide {
public:
    virtual ~StackSide() = default;
    virtual void sendComplete(PNET_BUFFER_LIST lists, ULONG flags) = 0;
    virtual void receive(PNET_BUFFER_LIST lists, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) = 0;
    virtual void status(const NDIS_STATUS_INDICATION& indication) = 0;
    virtual void oidComplete(PNDIS_OID_REQUEST request, NDIS_STATUS status) = 0;
    virtual void pauseComplete() = 0;
    virtual void resetComplete(NDIS_STATUS status, BOOLEAN addressingReset) = 0;
    virtual void removeRequested() = 0;
    // True while the stack holds the list (indicated and not yet returned).
    virtual bool holds(PNET_BUFFER_LIST list) const = 0;
    // True if the list is one the stack sent to the miniport (owned or completed).
    virtual bool sentByStack(PNET_BUFFER_LIST list) const = 0;
    // The miniport is freeing an MDL (still readable): a list the stack
    // holds must not use it.
    virtual void mdlFreed(const MDL* mdl) = 0;
    // The miniport freed a list the stack holds: the stack no longer reads it.
    virtual void heldListFreed(PNET_BUFFER_LIST list) = 0;
};

struct AdapterState {
    AdapterState(Machine& m, unsigned i, PciSlot& s, StackSide* st) : machine(m), index(i), slot(s), stack(st) {}

    Machine& machine;
    const unsigned index;  // 0, 1, ... in bind order
    PciSlot& slot;
    // Null once the binding is gone; read it once per use (another thread's
    // destroyAdapter may clear it meanwhile).
    std::atomic<StackSide*> stack;
    // Held by every call into the stack side, so that the binding cannot go
    // while another processor is inside one of its callbacks.
    Rundown stackRundown;
    std::atomic<AdapterPhase> phase{AdapterPhase::Bound};
    // Inside MiniportRestart. The miniport's own state says running before
    // the handler returns, and a deferred procedure on another processor may
    // indicate at once: NDIS takes receives from a restarting adapter.
    std::atomic<bool> restarting{false};
    std::atomic<bool> alive{true};  // false once unbound: its handle is then unknown

    std::mutex mutex;  // everything below
    // What the driver reported with NdisMSetMiniportAttributes.
    std::optional<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES> registration;
    std::optional<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES> general;  // SupportedOidList points into supportedOids
    std::vector<NDIS_OID> supportedOids;
    // The configuration store: keywords are kept lower-cased (ASCII) so a
    // lookup is case-insensitive.
    std::map<std::u16string, ULONG> keywords;
    std::optional<std::vector<UCHAR>> networkAddress;
    std::vector<EventLogEntry> eventLog;

    NDIS_HANDLE adapterContext() {
        std::lock_guard lk(mutex);
        return registration ? registration->MiniportAdapterContext : nullptr;
    }
    NDIS_HANDLE handle() { return this; }

    DEVICE_OBJECT deviceObject{index};
};

}  // namespace emu
