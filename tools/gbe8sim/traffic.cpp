/*
 * Generates repeatable frames, sends them in batches and checks what the far end indicates against
 * a queue of expected bytes. Direction::send queues the expected form of each frame before handing
 * the batch over, and collect pops one entry per arrival, so the check relies on delivery in send
 * order. CollectBoth crosses the two bindings' records over to the two directions; SettleBoth
 * repeats that while advancing machine time, until nothing is outstanding or the limit is reached.
 */
#include "tools/gbe8sim/traffic.h"

#include <algorithm>

namespace gbe8sim {

FrameMaker::FrameMaker(const sim::MacAddress& from, const sim::MacAddress& to, std::size_t minSize,
                       std::size_t maxSize, std::uint64_t seed)
    : from_(from), to_(to), size_(minSize, maxSize), random_(seed) {}

std::vector<std::uint8_t> FrameMaker::next() {
    // Bytes 0 to 17 are written below whatever the size drawn, so minSize must be at least 18.
    std::vector<std::uint8_t> f(size_(random_));
    std::copy(to_.begin(), to_.end(), f.begin());
    std::copy(from_.begin(), from_.end(), f.begin() + 6);
    f[12] = 0x88;  // the local experimental EtherType: nothing on the path interprets it
    f[13] = 0xB5;
    // Most significant byte first: sequence number 258 is stored as 00 00 01 02.
    for (int i = 0; i < 4; i++) f[14 + i] = std::uint8_t(sequence_ >> (24 - 8 * i));
    sequence_++;
    for (std::size_t i = 18; i < f.size(); i++) f[i] = std::uint8_t(random_());
    return f;
}

std::vector<std::uint8_t> OnTheWire(std::vector<std::uint8_t> frame) {
    if (frame.size() < 60) frame.resize(60, 0);
    return frame;
}

Direction::Direction(emu::Binding& sender, emu::Binding& receiver, FrameMaker maker)
    : sender_(sender), receiver_(receiver), maker_(std::move(maker)) {}

void Direction::send(std::size_t count) {
    std::vector<emu::NblLayout> lists;
    for (std::size_t i = 0; i < count; i++) {
        emu::FrameLayout frame;
        frame.bytes = maker_.next();
        // Every third frame comes in pieces: a header MDL, then the payload
        // in one or two more, as a protocol stack builds them.
        std::size_t size = frame.bytes.size();
        // A 100-byte frame goes whole, cut at 14, or cut at 14 and 64. For a 20-byte frame the min
        // holds the second cut at 20, where 14 + 10 would pass the end.
        switch (split_++ % 3) {
        case 1: frame.mdlSplits = {14}; break;
        case 2: frame.mdlSplits = {14, std::min(size, std::size_t(14) + size / 2)}; break;
        default: break;
        }
        // The padding is applied to a copy, so the frame handed to the sender keeps its own
        // length.
        expected_.push_back(OnTheWire(frame.bytes));
        emu::NblLayout list;
        list.frames.push_back(std::move(frame));
        lists.push_back(std::move(list));
    }
    sent_ += count;
    sender_.send(std::move(lists));
}

void Direction::collect(const std::vector<emu::SendCompletion>& completions,
                        const std::vector<emu::ReceivedList>& receives) {
    for (const emu::SendCompletion& c : completions) {
        if (c.status == NDIS_STATUS_SUCCESS) {
            completedOk_++;
        } else {
            completedFailed_++;
            problem("a send completed with status 0x" + std::to_string(c.status));
        }
    }
    for (const emu::ReceivedList& r : receives) {
        for (const std::vector<std::uint8_t>& frame : r.frames) {
            if (expected_.empty()) {
                unexpected_++;
                problem("a frame arrived that was never sent (" + std::to_string(frame.size()) + " bytes)");
                continue;
            }
            if (frame == expected_.front()) {
                matched_++;
                bytesMatched_ += frame.size();
            } else {
                mismatched_++;
                // Zero-based position in send order: with 10 sent and 7 still expected, this one
                // included, it is frame 3.
                problem("frame " + std::to_string(sent_ - expected_.size()) + " arrived altered (" +
                        std::to_string(frame.size()) + " bytes, " + std::to_string(expected_.front().size()) +
                        " sent)");
            }
            // An altered frame uses up its entry too, so the next arrival is compared with the
            // next frame sent.
            expected_.pop_front();
        }
    }
}

void Direction::problem(std::string text) {
    if (firstProblem_.empty()) firstProblem_ = std::move(text);
}

void CollectBoth(Direction& ab, Direction& ba) {
    emu::Binding::DataRecords a = ab.sender().takeDataRecords();
    emu::Binding::DataRecords b = ba.sender().takeDataRecords();
    ab.collect(a.completions, b.receives);
    ba.collect(b.completions, a.receives);
}

bool SettleBoth(emu::Machine& machine, Direction& ab, Direction& ba, std::uint64_t limitMs) {
    auto settled = [&] {
        return ab.outstanding() == 0 && ba.outstanding() == 0 && ab.sender().sendsOutstanding() == 0 &&
               ba.sender().sendsOutstanding() == 0;
    };
    for (std::uint64_t ms = 0;; ms++) {
        CollectBoth(ab, ba);
        // Tested after a collection, so a limit of 0 still collects but advances no time.
        if (settled() || ms >= limitMs) {
            // With the engines on another thread a completion can land
            // between the collection and the test: take what came since.
            CollectBoth(ab, ba);
            return settled();
        }
        machine.advanceMs(1);
    }
}

}  // namespace gbe8sim
