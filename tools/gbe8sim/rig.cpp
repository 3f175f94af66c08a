/*
 * Takes two adapters through their life under NDIS: loadDriver, bringUp, optionally
 * pauseAndRestart and flapLink, then shutDown and verdict, in that order. The steps act on the
 * shared machine_, ndis_ and rig_, print their outcome to out_ and return false when they fail,
 * leaving what was already up for shutDown to take down. Link changes are awaited by polling what
 * the adapters report, with linkUp_ remembering the last state seen for each.
 */
#include "tools/gbe8sim/rig.h"

#include "emu/image/driver_image.h"

namespace gbe8sim {

std::string MacText(const sim::MacAddress& a) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

// Statuses not listed here read "failure", which is why loadDriver and bringUp print the number as
// well.
const char* StatusText(NDIS_STATUS status) {
    switch (status) {
    case NDIS_STATUS_SUCCESS: return "success";
    case NDIS_STATUS_PENDING: return "pending";
    case NDIS_STATUS_RESOURCES: return "out of resources";
    case NDIS_STATUS_ADAPTER_NOT_FOUND: return "adapter not found";
    case NDIS_STATUS_RESOURCE_CONFLICT: return "resource conflict";
    case NDIS_STATUS_INVALID_ADDRESS: return "invalid station address";
    case NDIS_STATUS_NOT_SUPPORTED: return "not supported";
    case NDIS_STATUS_NO_CABLE: return "no cable";
    case NDIS_STATUS_PAUSED: return "paused";
    case NDIS_STATUS_RESET_IN_PROGRESS: return "reset in progress";
    default: return "failure";
    }
}

Rig::Rig(const Variant& first, const Variant& second, std::FILE* out, Wire wire)
    : out_(out), variants_{first, second} {
    // Locally administered, so nothing on a real network owns them.
    macs_[0] = {0x02, 0x67, 0x62, 0x65, 0x38, 0x01};
    // Differs from the first in its last byte, since two stations on one cable need distinct
    // addresses.
    macs_[1] = {0x02, 0x67, 0x62, 0x65, 0x38, 0x02};
    // The engines and the wire at the link's speed, as hardware has them;
    // unclocked, only the register operations keep their time.
    const sim::Timings timings = wire == Wire::Clocked ? sim::Timings::realistic() : sim::Timings{};
    rig_.Plug(gbe8::rig::ControllerFor(variants_[0], macs_[0], timings),
              gbe8::rig::ControllerFor(variants_[1], macs_[1], timings));
}

Rig::~Rig() {
    // Whatever a failed run left: halted, unloaded, unbound, so that no
    // device is called once it is gone.
    if (rig_.plugged()) shutDown();
    // Runs also after shutDown has made the same call, and when goThreaded was not used, so
    // stopThreaded has to accept both.
    machine_.stopThreaded();
}

void Rig::goThreaded(unsigned processors) {
    machine_.startThreaded(processors);
}

// driver_ holds the loaded code that ndis_ calls into, so it has to stay in place until the driver
// is unloaded. An empty name takes the linked-in driver; a named image needs a build that can run
// one.
bool Rig::loadDriver(const std::string& imageFile) {
    if (imageFile.empty()) {
        driver_ = std::make_unique<gbe8::rig::DriverLoad>();
    } else if (!gbe8::rig::kImagesRun) {
        std::fprintf(out_, "driver: this gbe8sim cannot run an image; the image build can (cmake --preset image)\n");
        return false;
    } else {
        // A refused image becomes a printed reason and false; exceptions of other types pass on to
        // the caller.
        try {
            driver_ = std::make_unique<gbe8::rig::DriverLoad>(imageFile);
        } catch (const emu::image::LoadError& e) {
            std::fprintf(out_, "driver: refused, %s\n", e.what());
            return false;
        }
        const emu::image::LoadedImage& image = driver_->image()->image();
        std::fprintf(out_, "driver: the image %s, mapped at 0x%08zx, %zu imports bound\n", imageFile.c_str(),
                     static_cast<std::size_t>(image.base()), image.imports().size());
    }
    NDIS_STATUS status = ndis_.loadDriver(driver_->entry());
    if (status != NDIS_STATUS_SUCCESS) {
        std::fprintf(out_, "driver: DriverEntry failed (%s, 0x%08x)\n", StatusText(status), status);
        return false;
    }
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = ndis_.characteristics();
    std::fprintf(out_, "driver: loaded, NDIS %u.%u miniport, driver version %u.%u\n", c.MajorNdisVersion,
                 c.MinorNdisVersion, c.MajorDriverVersion, c.MinorDriverVersion);
    return true;
}

bool Rig::setPacketFilter(int i) {
    // As a protocol bound above asks: its own frames, multicasts and broadcasts.
    NDIS_STATUS status =
        rig_.SetPacketFilter(i, gbe8::rig::kDirectedAndBroadcast | NDIS_PACKET_TYPE_MULTICAST).finalStatus();
    if (status != NDIS_STATUS_SUCCESS) {
        std::fprintf(out_, "adapter %d: packet filter refused (%s)\n", i, StatusText(status));
        return false;
    }
    return true;
}

// The adapters are started one after the other, and the first failure returns at once. If the
// second adapter fails, the first is left running until shutDown or the destructor halts it.
bool Rig::bringUp() {
    for (int i = 0; i < 2; i++) {
        emu::Binding& b = rig_.binding(i);
        NDIS_STATUS status = rig_.Initialize(i);
        if (status != NDIS_STATUS_SUCCESS) {
            std::fprintf(out_, "adapter %d: MiniportInitializeEx failed (%s, 0x%08x)\n", i, StatusText(status), status);
            // The event codes are printed because the status alone may not tell why the driver
            // gave up.
            for (const emu::EventLogEntry& e : b.eventLog()) {
                std::fprintf(out_, "adapter %d: event log 0x%08x\n", i, e.code);
            }
            return false;
        }
        std::fprintf(out_, "adapter %d: %s (v%u, 10ec:%04x), station address %s, initialised\n", i,
                     variants_[i].name, variants_[i].macVersion, variants_[i].deviceId, MacText(macs_[i]).c_str());
        status = rig_.Restart(i);
        if (status != NDIS_STATUS_SUCCESS) {
            std::fprintf(out_, "adapter %d: MiniportRestart failed (%s)\n", i, StatusText(status));
            return false;
        }
        if (!setPacketFilter(i)) return false;
        std::fprintf(out_, "adapter %d: restarted, packet filter directed|multicast|broadcast\n", i);
    }
    // Awaited after the loop because waitForLink needs a report from both adapters.
    return waitForLink(true);
}

bool Rig::linkReported(int i, bool up) {
    auto states = rig_.binding(i).linkStates();
    // The latest record counts: up, down, up reads as up. With no records the remembered state
    // stands; it starts as down, so a wait for down before any report succeeds at once.
    if (!states.empty()) linkUp_[i] = states.back().MediaConnectState == MediaConnectStateConnected;
    return linkUp_[i] == up;
}

bool Rig::waitForLink(bool up, std::uint64_t limitMs) {
    // Checks first and then advances, so a state already reported costs no machine time. With the
    // default limit of 5000 it checks at 0, 10, up to 5000 ms, which is 501 times.
    for (std::uint64_t ms = 0; ms <= limitMs; ms += 10) {
        if (linkReported(0, up) && linkReported(1, up)) {
            if (up) {
                // The cable may have no link to describe even though both adapters reported one;
                // the line then shows 0 Mb/s and half.
                auto link = rig_.cable().link();
                std::fprintf(out_, "link: up at %u Mb/s %s duplex, reported by both adapters\n",
                             link ? link->speedMbps : 0, link && link->fullDuplex ? "full" : "half");
            } else {
                std::fprintf(out_, "link: down, reported by both adapters\n");
            }
            return true;
        }
        machine_.advanceMs(10);
    }
    std::fprintf(out_, "link: not reported %s by both adapters within %llu ms\n", up ? "up" : "down",
                 (unsigned long long)limitMs);
    return false;
}

bool Rig::pauseAndRestart(int i) {
    emu::Binding& b = rig_.binding(i);
    b.pause();
    // A pause may complete later than the call that asks for it, and NDIS restarts an adapter from
    // the paused state, so the phase is awaited first.
    if (!machine_.waitFor([&] { return b.phase() == emu::AdapterPhase::Paused; })) {
        std::fprintf(out_, "adapter %d: the pause never completed\n", i);
        return false;
    }
    NDIS_STATUS status = b.restart();
    if (status != NDIS_STATUS_SUCCESS) {
        std::fprintf(out_, "adapter %d: restart after the pause failed (%s)\n", i, StatusText(status));
        return false;
    }
    std::fprintf(out_, "adapter %d: paused and restarted\n", i);
    return true;
}

bool Rig::flapLink() {
    std::fprintf(out_, "cable: unplugged\n");
    rig_.cable().unplug();
    // The loss must be seen before the cable goes back in. Otherwise the up state remembered from
    // before could satisfy the second wait without the link having changed. On failure the cable
    // stays unplugged.
    if (!waitForLink(false)) return false;
    std::fprintf(out_, "cable: plugged in again\n");
    rig_.cable().plug();
    return waitForLink(true);
}

// The result tells whether the driver deregistered. An adapter that a halt leaves in another phase
// is printed but does not by itself make this false.
bool Rig::shutDown() {
    for (int i = 0; i < 2; i++) {
        // Adapters in other phases are skipped, so this also serves after a bringUp that stopped
        // partway. Pausing is included for a pause that did not complete.
        emu::AdapterPhase phase = rig_.binding(i).phase();
        if (phase == emu::AdapterPhase::Running || phase == emu::AdapterPhase::Paused ||
            phase == emu::AdapterPhase::Pausing) {
            rig_.binding(i).halt();
            emu::AdapterPhase after = rig_.binding(i).phase();
            if (after == emu::AdapterPhase::Halted) {
                std::fprintf(out_, "adapter %d: halted\n", i);
            } else {
                std::fprintf(out_, "adapter %d: halt left it %s\n", i, emu::phaseName(after));
            }
        }
    }
    // Nothing of the adapters runs any more: the processors stop before the
    // bindings and the devices go.
    machine_.stopThreaded();
    // Skipped when no driver is registered, for example because loading it was refused.
    if (ndis_.registered()) {
        rig_.UnloadDriver();
        std::fprintf(out_, "driver: unloaded, %s\n", ndis_.registered() ? "still registered" : "deregistered");
    }
    // The devices go last, after the halts and the unload that may still use them.
    rig_.Unbind();
    return !ndis_.registered();
}

// Meant for after shutDown: what a driver still running holds would count as left over.
bool Rig::verdict() {
    machine_.verifier().checkTeardown();
    bool clean = machine_.verifier().clean();
    if (clean) {
        std::fprintf(out_, "verifier: no violations, nothing left allocated\n");
    } else {
        std::fprintf(out_, "verifier: violations found\n%s\n", machine_.verifier().report().c_str());
    }
    return clean;
}

}  // namespace gbe8sim
