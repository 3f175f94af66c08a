// Speeds, duplex and the abilities two link ends negotiate over.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

// A set of speed/duplex modes, as advertised by an end of a link or allowed
// by a cable. Bits are this simulator's own; see phy.cpp for how they map
// to the clause 22 advertisement registers.
class Abilities {
public:
    enum Mode : std::uint8_t {
        Half10 = 0x01,
        Full10 = 0x02,
        Half100 = 0x04,
        Full100 = 0x08,
        Half1000 = 0x10,
        Full1000 = 0x20,
    };

    constexpr Abilities() = default;
    constexpr explicit Abilities(std::uint8_t bits) : bits_(bits & kAll) {}

    static constexpr Abilities all() { return Abilities(kAll); }
    static constexpr Abilities none() { return Abilities(0); }
    // Everything up to and including the given speed (10, 100 or 1000).
    static constexpr Abilities upTo(unsigned speedMbps) {
        std::uint8_t b = Half10 | Full10;
        if (speedMbps >= 100)
            b |= Half100 | Full100;
        if (speedMbps >= 1000)
            b |= Half1000 | Full1000;
        return Abilities(b);
    }

    constexpr std::uint8_t bits() const { return bits_; }
    constexpr bool has(Mode m) const { return (bits_ & m) != 0; }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr Abilities operator&(Abilities o) const { return Abilities(bits_ & o.bits_); }
    constexpr Abilities operator|(Abilities o) const { return Abilities(bits_ | o.bits_); }
    constexpr bool operator==(const Abilities&) const = default;

private:
    static constexpr std::uint8_t kAll = 0x3F;
    std::uint8_t bits_ = 0;
};

struct LinkMode {
    unsigned speedMbps = 0;  // 10, 100 or 1000
    bool fullDuplex = false;
    constexpr bool operator==(const LinkMode&) const = default;
};

// The highest mode in a set, in the usual priority order: faster first, and
// full duplex before half at the same speed. None when the set is empty.
std::optional<LinkMode> bestMode(Abilities common);

// The single ability bit that names a mode.
Abilities abilityOf(LinkMode mode);

}  // namespace sim
