/*
 * Turns differences between two counter readings into text and times the periodic lines on a
 * steady clock, which changes to the wall clock do not disturb.
 */
#include "tools/gbe8sim/rates.h"

#include <cstdio>

namespace gbe8sim {

std::string RateText(const Carried& now, const Carried& before, double seconds) {
    // Keeps an empty interval from dividing by zero.
    if (seconds <= 0) seconds = 1e-9;
    char text[64];
    std::snprintf(text, sizeof(text), "%.0f frames/s, %.1f Mbit/s", double(now.frames - before.frames) / seconds,
                  double(now.bytes - before.bytes) * 8 / seconds / 1e6);
    return text;
}

std::string DurationText(double seconds) {
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof(text), "%.2f s", seconds);
    } else {
        // Rounded before it is split, so the seconds part stays below 60: 119.7 becomes 120 and
        // prints as "2 min 00 s".
        unsigned whole = unsigned(seconds + 0.5);
        std::snprintf(text, sizeof(text), "%u min %02u s", whole / 60, whole % 60);
    }
    return text;
}

Interval::Interval(unsigned seconds) : every_(seconds) {}

double Interval::elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

bool Interval::due(double& length) {
    if (every_.count() <= 0) return false;
    auto now = Clock::now();
    std::chrono::duration<double> since = now - last_;
    if (since < every_) return false;
    length = since.count();
    // Counted from now rather than from the missed due time, so a late call yields one line, not a
    // burst.
    last_ = now;
    return true;
}

std::chrono::milliseconds Interval::untilDue() const {
    if (every_.count() <= 0) return std::chrono::hours(24);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(every_ - (Clock::now() - last_));
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace gbe8sim
