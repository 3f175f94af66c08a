// Runs gbe8sim's demo in-process and keeps what it printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/gbe8sim/demo.h"

namespace gbe8::scenario {

struct DemoRun {
    int exitCode;
    std::string output;
};

inline DemoRun RunDemoCaptured(const gbe8sim::DemoOptions& options) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    int code = gbe8sim::RunDemo(options, out);
    // Closing the stream flushes it and gives text and size their final values, so it must come
    // before the string is built. The buffer then belongs to this function, which copies it and
    // frees it.
    std::fclose(out);
    DemoRun run{code, std::string(text, size)};
    std::free(text);
    return run;
}

inline gbe8sim::DemoOptions ShortDemo() {
    gbe8sim::DemoOptions options;
    options.first = *gbe8sim::FindVariant("GE-2C");
    options.second = *gbe8sim::FindVariant("FE-1E");
    options.frames = 300;
    options.quiet = true;
    return options;
}

}  // namespace gbe8::scenario
