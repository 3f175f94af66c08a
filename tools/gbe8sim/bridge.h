// gbe8sim bridge: two adapters on one cable, each one's stack side bound to
// a Linux TAP device, the machine's clock following real time. Frames the
// host sends into one TAP go out through that adapter's send path, across
// the cable, up the other adapter's receive path and into the other TAP.
#pragma once

#include <cstdio>

#include "tools/gbe8sim/options.h"

namespace gbe8sim {

// Runs until SIGINT or SIGTERM; SIGUSR1 flaps the link (down for a second).
// Returns the process exit code: 0 when the adapters came up, shut down
// cleanly and the verifier found nothing; 2 when the TAP devices could not
// be opened.
int RunBridge(const BridgeOptions& options, std::FILE* out);

}  // namespace gbe8sim
