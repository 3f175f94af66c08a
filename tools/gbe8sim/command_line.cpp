/*
 * Turns argv into the options of one command, or into an exit code once help, the version or an
 * error has been printed. CLI11 splits the arguments and stores most values as plain text; helpers
 * then convert that text, returning an error message that is empty on success and writing the
 * result through a reference. Empty text means the option was not given, so the default already in
 * the options struct stays. Refuse throws the first error as a CLI11 exception, so bad values and
 * CLI11's own complaints end in the same catch block.
 */
#include "tools/gbe8sim/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "driver/driver.h"

namespace gbe8sim {
namespace {

// These upper bounds feed both the help texts and the checks, so a change here reaches both. The
// lower bound of 1 is written out at each use.
constexpr std::uint64_t kMaxFrames = 10000000;
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kMaxStatsSeconds = 3600;

std::string RangeText(std::uint64_t min, std::uint64_t max) {
    return std::to_string(min) + " to " + std::to_string(max);
}

// A whole number in [min, max]; an empty result means it was one. Nothing is
// clamped: a value the run cannot use as given is refused.
std::string ParseNumber(std::string_view option, const std::string& text, std::uint64_t min, std::uint64_t max,
                        std::uint64_t& out) {
    std::string_view digits(text);
    // std::from_chars takes no minus sign for an unsigned type, so the sign is taken off first.
    // That way "-5" is reported as out of range and not as something that is no number; a lone "-"
    // leaves no digits and is still no number.
    bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    const std::string range = " (" + RangeText(min, max) + ")";
    // from_chars stops at the first character that is no digit, so "12k" ends early and is refused
    // here. A number too big for 64 bits still consumes all its digits and passes this test, to be
    // reported as out of range below.
    if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::string(option) + ": '" + text + "' is not a whole number" + range;
    // On overflow from_chars leaves value at 0, so ec has to be tested as well as the bounds; with
    // min 0, as for --seed, the bounds alone would accept it. "-0" is refused too.
    if (negative || ec == std::errc::result_out_of_range || value < min || value > max)
        return std::string(option) + ": " + text + " is out of range" + range;
    out = value;
    return {};
}

// Keeps out unchanged when the text is empty or refused. The cast to T checks nothing itself, so
// the max a caller passes must fit in T.
template <class T>
std::string ParseInto(std::string_view option, const std::string& text, std::uint64_t min, std::uint64_t max, T& out) {
    if (text.empty()) return {};  // not given: the default stays
    std::uint64_t value = 0;
    std::string error = ParseNumber(option, text, min, max, value);
    if (error.empty()) out = T(value);
    return error;
}

// One variant by name, version or PCI id; an id several variants share is
// said, with the one taken.
std::string ParseVariant(std::string_view text, Variant& out) {
    std::vector<Variant> found = MatchingVariants(text);
    if (found.empty()) return "--variant: unknown variant '" + std::string(text) + "' (see --help)";
    // Several matches are no error: the first one is used, and the note goes to stderr, apart from
    // the run's normal output.
    if (found.size() > 1) {
        std::string names;
        for (const Variant& v : found) names += (names.empty() ? "" : ", ") + std::string(v.name);
        std::fprintf(stderr, "gbe8sim: %s names %s; taking %s (give a name to choose another)\n",
                     std::string(text).c_str(), names.c_str(), found.front().name);
    }
    out = found.front();
    return {};
}

// "A,B": two variants of the family, by name or PCI id.
std::string ParseVariants(const std::string& text, Variant& first, Variant& second) {
    if (text.empty()) return {};
    // Exactly one comma makes the find below certain to succeed and leaves none in the second
    // half: "A" and "A,B,C" are both refused.
    if (std::count(text.begin(), text.end(), ',') != 1) return "--variant: give exactly two variants, as A,B";
    auto comma = text.find(',');
    std::string error = ParseVariant(std::string_view(text).substr(0, comma), first);
    // The second name is looked up only when the first was good. If the second fails, first has
    // already been overwritten, which does no harm because the caller then drops the options.
    return error.empty() ? ParseVariant(std::string_view(text).substr(comma + 1), second) : error;
}

// "MIN-MAX" or a single size.
std::string ParseSizes(const std::string& text, std::size_t& min, std::size_t& max) {
    if (text.empty()) return {};
    // The whole text must be digits: an empty half, a sign or a trailing character makes it fail.
    auto number = [](std::string_view s, std::size_t& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    auto dash = text.find('-');
    std::string_view view(text);
    // Splits at the first dash: "60-1514" gives 60 and 1514, while "64" is read twice and sets
    // both ends to 64. "-64" and "64-" have an empty half, and "1-2-3" leaves "2-3" on the right,
    // so all three are refused.
    bool ok = dash == std::string::npos ? number(view, min) && number(view, max)
                                        : number(view.substr(0, dash), min) && number(view.substr(dash + 1), max);
    if (!ok) return "--size wants MIN-MAX in bytes, e.g. 60-1514";
    if (min > max) return "--size: MIN is above MAX";
    // With min known to be no larger than max, testing min against the lower limit and max against
    // the upper one bounds both.
    if (min < kMinFrame || max > kMaxFrame) {
        return "--size: frames are " + RangeText(kMinFrame, kMaxFrame) + " bytes (header and payload, without FCS)";
    }
    return {};
}

// One of two words, each naming a value.
template <class T>
std::string ParseEither(std::string_view option, const std::string& text, std::pair<const char*, T> one,
                        std::pair<const char*, T> other, T& out) {
    if (text.empty()) return {};
    // The match is exact, case included, so "Wall" is refused where "wall" is accepted.
    if (text == one.first) {
        out = one.second;
    } else if (text == other.first) {
        out = other.second;
    } else {
        return std::string(option) + ": '" + text + "' is neither " + one.first + " nor " + other.first;
    }
    return {};
}

std::string ParseClock(const std::string& text, PcapClock& out) {
    // The pairs deduce their first type as const char*, not as an array, which is what
    // ParseEither's parameters need.
    return ParseEither("--pcap-clock", text, std::pair{"wall", PcapClock::Wall}, std::pair{"machine", PcapClock::Machine},
                       out);
}

std::string ParseWire(const std::string& text, Wire& out) {
    return ParseEither("--wire", text, std::pair{"clocked", Wire::Clocked}, std::pair{"unclocked", Wire::Unclocked}, out);
}

// An empty file name later means no capture, so "--pcap" given with an empty value would be
// silently ignored. The option's count tells that case from an absent option.
std::string CheckPcapPath(const CLI::Option* option, const std::string& path) {
    if (option->count() > 0 && path.empty()) return "--pcap: give a file name";
    return {};
}

// The first error of several checks, in order.
void Refuse(std::initializer_list<std::string> errors) {
    // The list is built before this loop starts, so every check has already run, in order, and
    // written its outputs or its note on stderr, even when an earlier one failed.
    for (const std::string& e : errors) {
        if (!e.empty()) throw CLI::ValidationError(e);
    }
}

std::string VersionText() {
    // GBE8_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    return "gbe8sim " GBE8_VERSION " (the gbe8 project), driver version " + std::to_string(kDriverMajorVersion) + "." +
           std::to_string(kDriverMinorVersion) + "\n";
}

// What both commands share: the option texts and where they are kept.
struct CommonText {
    std::string variants, threads, pcap, pcapClock, stats, wire;
};

// CLI11 keeps references to the strings in t and fills them during the parse, so t must outlive
// app.parse. clockDefault only completes the help text and sets nothing.
void AddCommon(CLI::App* cmd, CommonText& t, const char* clockDefault) {
    cmd->add_option("--variant", t.variants, "the two controllers, A,B, by name, version or PCI id (default GE-2C,GE-1SC)")
        ->type_name("A,B");
    cmd->add_option("--pcap", t.pcap, "write every frame on the wire to FILE (pcap, nanosecond timestamps)")
        ->type_name("FILE");
    cmd->add_option("--pcap-clock", t.pcapClock,
                    std::string("what stamps the captured frames: wall (the host's clock, as a capture on a TAP) or "
                                "machine (the emulated machine's, from 0); default ") +
                        clockDefault)
        ->type_name("wall|machine");
    cmd->add_option("--stats", t.stats,
                    "every SECONDS, one line per direction: frames/s, Mbit/s and drops by reason (1 to " +
                        std::to_string(kMaxStatsSeconds) + ")")
        ->type_name("SECONDS");
    cmd->add_option("--wire", t.wire,
                    "clocked: the cable carries each frame in its time at the link's speed (default); unclocked: "
                    "frames cross at once and the DMA engines take no time, to measure what the emulation itself "
                    "carries")
        ->type_name("clocked|unclocked");
}

}  // namespace

Command ParseCommandLine(int argc, char** argv) {
    CLI::App app{"gbe8sim: the gbe8 driver on an emulated machine, two simulated adapters on one cable", "gbe8sim"};
    app.footer("Variants (--variant A,B takes any two, by name, version or PCI id):\n" + VariantList());
    // A minimum of zero lets an empty command line and a bare --version through.
    app.require_subcommand(0, 1);
    app.get_formatter()->column_width(30);
    bool version = false;
    app.add_flag("--version", version, "the versions of gbe8sim and of the driver it runs");

    DemoOptions demo;
    // FindVariant has to know both names, as its result is dereferenced at once. The --variant
    // help text repeats this pair.
    demo.first = *FindVariant("GE-2C");
    demo.second = *FindVariant("GE-1SC");
    CommonText demoText;
    std::string frames, sizes, seed;
    CLI::App* demoCmd = app.add_subcommand("demo", "two adapters pass frames both ways, checked byte for byte (default)");
    // Setting a footer replaces the command's text, so the variant list is put in again from app,
    // whose footer must already be set.
    demoCmd->footer(app.get_footer() +
                    "\nExit status: 0 everything held; 1 a step, a frame, a counter, the capture or the verifier "
                    "failed; 2 a bad command line; 130 or 143 stopped by SIGINT or SIGTERM (the adapters halted, the "
                    "driver unloaded and the verdict printed; 1 if that verdict failed).");
    demoCmd->add_option("--frames", frames, "frames each way, " + RangeText(1, kMaxFrames) + " (default 4000)")
        ->type_name("N");
    demoCmd->add_option("--size", sizes,
                        "frame sizes in bytes without the FCS, " + RangeText(kMinFrame, kMaxFrame) + " (default 60-1514)")
        ->type_name("MIN-MAX");
    std::string demoThreads;
    demoCmd->add_option("--threads", demoThreads,
                        "processors, 1 to " + std::to_string(kMaxThreads) +
                            " (default 1: the deterministic machine in virtual time); from 2 on the threaded machine "
                            "in real time, each adapter sending from a thread of its own")
        ->type_name("N");
    demoCmd->add_option("--seed", seed, "seed of the frame sizes and contents, 0 to 2^64-1 (default 1)")->type_name("S");
    demoCmd->add_option("--image", demo.imageFile, "run the driver image FILE (gbe8.sys) instead of the linked-in driver")
        ->type_name("FILE");
    demoCmd->add_flag("--quiet", demo.quiet, "no progress line");
    AddCommon(demoCmd, demoText, "machine with 1 processor, wall from 2");

    BridgeOptions bridge;
    bridge.first = demo.first;
    bridge.second = demo.second;
    CommonText bridgeText;
    std::string bridgeThreads;
    CLI::App* bridgeCmd = app.add_subcommand("bridge", "joins two Linux TAP devices through two adapters in real time");
    bridgeCmd->footer(
        "Needs root (or CAP_NET_ADMIN) and /dev/net/tun; creates the TAP devices that do not exist.\n"
        "Signals: SIGINT or SIGTERM stops it (halt, unload, counters, verdict); SIGUSR1 unplugs the cable for a "
        "second (a SIGUSR1 while it is out is ignored); SIGUSR2 prints every counter at once.\n"
        "Exit status: 0 stopped cleanly with the verifier clean; 1 a step, the capture or the verifier failed; 2 a "
        "bad command line or TAP devices that cannot be opened.");
    // A vector option would otherwise take several names after one --tap; here each --tap takes a
    // single name. The number of names is checked after the parse.
    bridgeCmd->add_option("--tap", bridge.taps, "a TAP device name of at most 15 characters; give it twice")
        ->required()
        ->allow_extra_args(false)
        ->type_name("NAME");
    bridgeCmd->add_option("--threads", bridgeThreads,
                          "processors of the threaded machine, 1 to " + std::to_string(kMaxThreads) +
                              " (default 4: with 4 or more, each side sends on a processor of its own, apart from "
                              "the adapters' interrupts)")
        ->type_name("N");
    AddCommon(bridgeCmd, bridgeText, "wall");
    bridgeCmd->add_option("--image", bridge.imageFile,
                          "run the driver image FILE (gbe8.sys) instead of the linked-in driver")
        ->type_name("FILE");

    // demo is the default command, options and all: "gbe8sim --frames 10"
    // is "gbe8sim demo --frames 10"; only the program's own options stay.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument decides: "bridge --tap a" starts with a command name and is left
    // alone.
    if (!args.empty() && args[0].starts_with("-") && args[0] != "-h" && args[0] != "--help" && args[0] != "--version") {
        args.insert(args.begin(), "demo");
    }
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    try {
        app.parse(args);
        // Tested before the commands, so --version wins over a command given with it and none of
        // the checks below run.
        if (version) {
            std::fputs(VersionText().c_str(), stdout);
            return Exit{0};
        }
        if (*bridgeCmd) {
            // required() only ensures that --tap was given at all. This check also makes the two
            // index accesses below valid.
            if (bridge.taps.size() != 2) throw CLI::ValidationError("--tap: give exactly two TAP devices");
            if (bridge.taps[0] == bridge.taps[1]) throw CLI::ValidationError("--tap: the two TAP devices must differ");
            Refuse({ParseVariants(bridgeText.variants, bridge.first, bridge.second),
                    ParseInto("--threads", bridgeThreads, 1, kMaxThreads, bridge.threads),
                    CheckPcapPath(bridgeCmd->get_option("--pcap"), bridgeText.pcap),
                    ParseClock(bridgeText.pcapClock, bridge.pcapClock), ParseWire(bridgeText.wire, bridge.wire),
                    ParseInto("--stats", bridgeText.stats, 1, kMaxStatsSeconds, bridge.statsSeconds)});
            bridge.pcapFile = bridgeText.pcap;
            return bridge;
        }
        // Reached with or without the word demo. With no arguments every text is empty, each check
        // passes and the defaults are returned.
        Refuse({ParseVariants(demoText.variants, demo.first, demo.second),
                ParseInto("--frames", frames, 1, kMaxFrames, demo.frames), ParseSizes(sizes, demo.minSize, demo.maxSize),
                ParseInto("--threads", demoThreads, 1, kMaxThreads, demo.threads),
                ParseInto("--seed", seed, 0, std::numeric_limits<std::uint64_t>::max(), demo.seed),
                CheckPcapPath(demoCmd->get_option("--pcap"), demoText.pcap),
                ParseClock(demoText.pcapClock, demo.pcapClock), ParseWire(demoText.wire, demo.wire),
                ParseInto("--stats", demoText.stats, 1, kMaxStatsSeconds, demo.statsSeconds)});
        demo.pcapFile = demoText.pcap;
        return demo;
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error and returns 0 for help. Its various error codes
        // become 2, because 1 stands for a run that failed.
        return Exit{app.exit(e) == 0 ? 0 : 2};
    }
}

}  // namespace gbe8sim
