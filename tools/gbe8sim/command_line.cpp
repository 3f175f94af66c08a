#include "tools/gbe8sim/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace gbe8sim {
namespace {

// "A,B": two variants of the family, by name or PCI id.
std::string ParseVariants(const std::string& text, Variant& first, Variant& second) {
    auto comma = text.find(',');
    if (comma == std::string::npos) return "--variant wants two variants, as A,B";
    auto a = FindVariant(std::string_view(text).substr(0, comma));
    auto b = FindVariant(std::string_view(text).substr(comma + 1));
    if (!a) return "unknown variant '" + text.substr(0, comma) + "' (see --help)";
    if (!b) return "unknown variant '" + text.substr(comma + 1) + "' (see --help)";
    first = *a;
    second = *b;
    return {};
}

// "MIN-MAX" or a single size.
std::string ParseSizes(const std::string& text, std::size_t& min, std::size_t& max) {
    auto number = [](std::string_view s, std::size_t& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    auto dash = text.find('-');
    std::string_view view(text);
    bool ok = dash == std::string::npos ? number(view, min) && number(view, max)
                                        : number(view.substr(0, dash), min) && number(view.substr(dash + 1), max);
    if (!ok) return "--size wants MIN-MAX in bytes, e.g. 60-1514";
    if (min > max) return "--size: MIN is above MAX";
    if (min < kMinFrame || max > kMaxFrame) {
        return "--size: frames are " + std::to_string(kMinFrame) + " to " + std::to_string(kMaxFrame) +
               " bytes (header and payload, without FCS)";
    }
    return {};
}

}  // namespace

Command ParseCommandLine(int argc, char** argv) {
    CLI::App app{"gbe8sim: the gbe8 driver on an emulated machine, two simulated adapters on one cable", "gbe8sim"};
    app.footer("Variants (--variant A,B takes any two, by name, version or PCI id):\n" + VariantList());
    app.require_subcommand(0, 1);

    DemoOptions demo;
    demo.first = *FindVariant("GE-2C");
    demo.second = *FindVariant("GE-1SC");
    std::string demoVariants;
    std::string sizes;
    CLI::App* demoCmd = app.add_subcommand("demo", "two adapters pass frames both ways, checked byte for byte (default)");
    demoCmd->footer(app.get_footer());
    demoCmd->add_option("--variant", demoVariants, "the two controllers, A,B (default GE-2C,GE-1SC)");
    demoCmd->add_option("--frames", demo.frames, "frames each way (default 4000)")->check(CLI::Range(1, 10000000));
    demoCmd->add_option("--size", sizes, "frame sizes MIN-MAX in bytes, without FCS (default 60-1514)");
    demoCmd->add_option("--threads", demo.threads,
                        "processors (default 1: the deterministic machine in virtual time); from 2 on the threaded "
                        "machine in real time, each adapter sending from a thread of its own")
        ->check(CLI::Range(1, 64));
    demoCmd->add_option("--pcap", demo.pcapFile, "write every frame on the wire to FILE (pcap, machine time)");
    demoCmd->add_option("--image", demo.imageFile,
                        "run the driver image FILE (gbe8.sys) instead of the linked-in driver");
    demoCmd->add_option("--seed", demo.seed, "seed of the frame sizes and contents (default 1)");
    demoCmd->add_flag("--quiet", demo.quiet, "no progress line");

    BridgeOptions bridge;
    bridge.first = demo.first;
    bridge.second = demo.second;
    std::string bridgeVariants;
    CLI::App* bridgeCmd = app.add_subcommand("bridge", "joins two Linux TAP devices through two adapters in real time");
    bridgeCmd->add_option("--tap", bridge.taps, "a TAP device name; give it twice")->required()->allow_extra_args(false);
    bridgeCmd->add_option("--variant", bridgeVariants, "the two controllers, A,B (default GE-2C,GE-1SC)");
    bridgeCmd->add_option("--threads", bridge.threads, "processors of the threaded machine (default 2)")->check(CLI::Range(1, 64));
    bridgeCmd->add_option("--pcap", bridge.pcapFile, "write every frame on the wire to FILE");
    bridgeCmd->add_option("--image", bridge.imageFile,
                          "run the driver image FILE (gbe8.sys) instead of the linked-in driver");

    // demo is the default command, options and all: "gbe8sim --frames 10"
    // is "gbe8sim demo --frames 10"; only the program's own --help stays.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0].starts_with("-") && args[0] != "-h" && args[0] != "--help") {
        args.insert(args.begin(), "demo");
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        app.parse(args);
        if (*bridgeCmd) {
            if (bridge.taps.size() != 2) throw CLI::ValidationError("--tap", "give exactly two TAP devices");
            if (bridge.taps[0] == bridge.taps[1]) throw CLI::ValidationError("--tap", "the two TAP devices must differ");
            if (!bridgeVariants.empty()) {
                std::string error = ParseVariants(bridgeVariants, bridge.first, bridge.second);
                if (!error.empty()) throw CLI::ValidationError(error);
            }
            return bridge;
        }
        if (!demoVariants.empty()) {
            std::string error = ParseVariants(demoVariants, demo.first, demo.second);
            if (!error.empty()) throw CLI::ValidationError(error);
        }
        if (!sizes.empty()) {
            std::string error = ParseSizes(sizes, demo.minSize, demo.maxSize);
            if (!error.empty()) throw CLI::ValidationError(error);
        }
        return demo;
    } catch (const CLI::ParseError& e) {
        return Exit{app.exit(e) == 0 ? 0 : 2};
    }
}

}  // namespace gbe8sim
