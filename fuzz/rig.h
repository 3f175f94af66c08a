// What every fuzz target stands on: a fresh machine per input with the
// driver loaded and one adapter running, cabled to a link partner, and a
// reader that turns the fuzzer's bytes into choices. Any verifier violation,
// anything left allocated or an exception from the stack side ends the run
// with abort(), so libFuzzer keeps the input that did it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "driver/driver.h"
#include "emu/machine.h"
#include "emu/ndis.h"
#include "rig/rig.h"
#include "sim/sim.h"

namespace gbe8::fuzz {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return std::uint16_t(byte() | byte() << 8); }
    std::uint32_t u32() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; }
    // Up to n bytes, fewer when the input runs out.
    std::vector<std::uint8_t> take(std::size_t n);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

class Rig {
public:
    Rig();   // aborts when the adapter cannot be brought up
    ~Rig();  // halts, unloads, and aborts on any violation or leak
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    emu::Binding& binding() { return rig_->binding(0); }
    Adapter* adapter() const;
    sim::Controller& controller() { return rig_->controller(0); }
    sim::LinkPartner& partner() { return *rig_->partner(); }
    emu::Machine& machine() { return *machine_; }

    // A frame to the adapter's station address or from it, `length` bytes.
    std::vector<std::uint8_t> FrameToAdapter(std::size_t length, std::uint8_t seed) const;
    std::vector<std::uint8_t> FrameToPartner(std::size_t length, std::uint8_t seed) const;
    // Violations so far abort the run.
    void Check();

private:
    std::unique_ptr<emu::Machine> machine_;
    std::unique_ptr<emu::Ndis> ndis_;
    std::unique_ptr<rig::Rig> rig_;
};

// Runs body, and aborts on an exception (the stack side throws only when
// it was used wrongly or the driver left it waiting for good).
template <class Fn>
void Guarded(Fn&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz: exception: %s\n", e.what());
        std::abort();
    }
}

}  // namespace gbe8::fuzz
