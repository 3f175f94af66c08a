// The command line: which command, with which options.
#pragma once

#include <string>
#include <variant>

#include "tools/gbe8sim/options.h"

namespace gbe8sim {

struct Exit {
    int code;  // 0 after --help, 2 for a bad command line
};

using Command = std::variant<DemoOptions, BridgeOptions, Exit>;

// Parses argv; help and errors are printed here.
Command ParseCommandLine(int argc, char** argv);

}  // namespace gbe8sim
