// The demo's frames: made from a seed, sent through one adapter's stack
// side, and checked byte for byte where the other adapter indicates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "emu/binding.h"
#include "emu/machine.h"
#include "sim/sim.h"

namespace gbe8sim {

// Frames from one station to another: Ethernet header, a 4-byte sequence
// number and a payload drawn from the seed, sizes uniform in [min, max].
class FrameMaker {
public:
    FrameMaker(const sim::MacAddress& from, const sim::MacAddress& to, std::size_t minSize, std::size_t maxSize,
               std::uint64_t seed);
    std::vector<std::uint8_t> next();

private:
    sim::MacAddress from_;
    sim::MacAddress to_;
    std::uniform_int_distribution<std::size_t> size_;
    std::mt19937_64 random_;
    std::uint32_t sequence_ = 0;
};

// What the far end must receive for a frame sent: shorter frames are padded
// with zeros to the Ethernet minimum on the wire.
std::vector<std::uint8_t> OnTheWire(std::vector<std::uint8_t> frame);

// One direction: frames handed to the sender's stack side, matched in order
// against the receiver's indications.
class Direction {
public:
    Direction(emu::Binding& sender, emu::Binding& receiver, FrameMaker maker);

    // Sends `count` frames in one call, one NET_BUFFER_LIST each, the MDLs
    // split in a few places so that the driver sees real fragmentation.
    void send(std::size_t count);
    // Takes in what the sender completed and what the receiver indicated,
    // as taken from their stack sides' records.
    void collect(const std::vector<emu::SendCompletion>& completions, const std::vector<emu::ReceivedList>& receives);

    emu::Binding& sender() { return sender_; }
    emu::Binding& receiver() { return receiver_; }
    std::size_t sent() const { return sent_; }
    std::size_t completedOk() const { return completedOk_; }
    std::size_t completedFailed() const { return completedFailed_; }
    std::size_t matched() const { return matched_; }
    std::size_t mismatched() const { return mismatched_; }
    std::size_t unexpected() const { return unexpected_; }
    std::size_t outstanding() const { return expected_.size(); }
    std::uint64_t bytesMatched() const { return bytesMatched_; }
    const std::string& firstProblem() const { return firstProblem_; }

private:
    void problem(std::string text);

    emu::Binding& sender_;
    emu::Binding& receiver_;
    FrameMaker maker_;
    std::deque<std::vector<std::uint8_t>> expected_;
    std::size_t sent_ = 0;
    std::size_t completedOk_ = 0;
    std::size_t completedFailed_ = 0;
    std::size_t matched_ = 0;
    std::size_t mismatched_ = 0;
    std::size_t unexpected_ = 0;
    std::uint64_t bytesMatched_ = 0;
    std::size_t split_ = 0;
    std::string firstProblem_;
};

// Takes both stack sides' completions and receives in one step each and
// hands them to the directions (each binding is the sender of one and the
// receiver of the other); what arrives meanwhile waits for the next call.
void CollectBoth(Direction& ab, Direction& ba);

// Collects until every frame sent both ways has arrived and every send has
// completed, letting machine time pass between looks, for at most limitMs of
// it; false if something is still out then.
bool SettleBoth(emu::Machine& machine, Direction& ab, Direction& ba, std::uint64_t limitMs = 5000);

}  // namespace gbe8sim
