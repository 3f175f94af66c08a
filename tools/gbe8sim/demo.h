// gbe8sim demo: two adapters of different variants on one cable, brought up
// as NDIS would, passing frames both ways through a pause and a link flap,
// with their statistics, halt, unload and the verifier's verdict.
#pragma once

#include <cstdio>

#include "tools/gbe8sim/options.h"

namespace gbe8sim {

// Prints the run to `out`; returns the process exit code: 0 only when every
// frame arrived intact, every step worked and the verifier found nothing.
int RunDemo(const DemoOptions& options, std::FILE* out);

}  // namespace gbe8sim
