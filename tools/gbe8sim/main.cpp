// gbe8sim: runs the driver on the emulated machine.
//
//   gbe8sim [demo] [options]     two adapters on one cable pass checked traffic
//   gbe8sim bridge --tap A --tap B   two Linux TAP devices joined through them
//   gbe8sim --help               everything, with the variants
#include <cstdio>
#include <variant>

#include "tools/gbe8sim/command_line.h"
#include "tools/gbe8sim/bridge.h"
#include "tools/gbe8sim/demo.h"

int main(int argc, char** argv) {
    // A line at a time, so that a pipe or a log follows the run as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gbe8sim::Command command = gbe8sim::ParseCommandLine(argc, argv);
    if (auto* exit = std::get_if<gbe8sim::Exit>(&command)) return exit->code;
    if (auto* demo = std::get_if<gbe8sim::DemoOptions>(&command)) return gbe8sim::RunDemo(*demo, stdout);
    return gbe8sim::RunBridge(std::get<gbe8sim::BridgeOptions>(command), stdout);
}
