// The figures a suite reached, printed once when the suite ends, so its
// output says how much it proved (frames, lists, faults tried) and on
// which driver.
#pragma once

#include <cstdint>
#include <iostream>
#include <map>
#include <string>

#include "tests/support/driver_under_test.h"

namespace gbe8::test {

class Figures {
public:
    explicit Figures(std::string suite) : suite_(std::move(suite)) {}
    void add(const std::string& what, std::uint64_t n = 1) { counts_[what] += n; }
    void print() {
        std::cout << "[ figures  ] " << suite_ << " (" << DriverUnderTestName() << "):";
        for (const auto& [what, n] : counts_) std::cout << " " << what << " " << n << ";";
        std::cout << std::endl;
        counts_.clear();
    }

private:
    std::string suite_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace gbe8::test
