// Live figures: frames and bytes carried one way, turned into rates over an
// interval, and the clock that says when the next periodic line is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace gbe8sim {

struct Carried {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;  // of the frames as handed over, without FCS
};

// "12345 frames/s, 98.7 Mbit/s" for what `now` added to `before` in `seconds`.
std::string RateText(const Carried& now, const Carried& before, double seconds);
// "0.42 s", "3 min 05 s".
std::string DurationText(double seconds);

// Real time since the start, and a line due every `seconds` (never with 0).
class Interval {
public:
    explicit Interval(unsigned seconds);
    double elapsed() const;
    // True once per interval; `length` is the time since the last one.
    bool due(double& length);
    // Until the next line is due (a day with no interval).
    std::chrono::milliseconds untilDue() const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_ = start_;
    std::chrono::duration<double> every_;
};

}  // namespace gbe8sim
