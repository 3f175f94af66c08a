/*
 * Asks the driver for its statistics through OID queries and prints them beside the simulator's
 * own figures, so that the two can be compared by eye. QueryCounters fills one AdapterCounters per
 * adapter, and PrintCounters lays out two of them as columns. A query that fails stays an empty
 * optional and prints as "refused", which keeps it apart from a real zero.
 */
#include "tools/gbe8sim/statistics.h"

#include <cstring>
#include <string>

namespace gbe8sim {
namespace {

std::optional<std::uint64_t> Counter(emu::Binding& binding, NDIS_OID oid) {
    emu::OidResult r = binding.queryStatistics(oid, sizeof(std::uint64_t)).completed();
    // The buffer offered has 64 bits, but a driver may answer with a 32-bit counter, so four bytes
    // are enough to count as an answer.
    if (r.status != NDIS_STATUS_SUCCESS || r.bytesWritten < sizeof(ULONG)) return std::nullopt;
    // Zeroed first because a 4-byte answer fills just the low half on a little-endian host: bytes
    // 05 00 00 00 give 5.
    std::uint64_t value = 0;
    std::memcpy(&value, r.buffer.data(), std::min<std::size_t>(r.bytesWritten, sizeof(value)));
    return value;
}

std::string Text(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "refused"; }

}  // namespace

// The counters are read by separate queries, so with traffic running they are not a snapshot of
// one moment.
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

// "No buffer" and "errors" repeat the figures that PrintCounters sets beside the rcv no buffer and
// rcv error rows; do not add them up twice.
std::string ReceiveDropsText(const sim::ControllerStats& e) {
    return "filtered " + std::to_string(e.rxFiltered) + ", no buffer " + std::to_string(e.rxMissed) + ", errors " +
           std::to_string(e.rxErrorFrames) + ", oversize " + std::to_string(e.rxOversize) + ", runts " +
           std::to_string(e.rxRunts) + ", FIFO overflow " + std::to_string(e.rxFifoOverflows) + ", receiver off " +
           std::to_string(e.rxDroppedDisabled);
}

void PrintCounters(std::FILE* out, const AdapterCounters (&d)[2], const sim::ControllerStats (&e)[2],
                   const sim::TallyCounters (&t)[2]) {
    std::fprintf(out, "statistics          %-14s %-14s | simulator: engines, tally (adapter 0 / 1)\n",
                 "adapter 0", "adapter 1");
    // The name is padded to 20 characters, the width of the heading's first column; a longer name
    // would be cut there. Trailing blanks are removed at the end, which cannot empty the text as
    // long as a name or a column has something in it.
    auto line = [out](const char* name, const std::string& a, const std::string& b, const std::string& sim) {
        std::string text = std::string("  ") + name;
        text.resize(20, ' ');
        char columns[64];
        // Two 20-digit values, the longest a 64-bit counter gives, take 41 characters with the
        // space and still fit.
        std::snprintf(columns, sizeof(columns), "%-14s %-14s", a.c_str(), b.c_str());
        text += columns;
        text += sim.empty() ? std::string() : " | " + sim;
        while (text.back() == ' ') text.pop_back();
        std::fprintf(out, "%s\n", text.c_str());
    };
    // The field is a pointer to member, so one call picks the same counter from both adapters and
    // the columns cannot get out of step.
    auto row = [&](const char* name, auto field, const std::string& sim) {
        line(name, Text(d[0].*field), Text(d[1].*field), sim);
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
    // An empty last argument leaves out the bar and the simulator's column.
    row("directed xmit", &AdapterCounters::directedFramesXmit, "");
    row("directed xmit B", &AdapterCounters::directedBytesXmit, "");
    row("directed rcv", &AdapterCounters::directedFramesRcv, "");
    row("directed rcv B", &AdapterCounters::directedBytesRcv, "");
    // Frames the controller dropped before the driver could see them: no
    // driver counter can hold them, so they are the simulator's alone.
    for (int i = 0; i < 2; i++) {
        // The name is printed for adapter 0 alone, so the second line reads as its continuation.
        line(i == 0 ? "rcv dropped" : "", "-", "-", "adapter " + std::to_string(i) + ": " + ReceiveDropsText(e[i]));
    }
}

}  // namespace gbe8sim
