// The signals a run answers while it goes on: each one counted as it
// arrives, and a descriptor that becomes readable, so that a thread waiting
// in poll() wakes for it. The handlers are in place for the life of the
// object (one at a time) and the previous ones come back after it.
#pragma once

#include <csignal>
#include <initializer_list>
#include <vector>

namespace gbe8sim {

class SignalWatch {
public:
    explicit SignalWatch(std::initializer_list<int> signals);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Readable while a signal is waiting to be taken.
    int fd() const;
    // How often `signal` arrived since the last take.
    unsigned take(int signal);
    // The first of SIGINT and SIGTERM that arrived (0: none yet); not taken.
    int stopSignal() const;

private:
    std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace gbe8sim
