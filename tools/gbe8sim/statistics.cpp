#include "tools/gbe8sim/statistics.h"

#include <cstring>
#include <string>

namespace gbe8sim {
namespace {

std::optional<std::uint64_t> Counter(emu::Binding& binding, NDIS_OID oid) {
    emu::OidResult r = binding.queryStatistics(oid, sizeof(std::uint64_t)).completed();
    if (r.status != NDIS_STATUS_SUCCESS || r.bytesWritten < sizeof(ULONG)) return std::nullopt;
    std::uint64_t value = 0;
    std::memcpy(&value, r.buffer.data(), std::min<std::size_t>(r.bytesWritten, sizeof(value)));
    return value;
}

std::string Text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "refused"; }

}  // namespace

AdapterCounters QueryCounters(emu::Binding& b) {
    AdapterCounters c;
    c.xmitOk = Counter(b, OID_GEN_XMIT_OK);
    c.rcvOk = Counter(b, OID_GEN_RCV_OK);
    c.xmitError = Counter(b, OID_GEN_XMIT_ERROR);
    c.rcvError = Counter(b, OID_GEN_RCV_ERROR);
    c.rcvNoBuffer = Counter(b, OID_GEN_RCV_NO_BUFFER);
    c.directedFramesXmit = Counter(b, OID_GEN_DIRECTED_FRAMES_XMIT);
    c.directedBytesXmit = Counter(b, OID_GEN_DIRECTED_BYTES_XMIT);
    c.directedFramesRcv = Counter(b, OID_GEN_DIRECTED_FRAMES_RCV);
    c.directedBytesRcv = Counter(b, OID_GEN_DIRECTED_BYTES_RCV);
    return c;
}

void PrintCounters(std::FILE* out, const AdapterCounters (&d)[2], const sim::ControllerStats (&e)[2],
                   const sim::TallyCounters (&t)[2]) {
    std::fprintf(out, "statistics          %-14s %-14s | simulator: engines, tally (adapter 0 / 1)\n",
                 "adapter 0", "adapter 1");
    auto row = [&](const char* name, auto field, const std::string& sim) {
        std::fprintf(out, "  %-17s %-14s %-14s | %s\n", name, Text(d[0].*field).c_str(), Text(d[1].*field).c_str(),
                     sim.c_str());
    };
    auto pair = [](std::uint64_t a, std::uint64_t b) { return std::to_string(a) + " / " + std::to_string(b); };
    row("xmit ok", &AdapterCounters::xmitOk,
        "sent " + pair(e[0].framesSent, e[1].framesSent) + ", tally tx ok " + pair(t[0].txOk, t[1].txOk));
    row("rcv ok", &AdapterCounters::rcvOk,
        "received " + pair(e[0].framesReceived, e[1].framesReceived) + ", tally rx ok " + pair(t[0].rxOk, t[1].rxOk));
    row("xmit error", &AdapterCounters::xmitError,
        "malformed " + pair(e[0].txMalformed, e[1].txMalformed) + ", without link " + pair(e[0].txNoLink, e[1].txNoLink));
    row("rcv error", &AdapterCounters::rcvError, "error frames " + pair(e[0].rxErrorFrames, e[1].rxErrorFrames));
    row("rcv no buffer", &AdapterCounters::rcvNoBuffer, "missed " + pair(e[0].rxMissed, e[1].rxMissed));
    row("directed xmit", &AdapterCounters::directedFramesXmit, "");
    row("directed xmit B", &AdapterCounters::directedBytesXmit, "");
    row("directed rcv", &AdapterCounters::directedFramesRcv, "");
    row("directed rcv B", &AdapterCounters::directedBytesRcv, "");
}

}  // namespace gbe8sim
