// gbe8sim: runs the driver on the emulated machine.
//
//   gbe8sim [demo]   two controllers on one cable: the driver is loaded, finds
//                    both adapters, builds their resources and releases them,
//                    and is unloaded; the verifier's verdict ends the run.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/gbe8sim/demo.h"

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "demo";
    if (command == "demo") {
        return gbe8sim::RunDemo();
    }
    std::fprintf(stderr, "usage: %s [demo]\n", argv[0]);
    return 2;
}
