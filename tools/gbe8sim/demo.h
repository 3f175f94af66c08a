#pragma once

namespace gbe8sim {

// Returns the process exit code: 0 when everything worked and the verifier
// found nothing.
int RunDemo();

}  // namespace gbe8sim
